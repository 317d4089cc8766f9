// For tests: a scratch folder that is removed with everything in it when the test ends, also
// when it fails, and a file replaced whole at once. On Linux and on Windows.
#ifndef RSAAPI_TESTS_SCRATCH_DIR_H
#define RSAAPI_TESTS_SCRATCH_DIR_H

#include <string>

namespace rsaapi_test {

// A new folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Replaces the file's contents at once (a new file renamed over it), so a concurrent reader sees
// the old text or the new, never a mix.
void replaceFile(const std::string& path, const std::string& text);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_SCRATCH_DIR_H
