// The second platform's logging service, as the library calls it: a level test, then an error or
// a warning with its call site. Every call is kept (see kept_records.h) instead of written out.
// All members are safe to call from any thread.
#ifndef SECOND_PLATFORM_LOG_PROCESS_H
#define SECOND_PLATFORM_LOG_PROCESS_H

#define PLATFORM_LOGGING_API __attribute__((visibility("default")))

// A record's call site. Keeps the pointers it is given, which must outlive it.
class PLATFORM_LOGGING_API LocationInfo {
public:
    LocationInfo(const char* file, const char* function, int line);
    ~LocationInfo();

    const char* const file;
    const char* const function;
    const int line;
};

class PLATFORM_LOGGING_API LogProcess {
public:
    // Whether records of `level` are to be written (levels 4, warnings, and 5, errors, by default).
    static bool isBackDate(int level);
    static void Error(unsigned int code, const char* text, const LocationInfo& location);
    static void Warn(const char* text, const LocationInfo& location);
};

#endif  // SECOND_PLATFORM_LOG_PROCESS_H
