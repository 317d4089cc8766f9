// The key server: one event loop (an ACE reactor on epoll) that owns the listening socket, the
// signals and every connection. Single-threaded: everything below runs on the thread of run().
#ifndef RSAKEYD_SERVER_H
#define RSAKEYD_SERVER_H

#include <sys/types.h>

#include <list>
#include <memory>
#include <string>

#include "access.h"
#include "connection.h"
#include "options.h"
#include "request_reader.h"

class ACE_Reactor;
class ACE_Dev_Poll_Reactor;
class ACE_LSOCK_Acceptor;

namespace rsakeyd {

class TKeyServer : private ConnectionOwner {
public:
    // The server for `options`, answering with `key` until a reload replaces it.
    TKeyServer(const KeydOptions& options, std::shared_ptr<const KeyAnswer> key);
    ~TKeyServer();
    TKeyServer(const TKeyServer&) = delete;
    TKeyServer& operator=(const TKeyServer&) = delete;

    // Takes the socket path (refusing a live server there, replacing a stale socket file),
    // listens, and sets up the signals, which the caller must have blocked in every thread
    // (blockedSignals()). False with a one-line `reason` when it cannot; nothing is left behind.
    bool open(std::string& reason);

    // Serves until SIGTERM or SIGINT, then cuts the open connections and removes the socket
    // file. Returns the exit status: 0 after a signal, 1 when the event loop failed.
    int run();

    // The signals the server takes through its event loop: SIGTERM, SIGINT, SIGHUP.
    static const sigset_t& blockedSignals();

private:
    class ListenHandler;
    class SignalHandler;
    using Connections = std::list<std::unique_ptr<TKeyConnection>>;

    void acceptSome();
    void pauseAccepting();
    void resumeAccepting();
    void reload();
    void stop(const char* why);
    void close();
    void connectionDone(TKeyConnection& connection) override;

    KeydOptions m_options;
    AccessPolicy m_access;
    std::shared_ptr<const KeyAnswer> m_key;

    std::unique_ptr<ACE_Dev_Poll_Reactor> m_reactorImpl;
    std::unique_ptr<ACE_Reactor> m_reactor;
    std::unique_ptr<ACE_LSOCK_Acceptor> m_acceptor;
    std::unique_ptr<ListenHandler> m_listenHandler;
    std::unique_ptr<SignalHandler> m_signalHandler;
    int m_lockFd = -1;
    int m_signalFd = -1;
    bool m_socketBound = false;
    dev_t m_socketDevice = 0;
    ino_t m_socketInode = 0;

    Connections m_open;      // oldest first
    Connections m_finished;  // done this turn; destroyed after it
    bool m_stopping = false;
    bool m_acceptPaused = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_SERVER_H
