// Captures the records written through the logging stand-in while it lives; restores the
// threshold it found when it ends.
#ifndef RSAAPI_TESTS_LOG_CAPTURE_H
#define RSAAPI_TESTS_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "log_process.h"

namespace rsaapi_test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogProcess::Record> records() const;
    // The codes of the records so far whose text is exactly `text`, in the order written.
    std::vector<unsigned int> codesOf(const std::string& text) const;

private:
    mutable std::mutex m_mutex;
    std::vector<LogProcess::Record> m_records;
    int m_threshold;
};

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_LOG_CAPTURE_H
