// Windows only: the channel's text is UTF-8, the system's names are UTF-16. Converts between the
// two, and reads environment variables as UTF-8, so that any path Windows can name reaches the
// channel whole (the ANSI code page cannot hold most of them). Safe on any number of threads.
#ifndef RSAAPI_WIRE_WIDE_TEXT_H
#define RSAAPI_WIRE_WIDE_TEXT_H

#include <string>

namespace rsaapi_wire {

// The UTF-16 form of UTF-8 text; false when `utf8` is not valid UTF-8.
bool wideFromUtf8(const std::string& utf8, std::wstring& wide);
// The UTF-8 form of UTF-16 text (an unpaired surrogate becomes U+FFFD).
std::string utf8FromWide(const std::wstring& wide);
// The environment variable `name` as UTF-8; false when it is not set.
bool environmentUtf8(const wchar_t* name, std::string& value);

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_WIDE_TEXT_H
