// For tests of code that writes to standard error itself (rsakeyd's record writer): descriptor
// 2 of the test's process goes to a file of a scratch folder while an instance lives, and is
// given back at its end, also when the test fails. One instance at a time.
#ifndef RSAAPI_TESTS_STDERR_CAPTURE_H
#define RSAAPI_TESTS_STDERR_CAPTURE_H

#include <string>

#include "support/scratch_dir.h"

namespace rsaapi_test {

class StderrCapture {
public:
    // Throws std::runtime_error when standard error cannot be redirected.
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error since the start.
    std::string text() const;
    // "DEVICE:INODE" of the file, as JOURNAL_STREAM names a journal's stream.
    std::string deviceAndInode() const;

private:
    ScratchDir m_dir;
    std::string m_path;
    int m_saved = -1;  // the test's own standard error
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_STDERR_CAPTURE_H
