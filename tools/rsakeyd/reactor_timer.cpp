/*
 * Joins std::chrono durations and a callback to ACE's timers: scheduleAfter converts both
 * durations and registers the handler, whose handle_timeout the reactor calls later.
 */
#include "reactor_timer.h"

#include <ace/Reactor.h>
#include <ace/Time_Value.h>

#include <algorithm>
#include <utility>

namespace rsakeyd {
namespace {

ACE_Time_Value timeValue(std::chrono::steady_clock::duration wait)
{
    // A negative wait becomes zero. For example, 1.5 s is 1500000 microseconds, split into 1 s and
    // 500000 microseconds.
    const long micros = std::max<long>(
        static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(wait).count()), 0);
    return ACE_Time_Value(micros / 1000000, micros % 1000000);
}

}  // namespace

TimerHandler::TimerHandler(ACE_Reactor& reactor, std::function<void()> onTimeout)
    : ACE_Event_Handler(&reactor), m_onTimeout(std::move(onTimeout))
{
}

int TimerHandler::handle_timeout(const ACE_Time_Value&, const void*)
{
    m_onTimeout();
    // Zero keeps a repeating timer scheduled; -1 would make ACE cancel it.
    return 0;
}

long scheduleAfter(ACE_Reactor& reactor, ACE_Event_Handler* handler,
                   std::chrono::steady_clock::duration delay,
                   std::chrono::steady_clock::duration interval)
{
    return reactor.schedule_timer(handler, nullptr, timeValue(delay), timeValue(interval));
}

}  // namespace rsakeyd
