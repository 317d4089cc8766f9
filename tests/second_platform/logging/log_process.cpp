// The kept calls live in one store whose end marks the service ended: a call of LogProcess after
// that (from a library whose statics outlive this one) aborts with a message, so that a test sees
// the fault instead of a use of freed memory.
#include "kept_records.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace second_platform {
namespace {

// The calls and the level, under one lock. Its destructor marks the service ended: a call after
// that (from a library whose statics outlive this one) stops the process with a message, so that
// a test sees the fault instead of a use of freed memory.
struct Store {
    std::mutex mutex;
    std::vector<LogCall> calls;
    int lowestLevel = 4;
    ~Store() { ended = true; }
    static bool ended;
};
bool Store::ended = false;
Store g_store;

Store& store()
{
    if (Store::ended) {
        std::fputs("second platform: LogProcess called after the logging service ended\n", stderr);
        std::abort();
    }
    return g_store;
}

void keep(LogCall call)
{
    Store& kept = store();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.calls.push_back(std::move(call));
}

LogCall recordOf(LogCall::Kind kind, int level, unsigned int code, const char* text,
                 const LocationInfo& location)
{
    return LogCall{kind,
                   level,
                   code,
                   text != nullptr ? text : "",
                   location.file != nullptr ? location.file : "",
                   location.function != nullptr ? location.function : "",
                   location.line};
}

}  // namespace

std::vector<LogCall> keptCalls()
{
    Store& kept = store();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    return kept.calls;
}

void clearKeptCalls()
{
    Store& kept = store();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.calls.clear();
}

void setLowestLevel(int level)
{
    Store& kept = store();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.lowestLevel = level;
}

}  // namespace second_platform

using second_platform::LogCall;

LocationInfo::LocationInfo(const char* file, const char* function, int line)
    : file(file), function(function), line(line)
{
}

LocationInfo::~LocationInfo() = default;

bool LogProcess::isBackDate(int level)
{
    second_platform::Store& kept = second_platform::store();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    kept.calls.push_back(LogCall{LogCall::levelTest, level, 0, "", "", "", 0});
    return level >= kept.lowestLevel;
}

void LogProcess::Error(unsigned int code, const char* text, const LocationInfo& location)
{
    second_platform::keep(second_platform::recordOf(LogCall::error, 5, code, text, location));
}

void LogProcess::Warn(const char* text, const LocationInfo& location)
{
    second_platform::keep(second_platform::recordOf(LogCall::warning, 4, 0, text, location));
}
