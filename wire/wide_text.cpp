/*
 * Converts text in two passes: one system call measures the result, a second fills a buffer of
 * that size. Lengths are passed explicitly, so no terminating zero is counted. The environment
 * lookup grows its buffer until the value fits, then converts it to UTF-8.
 */
#include "wide_text.h"

#include <windows.h>

namespace rsaapi_wire {

bool wideFromUtf8(const std::string& utf8, std::wstring& wide)
{
    wide.clear();
    // The system call fails on a zero length, which would report empty text as invalid.
    if (utf8.empty()) {
        return true;
    }
    const int size = static_cast<int>(utf8.size());
    const int count =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (count <= 0) {
        return false;
    }
    wide.resize(static_cast<std::size_t>(count));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, &wide[0], count) ==
           count;
}

std::string utf8FromWide(const std::wstring& wide)
{
    if (wide.empty()) {
        return std::string();
    }
    const int size = static_cast<int>(wide.size());
    const int count =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(count > 0 ? count : 0), '\0');
    if (count > 0) {
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &utf8[0], count, nullptr, nullptr);
    }
    return utf8;
}

bool environmentUtf8(const wchar_t* name, std::string& value)
{
    // The process's environment itself, which the C runtime's putenv also sets.
    std::wstring wide(64, L'\0');
    for (;;) {
        // An empty variable also gives length 0, so a stale error code could make it look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD length =
            GetEnvironmentVariableW(name, &wide[0], static_cast<DWORD>(wide.size()));
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return false;
        }
        // A fit returns the length without its terminating zero; a 64-character value first
        // returns 65, then 64 once the buffer holds 65.
        if (length < wide.size()) {
            wide.resize(length);
            value = utf8FromWide(wide);
            return true;
        }
        wide.resize(length);  // the size it needs, with its terminating zero
    }
}

}  // namespace rsaapi_wire
