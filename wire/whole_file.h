// Reads a small file whole without ever waiting on what it is: opened non-blocking (a FIFO or a
// device never holds the caller), it must be a regular file, and no more than a bound is read.
// The bytes are wiped when the holder ends, so a key file's text never outlives its use.
// Safe on any number of threads; one WholeFile is used by one thread at a time.
#ifndef RSAAPI_WIRE_WHOLE_FILE_H
#define RSAAPI_WIRE_WHOLE_FILE_H

#include <cstddef>
#include <string>
#include <vector>

namespace rsaapi_wire {

enum class FileReadStatus {
    ok,
    missing,     // no such file, or a path through something that is not a folder
    denied,      // no permission to open it
    notRegular,  // a folder, FIFO, socket or device
    tooLarge,    // more than the bound
    unreadable   // it opened, but could not be read
};

class WholeFile {
public:
    // Reads the file at `path`, at most `maxBytes` of it.
    WholeFile(const std::string& path, std::size_t maxBytes);
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    FileReadStatus status() const { return m_status; }
    // When ok: the file's bytes.
    const char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_size; }
    std::string text() const { return std::string(m_bytes.data(), m_size); }
    // When it opened: the permission bits of what was opened (0 on systems without them).
    unsigned int mode() const { return m_mode; }
    // A fixed text saying why it is not ok ("is not a regular file", "larger than the bound", or
    // the system's reason); empty when ok.
    const std::string& reason() const { return m_reason; }

private:
    std::vector<char> m_bytes;
    std::size_t m_size = 0;
    unsigned int m_mode = 0;
    FileReadStatus m_status = FileReadStatus::unreadable;
    std::string m_reason;
};

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_WHOLE_FILE_H
