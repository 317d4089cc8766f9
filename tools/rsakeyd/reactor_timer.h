// Timers of an ACE reactor: a handler that runs a function when its timer fires, and timers set
// from std::chrono durations, so that no caller converts to ACE_Time_Value by hand. Called on the
// thread that runs the reactor, as ACE's own timers are.
#ifndef RSAKEYD_REACTOR_TIMER_H
#define RSAKEYD_REACTOR_TIMER_H

#include <ace/Event_Handler.h>

#include <chrono>
#include <functional>

class ACE_Reactor;

namespace rsakeyd {

// A timer's handler on `reactor`: each time a timer scheduled for it fires, runs `onTimeout` on
// the reactor's thread.
class TimerHandler : public ACE_Event_Handler {
public:
    TimerHandler(ACE_Reactor& reactor, std::function<void()> onTimeout);
    int handle_timeout(const ACE_Time_Value&, const void*) override;

private:
    const std::function<void()> m_onTimeout;
};

// Schedules `handler`'s handle_timeout on `reactor` after `delay` (at once when it is not
// positive), and then every `interval` when that is positive; the durations count in whole
// microseconds, the rest dropped. Returns the timer's id, or -1 when the reactor refuses it.
long scheduleAfter(
    ACE_Reactor& reactor, ACE_Event_Handler* handler, std::chrono::steady_clock::duration delay,
    std::chrono::steady_clock::duration interval = std::chrono::steady_clock::duration::zero());

}  // namespace rsakeyd

#endif  // RSAKEYD_REACTOR_TIMER_H
