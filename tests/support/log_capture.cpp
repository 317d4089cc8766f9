/*
 * Collects log records through a hook into a mutex-guarded list; the queries work on a copy of it.
 */
#include "support/log_capture.h"

namespace rsaapi_test {

LogCapture::LogCapture() : m_threshold(LogProcess::threshold())
{
    LogProcess::setHook([this](const LogProcess::Record& record) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
    });
}

LogCapture::~LogCapture()
{
    // The hook holds `this`, so it is cleared before the members it writes to are destroyed.
    LogProcess::setHook({});
    LogProcess::setThreshold(m_threshold);
}

std::vector<LogProcess::Record> LogCapture::records() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::vector<unsigned int> LogCapture::codesOf(const std::string& text) const
{
    std::vector<unsigned int> codes;
    for (const LogProcess::Record& record : records()) {
        if (record.text == text) {
            codes.push_back(record.code);
        }
    }
    return codes;
}

}  // namespace rsaapi_test
