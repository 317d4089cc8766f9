#include "runtime/log_call.h"

#include "log_process.h"

namespace rsaapi {

void logError(unsigned int code, const char* text, const char* file, const char* function,
              int line)
{
    if (!LogProcess::isBackDate(kErrorLevel)) {
        return;
    }
    const LocationInfo location(file, function, line);
    LogProcess::Error(code, text, location);
}

void logWarning(const char* text, const char* file, const char* function, int line)
{
    if (!LogProcess::isBackDate(kWarningLevel)) {
        return;
    }
    const LocationInfo location(file, function, line);
    LogProcess::Warn(text, location);
}

}  // namespace rsaapi
