// The reload of the files on SIGHUP, read and checked (start_checks.h) on a thread of its own, so
// that no serving thread waits for it (a large key takes seconds to check). At most one runs at a
// time; the requests that come while one runs make one more after it, however many they are.
// Its outcome comes back to the event loop that asked, through the loop's notification. Used
// from that loop's thread; the reload's own thread touches nothing but its copy of the options
// and its outcome.
#ifndef RSAKEYD_KEY_RELOAD_H
#define RSAKEYD_KEY_RELOAD_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "options.h"
#include "start_checks.h"

class ACE_Reactor;

namespace rsakeyd {

// What one reload read: the key file checked, and the TLS files when there are TLS listeners.
struct ReloadOutcome {
    CheckedKey key;
    std::optional<TlsContextResult> tls;
};

class TKeyReload {
public:
    // Told on the loop's thread when a reload starts, with the requests it answers (1, or the
    // requests that came while the one before it ran), and when it is done, with its outcome.
    using Started = std::function<void(unsigned requests)>;
    using Done = std::function<void(ReloadOutcome outcome)>;

    // Reloads of the files of `options` (the TLS files with `tls`), reported through `reactor`,
    // which must outlive this object.
    TKeyReload(const KeydOptions& options, bool tls, ACE_Reactor& reactor, Started started,
               Done done);
    // Leaves a reload under way to itself: it finishes (or the process ends) without telling
    // anyone. See running().
    ~TKeyReload();
    TKeyReload(const TKeyReload&) = delete;
    TKeyReload& operator=(const TKeyReload&) = delete;

    // A request: starts a reload now, or, while one runs, makes one more after it.
    void request();
    // Whether a reload's thread is under way (also one left to itself).
    bool running() const;
    // Takes no more requests; a reload under way is left to itself.
    void abandon();

private:
    struct State;
    class DoneHandler;

    void start(unsigned requests);
    void finished();

    const KeydOptions m_options;
    const bool m_tls;
    ACE_Reactor& m_reactor;
    Started m_started;
    Done m_done;
    std::shared_ptr<State> m_state;
    std::unique_ptr<DoneHandler> m_doneHandler;
    std::thread m_thread;
    unsigned m_pending = 0;  // requests come while one runs
    bool m_abandoned = false;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_KEY_RELOAD_H
