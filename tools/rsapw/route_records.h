// This project's command channel as a ChannelWitness (key_server.h): why the default key could
// not be had, in one line, as a failure with a key file names its cause (the route that was
// tried, its address, the routes file and line, the channel's named code and the system's
// reason), and which route answered; from the error records that the library and the channel
// write while an instance is alive, and the routes file as it is now. Only one instance at a
// time, on the thread that asks for the key.
#ifndef RSAPW_ROUTE_RECORDS_H
#define RSAPW_ROUTE_RECORDS_H

#include <string>
#include <vector>

#include "key_server.h"

namespace rsapw {

class RouteRecords : public ChannelWitness {
public:
    // Starts collecting the error records (the logging service's hook).
    RouteRecords();
    // Stops collecting.
    ~RouteRecords() override;
    RouteRecords(const RouteRecords&) = delete;
    RouteRecords& operator=(const RouteRecords&) = delete;

    std::string servingRoute() const override;
    std::string failure(unsigned long code) const override;
    unsigned long libraryCode() const override;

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

#endif  // RSAPW_ROUTE_RECORDS_H
