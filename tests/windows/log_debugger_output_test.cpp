// The logging stand-in in a process without a usable standard error (a service, a GUI program):
// each record also goes to OutputDebugString, which a debugger or DebugView sees; with a usable
// standard error, records go there and not to the debugger. OutputDebugString raises an exception
// that a debugger catches; a vectored handler of the test's own sees it first.
#include <io.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "log_process.h"

namespace {

constexpr DWORD kDebugString = 0x40010006UL;      // DBG_PRINTEXCEPTION_C
constexpr DWORD kDebugWideString = 0x4001000AUL;  // DBG_PRINTEXCEPTION_WIDE_C

std::mutex g_mutex;
std::string g_seen;  // what OutputDebugString was handed, as narrow text

LONG CALLBACK onDebugString(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if ((record.ExceptionCode != kDebugString && record.ExceptionCode != kDebugWideString) ||
        record.NumberParameters < 2) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (record.ExceptionCode == kDebugString) {
        g_seen += reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    } else {
        for (const wchar_t* at = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
             *at != L'\0'; ++at) {
            g_seen += static_cast<char>(*at < 0x80 ? *at : '?');
        }
    }
    // Handled: as when no debugger is attached, the program goes on.
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Sees what OutputDebugString is handed while it lives.
class DebuggerView {
public:
    DebuggerView() : m_handler(AddVectoredExceptionHandler(1, &onDebugString))
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen.clear();
    }
    ~DebuggerView() { RemoveVectoredExceptionHandler(m_handler); }
    DebuggerView(const DebuggerView&) = delete;
    DebuggerView& operator=(const DebuggerView&) = delete;
    std::string seen() const
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_seen;
    }

private:
    void* m_handler;
};

// The C runtime's standard error closed while it lives, as in a program that has none.
class NoStandardError {
public:
    NoStandardError() : m_saved(_dup(2)) { _close(2); }
    ~NoStandardError()
    {
        _dup2(m_saved, 2);
        _close(m_saved);
    }
    NoStandardError(const NoStandardError&) = delete;
    NoStandardError& operator=(const NoStandardError&) = delete;

private:
    int m_saved;
};

TEST(LogOnWindows, WithoutStandardErrorRecordsGoToTheDebugger)
{
    DebuggerView debugger;
    {
        const NoStandardError none;
        LogProcess::Error(0xFFFF0006u, "cannot connect to the key server",
                          LocationInfo("file.cpp", "void f()", 7));
        LogProcess::Warn("a warning for the debugger", LocationInfo("file.cpp", "void g()", 9));
    }
    const std::string seen = debugger.seen();
    EXPECT_NE(seen.find("[error] code 4294901766 (0xffff0006): cannot connect to the key server "
                        "(file.cpp:7, void f())"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("[warning] a warning for the debugger"), std::string::npos) << seen;
}

TEST(LogOnWindows, WithStandardErrorRecordsDoNotGoToTheDebugger)
{
    DebuggerView debugger;
    LogProcess::Error(0xFFFF0006u, "written to standard error", LocationInfo("file.cpp", "f", 1));
    EXPECT_EQ(debugger.seen(), "");
}

}  // namespace
