#include "log_process.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::atomic<int> g_threshold{LogProcess::kWarningLevel};
std::atomic<bool> g_output{true};

// Serialises the output lines and guards the hook.
std::mutex& outputMutex()
{
    static std::mutex mutex;
    return mutex;
}

LogProcess::Hook& hookSlot()
{
    static LogProcess::Hook hook;
    return hook;
}

void write(const LogProcess::Record& record)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    if (!g_output.load(std::memory_order_relaxed)) {
        // Only the hook sees it.
    } else if (record.hasCode) {
        std::fprintf(stderr, "[error] code %u (0x%x): %s (%s:%d, %s)\n", record.code, record.code,
                     record.text.c_str(), record.file.c_str(), record.line,
                     record.function.c_str());
    } else {
        std::fprintf(stderr, "[%s] %s (%s:%d, %s)\n",
                     record.level == LogProcess::kInfoLevel ? "info" : "warning",
                     record.text.c_str(), record.file.c_str(), record.line,
                     record.function.c_str());
    }
    if (hookSlot()) {
        hookSlot()(record);
    }
}

LogProcess::Record makeRecord(int level, bool hasCode, unsigned int code, const char* text,
                              const LocationInfo& location)
{
    auto orEmpty = [](const char* s) { return s != nullptr ? s : ""; };
    return LogProcess::Record{level,
                              hasCode,
                              code,
                              orEmpty(text),
                              orEmpty(location.file()),
                              orEmpty(location.function()),
                              location.line()};
}

}  // namespace

LocationInfo::LocationInfo(const char* file, const char* function, int line)
    : m_file(file), m_function(function), m_line(line)
{
}

LocationInfo::~LocationInfo() = default;

bool LogProcess::isBackDate(int level)
{
    return level >= g_threshold.load(std::memory_order_relaxed);
}

void LogProcess::Error(unsigned int code, const char* text, const LocationInfo& location)
{
    write(makeRecord(kErrorLevel, true, code, text, location));
}

void LogProcess::Warn(const char* text, const LocationInfo& location)
{
    write(makeRecord(kWarningLevel, false, 0, text, location));
}

void LogProcess::Info(const char* text, const LocationInfo& location)
{
    write(makeRecord(kInfoLevel, false, 0, text, location));
}

void LogProcess::setThreshold(int level)
{
    g_threshold.store(level, std::memory_order_relaxed);
}

int LogProcess::threshold()
{
    return g_threshold.load(std::memory_order_relaxed);
}

void LogProcess::setHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    hookSlot() = std::move(hook);
}

void LogProcess::setOutput(bool toStandardError)
{
    g_output.store(toStandardError, std::memory_order_relaxed);
}
