// How the command channel library's names leave it: exported when the library itself is built,
// imported everywhere else (Windows), default visibility (elsewhere).
#ifndef PLATFORM_COMMAND_API_H
#define PLATFORM_COMMAND_API_H

#if defined(_WIN32)
#if defined(PLATFORM_COMMAND_BUILDING)
#define PLATFORM_COMMAND_API __declspec(dllexport)
#else
#define PLATFORM_COMMAND_API __declspec(dllimport)
#endif
#else
#define PLATFORM_COMMAND_API __attribute__((visibility("default")))
#endif

#endif  // PLATFORM_COMMAND_API_H
