// For the command channel's tests: a scratch folder, and a peer process of ours on a Unix socket
// in it that answers each connection as a script says. Both clean up when they end, also when a
// test fails: the folder is removed, the peer killed and reaped.
#ifndef RSAAPI_TESTS_CHANNEL_PEER_H
#define RSAAPI_TESTS_CHANNEL_PEER_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "frame.h"
#include "rsaapi.h"
#include "scratch_dir.h"

namespace rsaapi_test {

// How the peer treats each connection, one after another.
struct PeerScript {
    // Read the request frame before answering (otherwise answer right after accepting).
    bool readRequest = true;
    // What to send back, given the request (null when none was read or it was not a valid
    // frame). Empty: send nothing.
    std::function<std::string(const rsaapi_wire::Frame* request)> reply;
    // Send the reply in this many pieces, with a pause between them.
    int pieces = 1;
    int pauseMilliseconds = 0;
    // Keep the connection open after replying (and never answer more on it) instead of closing.
    bool holdOpen = false;
    // Listen but never accept a connection.
    bool neverAccept = false;
};

// A forked process of ours listening on `socketPath` (bound before the constructor returns, so a
// connection may follow at once). Start it before the test starts threads of its own.
class ChannelPeer {
public:
    ChannelPeer(const std::string& socketPath, PeerScript script);
    ~ChannelPeer();
    ChannelPeer(const ChannelPeer&) = delete;
    ChannelPeer& operator=(const ChannelPeer&) = delete;

    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// An answer frame for the key command to {3000, 0}: status ok with the key's texts, or another
// status with an empty body.
std::string keyAnswer(const RsaKey& key);
std::string statusAnswer(rsaapi_wire::AnswerStatus status);

// A socket file with nobody listening on it.
void makeDeadSocket(const std::string& socketPath);

// Makes a FIFO at `path` (mode 0600); false when the system would not.
bool makeFifo(const std::string& path);

// Runs `call` on a thread of its own and waits at most `bound` for it to end: true when it did.
// A call still running then is taken to be stuck opening or reading the FIFO at `fifo`: a writer
// that opens and closes it there ends that wait, so the thread is always joined before this
// returns (false), and the test fails instead of hanging.
bool endsWithin(const std::function<void()>& call, const std::string& fifo,
                std::chrono::seconds bound);

}  // namespace rsaapi_test

#endif  // RSAAPI_TESTS_CHANNEL_PEER_H
