/*
 * Writes at most one record per call, and builds the LocationInfo only after isBackDate returns
 * true for the level.
 */
#include "runtime/log_call.h"

#include <climits>

#include "log_process.h"

namespace rsaapi {

void logError(unsigned long code, const char* text, const char* file, const char* function,
              int line)
{
    if (!LogProcess::isBackDate(kErrorLevel)) {
        return;
    }
    const LocationInfo location(file, function, line);
    // Where unsigned long has 64 bits, a plain cast would turn 0x100000000 into 0.
    LogProcess::Error(code > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(code), text, location);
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
