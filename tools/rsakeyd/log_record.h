// The record macros rsakeyd used before its record writer, kept as thin forwards to it
// (record_writer.h) for code not yet moved over. New code calls recordInfo, recordWarning and
// recordError, and formats codes with ownCodeText or errnoText into the text.
#ifndef RSAKEYD_LOG_RECORD_H
#define RSAKEYD_LOG_RECORD_H

#include <string>

#include "record_writer.h"

namespace rsakeyd {

// An error record's text with its code: "TEXT (code N)"; the text alone for code 0.
inline std::string codedText(unsigned int code, const std::string& text)
{
    return code == 0 ? text : text + " (code " + std::to_string(code) + ")";
}

}  // namespace rsakeyd

#define RSAKEYD_LOG_INFO(text) ::rsakeyd::recordInfo(text)
#define RSAKEYD_LOG_WARNING(text) ::rsakeyd::recordWarning(text)
#define RSAKEYD_LOG_ERROR(code, text) ::rsakeyd::recordError(::rsakeyd::codedText((code), (text)))

#endif  // RSAKEYD_LOG_RECORD_H
