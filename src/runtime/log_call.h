// How the library writes a record: the level test first, and only when it passes a LocationInfo
// with the call site and the call to the logging service. Logging never changes an outcome.
// Records carry codes and fixed texts only, never a password, a key text or a ciphertext.
#ifndef RSAAPI_RUNTIME_LOG_CALL_H
#define RSAAPI_RUNTIME_LOG_CALL_H

#if defined(_MSC_VER)
#define RSAAPI_FUNCTION_SIGNATURE __FUNCSIG__
#else
#define RSAAPI_FUNCTION_SIGNATURE __PRETTY_FUNCTION__
#endif

namespace rsaapi {

constexpr int kWarningLevel = 4;
constexpr int kErrorLevel = 5;

// `code` is saturated at the largest code the logging service takes, so a failure's code is never
// cut to 0 (or to any other wrong value).
void logError(unsigned long code, const char* text, const char* file, const char* function,
              int line);
void logWarning(const char* text, const char* file, const char* function, int line);

}  // namespace rsaapi

// Error record at level 5 with the caller's source location.
#define RSAAPI_LOG_ERROR(code, text)                                                               \
    ::rsaapi::logError((code), (text), __FILE__, RSAAPI_FUNCTION_SIGNATURE, __LINE__)
// Warning record at level 4 with the caller's source location.
#define RSAAPI_LOG_WARNING(text)                                                                   \
    ::rsaapi::logWarning((text), __FILE__, RSAAPI_FUNCTION_SIGNATURE, __LINE__)

#endif  // RSAAPI_RUNTIME_LOG_CALL_H
