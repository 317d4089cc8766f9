/*
 * Reloads the server's files off the event loop and brings the result back to it. A request either
 * starts a thread or raises a counter; the thread leaves its outcome in the shared State and
 * notifies the reactor, which calls finished() on the loop's thread to join, report and start one
 * run for the counted requests. State's mutex guards what both threads touch, while the thread
 * handle, counter and abandoned flag belong to the loop's thread alone.
 */
#include "key_reload.h"

#include <ace/Event_Handler.h>
#include <ace/Reactor.h>

#include <mutex>
#include <system_error>
#include <utility>

namespace rsakeyd {

// What the reload's thread shares with the loop: where to report, and the outcome. Held by both,
// so a reload left to itself still has it.
struct TKeyReload::State {
    std::mutex mutex;
    ACE_Reactor* reactor = nullptr;  // null once nobody is to be told
    ACE_Event_Handler* handler = nullptr;
    bool running = false;
    std::optional<ReloadOutcome> outcome;
};

// The end of a reload, told through the loop's notification.
class TKeyReload::DoneHandler : public ACE_Event_Handler {
public:
    explicit DoneHandler(TKeyReload& reload) : m_reload(reload) {}
    int handle_exception(ACE_HANDLE) override
    {
        m_reload.finished();
        return 0;
    }

private:
    TKeyReload& m_reload;
};

TKeyReload::TKeyReload(const KeydOptions& options, bool tls, ACE_Reactor& reactor, Started started,
                       Done done)
    : m_options(options),
      m_tls(tls),
      m_reactor(reactor),
      m_started(std::move(started)),
      m_done(std::move(done)),
      m_state(std::make_shared<State>()),
      m_doneHandler(std::make_unique<DoneHandler>(*this))
{
    m_state->reactor = &m_reactor;
    m_state->handler = m_doneHandler.get();
}

TKeyReload::~TKeyReload()
{
    abandon();
}

void TKeyReload::request()
{
    if (m_abandoned) {
        return;
    }
    // Stays joinable until finished() joins it, so a request that comes after the checks ended but
    // before the loop took the outcome is still counted. Three requests during one run give a
    // single start(3).
    if (m_thread.joinable()) {
        ++m_pending;  // one more after the one under way
        return;
    }
    start(1);
}

bool TKeyReload::running() const
{
    const std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->running;
}

void TKeyReload::abandon()
{
    m_abandoned = true;
    m_pending = 0;
    {
        // Waits out a notify() under way; after this block the thread no longer uses the reactor
        // or the handler, which may go before it ends.
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->reactor = nullptr;
    }
    if (m_thread.joinable()) {
        m_thread.detach();
    }
}

void TKeyReload::start(unsigned requests)
{
    m_started(requests);
    // The thread captures this pointer and copies of the options, not the object, which a detached
    // thread can outlive.
    const std::shared_ptr<State> state = m_state;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        state->running = true;
    }
    try {
        m_thread = std::thread([state, options = m_options, tls = m_tls] {
            ReloadOutcome outcome;
            outcome.key = checkKeyFile(options.keyFile);
            if (tls) {
                outcome.tls = checkTlsFiles(options);
            }
            // Locked only after the slow checks, so running() and abandon() need not wait for
            // them, and held across the notification so that the reactor cannot be cleared between
            // test and use.
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
            state->outcome = std::move(outcome);
            if (state->reactor != nullptr) {
                state->reactor->notify(state->handler, ACE_Event_Handler::EXCEPT_MASK);
            }
        });
    } catch (const std::system_error& error) {
        {
            const std::lock_guard<std::mutex> lock(state->mutex);
            state->running = false;
        }
        // Refused as a whole: the old files stay.
        ReloadOutcome outcome;
        outcome.key.reason = std::string("cannot start the reload's thread: ") + error.what();
        if (m_tls) {
            outcome.tls.emplace();
            outcome.tls->code = static_cast<unsigned>(TlsFilesProblem::setup);
            outcome.tls->reason = outcome.key.reason;
        }
        // Reported directly, inside request() or finished(); m_thread stays empty, so the next
        // request tries again.
        m_done(std::move(outcome));
    }
}

void TKeyReload::finished()
{
    if (m_thread.joinable()) {
        // Also needed before start() assigns a new thread: assigning over a joinable one ends the
        // process.
        m_thread.join();  // it ends as it told
    }
    std::optional<ReloadOutcome> outcome;
    {
        const std::lock_guard<std::mutex> lock(m_state->mutex);
        // Taken out under the lock but reported without it, since a callback that asks running()
        // would lock the same mutex.
        outcome.swap(m_state->outcome);
    }
    if (m_abandoned || !outcome) {
        return;
    }
    m_done(std::move(*outcome));
    // The flag is tested again because the callback may have called abandon().
    if (m_pending > 0 && !m_abandoned) {
        const unsigned requests = m_pending;
        m_pending = 0;
        start(requests);
    }
}

}  // namespace rsakeyd
