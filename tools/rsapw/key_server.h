// rsapw's way to the key server: the request for the process's default key, made by rsapw
// itself, as the library makes it, so that the same routes and the same peer checks answer it
// (the library's entry points say only ERR_RSA_FAILED). All that rsapw asks of the channel:
//
//   the request  CAsnPhyCmd::Exec(kGetRsaKeyCommand, an empty AsnGetRsaKeyReq, AsnGetRsaKeyRsp,
//                CProcID(3000, 0), kRequestTimeoutSeconds, 0, 0): the library's own call;
//   the result   Exec's code, 0 when the key came;
//   the route    what a ChannelWitness tells of the exchange: the route that answered, or where
//                and why it failed. Only this project's channel has one (route_records.cpp, on
//                the channel's records and its routes file); makeChannelWitness() is the seam: a
//                build on a platform's own channel, which has nothing but Exec, links a
//                definition that returns null, and rsapw then reports Exec's code and leaves the
//                route to the platform's channel to show;
//   the records quietChannelRecords(): the same seam keeps our logging service's records off
//                standard error; the platform's own logging sends them where it does.
//
// Nothing here reaches into the channel beyond Exec; the witness is what a shared library of
// the channel's wire can take over. One request at a time, on one thread.
#ifndef RSAPW_KEY_SERVER_H
#define RSAPW_KEY_SERVER_H

#include <memory>
#include <string>

#include "key_server_target.h"

namespace rsapw {

// The library's command for the default key (key_server_target.h), and its timeout.
constexpr unsigned long kGetRsaKeyCommand = rsaapi_wire::kCommandGetRsaKey;
constexpr int kRequestTimeoutSeconds = 60;

// What a channel tells of the exchanges made while it lives, beyond Exec's code. Created before
// the exchange it is to tell of (it collects as the exchange runs).
class ChannelWitness {
public:
    virtual ~ChannelWitness() = default;
    // The route that answered the exchange ("unix:PATH (routes file FILE line N)"), or empty
    // when it cannot tell.
    virtual std::string servingRoute() const = 0;
    // Where and why the exchange failed with Exec's `code`: "WHERE: CODE[: REASON]".
    virtual std::string failure(unsigned long code) const = 0;
    // The code the library's failed request for the default key reported, 0 when it reported
    // none.
    virtual unsigned long libraryCode() const = 0;
};

// The witness of the channel rsapw is linked with, or null for a channel that tells nothing.
std::unique_ptr<ChannelWitness> makeChannelWitness();

// Keeps the records of the library and the channel off standard error, still made so that a
// witness can read them (this project's logging service); nothing on a platform's own. Called
// once, before any request.
void quietChannelRecords();

// The default key as the key server answered, told by its public half only: the private
// exponent of the answer is wiped and never leaves request().
struct ServedKey {
    unsigned long code = 0;   // Exec's result; the rest is set only when it is 0
    int bits = 0;             // of the modulus
    std::string fingerprint;  // SHA256:... (key_fingerprint.h)
    std::string route;        // as servingRoute() names it; empty: the channel's to show
};

// Asks for the default key once, through Exec. A key in the answer that is no RSA public key
// throws Failure.
ServedKey requestDefaultKey(const ChannelWitness* witness);

// The line of a failure to get the default key: "cannot get the default key: " and what
// `witness` says of `code`, or, without a witness, Exec's code and that the route is the
// channel's to show.
std::string defaultKeyFailureLine(const ChannelWitness* witness, unsigned long code);

// What a served key's route line says when the channel cannot tell.
extern const char kRouteNotTold[];

}  // namespace rsapw

#endif  // RSAPW_KEY_SERVER_H
