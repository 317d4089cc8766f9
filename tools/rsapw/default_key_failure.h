// Why the default key could not be had, in one line, as a failure with a key file names its
// cause: the route that was tried (its address, the routes file and line), the channel's named
// code and the system's reason, from the records that the library and the command channel
// write while an instance is alive. Only one instance at a time, on the thread that asks for
// the key.
#ifndef RSAPW_DEFAULT_KEY_FAILURE_H
#define RSAPW_DEFAULT_KEY_FAILURE_H

#include <string>
#include <vector>

namespace rsapw {

class DefaultKeyFailure {
public:
    // Starts collecting the error records (the logging service's hook).
    DefaultKeyFailure();
    // Stops collecting.
    ~DefaultKeyFailure();
    DefaultKeyFailure(const DefaultKeyFailure&) = delete;
    DefaultKeyFailure& operator=(const DefaultKeyFailure&) = delete;

    // "cannot get the default key: WHERE: CODE[: REASON]", from the records collected so far.
    std::string line() const;

    // The name of a result code of the command channel ("kCannotConnect"), or its number.
    static std::string codeName(unsigned long code);

    struct Record {
        unsigned long code;
        std::string text;
    };

private:
    std::vector<Record> m_records;
};

}  // namespace rsapw

#endif  // RSAPW_DEFAULT_KEY_FAILURE_H
