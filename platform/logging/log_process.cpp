// Each record is one line, "[error] code N (0xN): TEXT (FILE:LINE, FUNCTION)" or "[warning] ..."
// and "[info] ..." without a code, written and then shown to the hook under one mutex, so that
// lines from several threads never mix.
#include "log_process.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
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

// The record as one line of text, with its newline.
std::string lineOf(const LogProcess::Record& record)
{
    char head[64];
    if (record.hasCode) {
        (void)std::snprintf(head, sizeof head, "[error] code %u (0x%x): ", record.code,
                            record.code);
    } else {
        (void)std::snprintf(head, sizeof head, "[%s] ",
                            record.level == LogProcess::kInfoLevel ? "info" : "warning");
    }
    return head + record.text + " (" + record.file + ":" + std::to_string(record.line) + ", " +
           record.function + ")\n";
}

#if defined(_WIN32)
// Whether the C runtime's standard error leads anywhere: a service or a GUI program has none.
bool standardErrorUsable()
{
    const int fd = _fileno(stderr);
    const intptr_t handle = fd >= 0 ? _get_osfhandle(fd) : -1;
    return handle != -1 && handle != -2 && handle != 0 &&
           GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_UNKNOWN;
}

// Hands the line (UTF-8) to a debugger, or DebugView, as wide text.
void toDebugger(const std::string& line)
{
    const int size = static_cast<int>(line.size());
    const int count = MultiByteToWideChar(CP_UTF8, 0, line.data(), size, nullptr, 0);
    if (count <= 0) {
        OutputDebugStringA(line.c_str());
        return;
    }
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, line.data(), size, &wide[0], count);
    OutputDebugStringW(wide.c_str());
}
#endif

void write(const LogProcess::Record& record)
{
    std::lock_guard<std::mutex> lock(outputMutex());
    if (g_output.load(std::memory_order_relaxed)) {
        const std::string line = lineOf(record);
#if defined(_WIN32)
        // Where standard error leads nowhere, or writing to it fails, a debugger sees the record.
        if (!standardErrorUsable() || std::fputs(line.c_str(), stderr) < 0 ||
            std::fflush(stderr) != 0) {
            toDebugger(line);
        }
#else
        (void)std::fputs(line.c_str(), stderr);
#endif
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
