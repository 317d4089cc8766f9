// Stand-in for the platform's logging service: the calls the library makes, plus the controls that
// tests need (a level threshold and a hook that sees every record written). A deployment links the
// platform's own logging library instead of this one.
#ifndef PLATFORM_LOG_PROCESS_H
#define PLATFORM_LOG_PROCESS_H

#include <functional>
#include <string>

#if defined(_WIN32)
#if defined(PLATFORM_LOGGING_BUILDING)
#define PLATFORM_LOGGING_API __declspec(dllexport)
#else
#define PLATFORM_LOGGING_API __declspec(dllimport)
#endif
#else
#define PLATFORM_LOGGING_API __attribute__((visibility("default")))
#endif

// Where a record comes from: source file, the calling function's full signature, line. Holds the
// pointers it is given; they must outlive it.
class PLATFORM_LOGGING_API LocationInfo {
public:
    LocationInfo(const char* file, const char* function, int line);
    virtual ~LocationInfo();

    const char* file() const { return m_file; }
    const char* function() const { return m_function; }
    int line() const { return m_line; }

private:
    const char* m_file;
    const char* m_function;
    int m_line;
};

// Writes each record as one line to standard error; on Windows, when the process has no usable
// standard error (a service, a GUI program), also hands it to OutputDebugString, where a debugger
// or DebugView sees it. All members are safe to call from any thread.
class PLATFORM_LOGGING_API LogProcess {
public:
    static constexpr int kInfoLevel = 3;
    static constexpr int kWarningLevel = 4;
    static constexpr int kErrorLevel = 5;

    // True when records of `level` are to be written: `level` is at or above the threshold.
    static bool isBackDate(int level);
    static void Error(unsigned int code, const char* text, const LocationInfo& location);
    static void Warn(const char* text, const LocationInfo& location);
    // A record of how things went, for programs that report their work (level 3).
    static void Info(const char* text, const LocationInfo& location);

    // One record as written, for the hook.
    struct Record {
        int level;
        bool hasCode;  // errors carry a code, warnings and information none
        unsigned int code;
        std::string text;
        std::string file;
        std::string function;
        int line;
    };
    using Hook = std::function<void(const Record&)>;

    // The lowest level written; the default is 4, so warnings (4) and errors (5) are written and
    // information (3) is not.
    static void setThreshold(int level);
    static int threshold();
    // Called with every record written, after its line, under the service's lock (so the hook must
    // not log). An empty hook removes it.
    static void setHook(Hook hook);
    // Whether records are written to standard error (the default); the hook sees them either way,
    // so that a program can report them in words of its own.
    static void setOutput(bool toStandardError);
};

#endif  // PLATFORM_LOG_PROCESS_H
