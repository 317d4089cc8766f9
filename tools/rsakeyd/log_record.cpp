/*
 * Turns each call into a log record at one of three levels: LogProcess::isBackDate is asked about
 * the level first, and only when it answers true is the source position packed into a LocationInfo
 * and passed on with the text; otherwise the call does nothing.
 */
#include "log_record.h"

#include "log_process.h"

namespace rsakeyd {

void logInfo(const char* text, const char* file, const char* function, int line)
{
    if (LogProcess::isBackDate(LogProcess::kInfoLevel)) {
        const LocationInfo location(file, function, line);
        LogProcess::Info(text, location);
    }
}

void logWarning(const char* text, const char* file, const char* function, int line)
{
    if (LogProcess::isBackDate(LogProcess::kWarningLevel)) {
        const LocationInfo location(file, function, line);
        LogProcess::Warn(text, location);
    }
}

void logError(unsigned int code, const char* text, const char* file, const char* function,
              int line)
{
    if (LogProcess::isBackDate(LogProcess::kErrorLevel)) {
        const LocationInfo location(file, function, line);
        LogProcess::Error(code, text, location);
    }
}

}  // namespace rsakeyd
