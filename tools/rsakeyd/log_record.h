// How the key server writes a record to the logging service: the level test first, then a
// LocationInfo with the call site. Records carry codes, ids and fixed texts, never key material.
#ifndef RSAKEYD_LOG_RECORD_H
#define RSAKEYD_LOG_RECORD_H

namespace rsakeyd {

void logInfo(const char* text, const char* file, const char* function, int line);
void logWarning(const char* text, const char* file, const char* function, int line);
void logError(unsigned int code, const char* text, const char* file, const char* function,
              int line);

}  // namespace rsakeyd

#define RSAKEYD_LOG_INFO(text) ::rsakeyd::logInfo((text), __FILE__, __PRETTY_FUNCTION__, __LINE__)
#define RSAKEYD_LOG_WARNING(text) \
    ::rsakeyd::logWarning((text), __FILE__, __PRETTY_FUNCTION__, __LINE__)
#define RSAKEYD_LOG_ERROR(code, text) \
    ::rsakeyd::logError((code), (text), __FILE__, __PRETTY_FUNCTION__, __LINE__)

#endif  // RSAKEYD_LOG_RECORD_H
