// What the second platform's logging service kept, for the test that reads it: every call of
// LogProcess in the order the calls were made, level tests included. Any thread.
#ifndef SECOND_PLATFORM_KEPT_RECORDS_H
#define SECOND_PLATFORM_KEPT_RECORDS_H

#include <string>
#include <vector>

#include "log_process.h"

namespace second_platform {

struct LogCall {
    enum Kind { levelTest, error, warning };
    Kind kind;
    int level;          // the level asked about (levelTest), or the record's: 5 error, 4 warning
    unsigned int code;  // errors only
    std::string text, file, function;
    int line;
};

// A copy of the calls kept so far.
PLATFORM_LOGGING_API std::vector<LogCall> keptCalls();
PLATFORM_LOGGING_API void clearKeptCalls();
// isBackDate is true from `level` up (the default is 4). Every record is kept all the same, so
// that a test sees one written against the level test's answer.
PLATFORM_LOGGING_API void setLowestLevel(int level);

}  // namespace second_platform

#endif  // SECOND_PLATFORM_KEPT_RECORDS_H
