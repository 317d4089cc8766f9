// Pieces of the key server's one-line messages and records. Stateless; any thread may use them.
#ifndef RSAKEYD_MESSAGE_TEXT_H
#define RSAKEYD_MESSAGE_TEXT_H

#include <string>
#include <vector>

namespace rsakeyd {

// A path as it may appear in one line of text: control characters become '?'.
std::string shown(const std::string& path);
// shown(path) in single quotes.
std::string quoted(const std::string& path);
// The system's text for an errno value.
std::string errnoText(int error);
// The items in order, `separator` between each two: "a, b" of {"a", "b"} and ", ".
std::string joined(const std::vector<std::string>& items, const char* separator);

}  // namespace rsakeyd

#endif  // RSAKEYD_MESSAGE_TEXT_H
