/*
 * Builds the pieces of text for one-line messages; quoted passes its path through shown before
 * adding the quotes.
 */
#include "message_text.h"

#include <system_error>

namespace rsakeyd {

std::string shown(const std::string& path)
{
    std::string text;
    for (const char c : path) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and
        // becoming '?'.
        text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    }
    return text;
}

std::string quoted(const std::string& path)
{
    return "'" + shown(path) + "'";
}

std::string errnoText(int error)
{
    return std::generic_category().message(error);
}

std::string joined(const std::vector<std::string>& items, const char* separator)
{
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

}  // namespace rsakeyd
