// rsakeyd's start record, the line a server writes once it listens: its exact text for a server
// on a Unix socket only, on TLS only, and on both, with the allow lists, the subjects and the
// limits each names (operators read it, and the tests find the listeners' addresses in it).
#include "start_record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "access.h"

namespace {

using rsakeyd::KeydOptions;
using rsakeyd::ServedStart;

// Limits that differ from one another and from the defaults, so that each number in the text
// shows which limit it is.
KeydOptions limitedOptions()
{
    KeydOptions options;
    options.maxConnections = 64;
    options.requestTimeoutSeconds = 7;
    options.startups.begin = 10;
    options.startups.rate = 30;
    options.startups.full = 100;
    options.startups.perSource = 5;
    options.tlsThreads = 1;
    return options;
}

ServedStart served(std::vector<std::string> listeners, bool unixSocket, bool tls)
{
    ServedStart start;
    start.listeners = std::move(listeners);
    start.unixSocket = unixSocket;
    start.tls = tls;
    start.keyBits = 2048;
    start.keyFingerprint = "SHA256:Tq0jZ2x8mWfJ1Qv3yHn4Ec7aKbLd9uRp5sVoG6iXw0Y";
    start.certificate = "CN=keyd.example, valid until 2036-01-07 10:11:12 UTC";
    return start;
}

// Which of a peer's groups count, as this kernel gives them.
std::string gidsCount()
{
    return rsakeyd::kernelGivesPeerGroups()
               ? "a gid counts as the peer's primary or supplementary group"
               : "a gid counts as the peer's primary group only (this kernel gives no "
                 "supplementary groups of a connection)";
}

TEST(StartRecord, NamesListenersKeyAccessAndLimitsOfEachConfiguration)
{
    KeydOptions unixOnly = limitedOptions();
    unixOnly.socketPath = "/run/rsaapi/keyd.sock";
    unixOnly.allowUids = {0};

    KeydOptions nobodyAllowed = limitedOptions();
    nobodyAllowed.socketPath = "/run/rsaapi/keyd.sock";

    KeydOptions tlsOnly = limitedOptions();
    tlsOnly.tlsCaFile = "/etc/rsaapi/clients-ca.pem";

    KeydOptions both = limitedOptions();
    both.allowUids = {0};
    both.allowGids = {0};
    both.tlsCaFile = "/etc/rsaapi/clients-ca.pem";
    both.allowSubjects = {"CN=app1", "CN=app2,O=Example"};
    both.tlsThreads = 4;

    const std::string key =
        " with a 2048-bit RSA key SHA256:Tq0jZ2x8mWfJ1Qv3yHn4Ec7aKbLd9uRp5sVoG6iXw0Y; ";
    const std::string certificate =
        "server certificate CN=keyd.example, valid until 2036-01-07 10:11:12 UTC; ";
    const std::string handshakes =
        " over TLS past their handshake; in their handshake early refusal from 10 (30%), all "
        "refused from 100, at most 5 per source; ";
    struct Case {
        const char* name;
        KeydOptions options;
        ServedStart start;
        std::string text;
    };
    const Case cases[] = {
        {"a Unix socket only", unixOnly,
         served({"unix:/run/rsaapi/keyd.sock (mode 0660)"}, true, false),
         "listening on unix:/run/rsaapi/keyd.sock (mode 0660)" + key +
             "allowed: uid 0 (root); exchanges of at most 7 s; at most 64 connections on the "
             "Unix socket"},
        {"a Unix socket that allows nobody", nobodyAllowed,
         served({"unix:/run/rsaapi/keyd.sock (mode 0660)"}, true, false),
         "listening on unix:/run/rsaapi/keyd.sock (mode 0660)" + key +
             "allowed: nobody; exchanges of at most 7 s; at most 64 connections on the Unix "
             "socket"},
        {"TLS only", tlsOnly, served({"tls:127.0.0.1:4430"}, false, true),
         "listening on tls:127.0.0.1:4430" + key +
             "TLS clients of the authority '/etc/rsaapi/clients-ca.pem', allowed: every "
             "certificate; " +
             certificate + "exchanges of at most 7 s; at most 64 connections" + handshakes +
             "1 TLS thread, each with these pools"},
        {"both, handed over and bound", both,
         served({"unix:/run/rsaapi/keyd.sock (handed over as 'unix')", "tls:[::1]:4431"}, true,
                true),
         "listening on unix:/run/rsaapi/keyd.sock (handed over as 'unix'), tls:[::1]:4431" + key +
             "allowed: uid 0 (root), gid 0 (root); " + gidsCount() +
             "; TLS clients of the authority '/etc/rsaapi/clients-ca.pem', allowed: CN=app1 | "
             "CN=app2,O=Example; " +
             certificate +
             "exchanges of at most 7 s; at most 64 connections on the Unix socket, 64" +
             handshakes + "4 TLS threads, each with these pools"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(rsakeyd::startRecord(each.options, each.start), each.text);
    }
}

}  // namespace
