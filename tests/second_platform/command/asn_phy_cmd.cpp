/*
 * Exec answers from one process-wide handler, held by a shared_ptr under a mutex: setExecHandler
 * swaps it, while Exec takes its own reference under the lock and makes the call after releasing
 * it.
 */
#include "exec_handler.h"

#include <memory>
#include <mutex>

namespace second_platform {
namespace {

std::mutex g_handlerMutex;
std::shared_ptr<const ExecHandler> g_handler;

std::shared_ptr<const ExecHandler> currentHandler()
{
    const std::lock_guard<std::mutex> lock(g_handlerMutex);
    return g_handler;
}

}  // namespace

void setExecHandler(ExecHandler handler)
{
    std::shared_ptr<const ExecHandler> installed;
    if (handler) {
        installed = std::make_shared<const ExecHandler>(std::move(handler));
    }
    const std::lock_guard<std::mutex> lock(g_handlerMutex);
    // The old handler moves into `installed`, which is declared before the lock and so released
    // after it: its destructor never runs with the mutex held.
    g_handler.swap(installed);
}

}  // namespace second_platform

unsigned long CAsnPhyCmd::Exec(unsigned long command, const AsnType& request, AsnType& response,
                               const CProcID& target, int timeoutSeconds, unsigned char,
                               unsigned short)
{
    const std::shared_ptr<const second_platform::ExecHandler> handler =
        second_platform::currentHandler();
    if (!handler) {
        return second_platform::kNoHandler;
    }
    return (*handler)(command, request, response, target, timeoutSeconds);
}
