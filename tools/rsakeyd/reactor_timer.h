// Timers of an ACE reactor set from std::chrono durations, so that no caller converts to
// ACE_Time_Value by hand. Called on the thread that runs the reactor, as ACE's own timers are.
#ifndef RSAKEYD_REACTOR_TIMER_H
#define RSAKEYD_REACTOR_TIMER_H

#include <chrono>

class ACE_Event_Handler;
class ACE_Reactor;

namespace rsakeyd {

// Schedules `handler`'s handle_timeout on `reactor` after `delay` (at once when it is not
// positive), and then every `interval` when that is positive; the durations count in whole
// microseconds, the rest dropped. Returns the timer's id, or -1 when the reactor refuses it.
long scheduleAfter(
    ACE_Reactor& reactor, ACE_Event_Handler* handler, std::chrono::steady_clock::duration delay,
    std::chrono::steady_clock::duration interval = std::chrono::steady_clock::duration::zero());

}  // namespace rsakeyd

#endif  // RSAKEYD_REACTOR_TIMER_H
