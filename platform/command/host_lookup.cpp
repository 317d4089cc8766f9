// Each name lookup runs on a thread of its own that holds its endpoint's place among the lookups
// under way (a count cleared in the child of a fork) and, on Windows, a reference to this DLL, so
// that a thread that outlives its caller's deadline never runs code of an unloaded library.
#include "host_lookup.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "fork_guarded_mutex.h"

namespace platform_command {
namespace {

bool literalAddress(const rsaapi_wire::HostPort& endpoint, SocketAddress& out)
{
    out = SocketAddress();
    if (endpoint.kind == rsaapi_wire::HostKind::ipv4) {
        auto* address = reinterpret_cast<sockaddr_in*>(&out.address);
        address->sin_family = AF_INET;
        address->sin_port = htons(endpoint.port);
        out.length = sizeof *address;
        return ::inet_pton(AF_INET, endpoint.host.c_str(), &address->sin_addr) == 1;
    }
    auto* address = reinterpret_cast<sockaddr_in6*>(&out.address);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(endpoint.port);
    out.length = sizeof *address;
    return ::inet_pton(AF_INET6, endpoint.host.c_str(), &address->sin6_addr) == 1;
}

struct AddrinfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// One name lookup, shared by the thread that runs it and the caller that may stop waiting.
struct PendingLookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool found = false;
    std::vector<SocketAddress> addresses;
};

// The system's resolver.
bool systemResolver(const std::string& host, std::uint16_t port,
                    std::vector<SocketAddress>& addresses)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // No AI_ADDRCONFIG: it hides the loopback addresses of a machine with no other network.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string service = std::to_string(port);
    const int result = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
    const std::unique_ptr<addrinfo, AddrinfoFree> list(raw);
    addresses.clear();
    if (result == 0) {
        for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
            if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
                entry->ai_addrlen > sizeof(sockaddr_storage)) {
                continue;
            }
            SocketAddress address;
            std::memcpy(&address.address, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            addresses.push_back(address);
        }
    }
    return !addresses.empty();
}

// The tests' stand-in for the system's resolver, or null.
std::atomic<NameResolver> g_nameResolver{nullptr};

// The lookups under way, by endpoint (HOST:PORT). Each lookup's thread holds a share of it, so
// that the thread may end after everything else of the process is gone. A fork waits for its
// lock (held for a count only), and the child, whose one thread started none of the parent's
// lookups, starts with none under way.
struct LookupsUnderWay {
    LookupsUnderWay() = default;
    LookupsUnderWay(const LookupsUnderWay&) = delete;
    LookupsUnderWay& operator=(const LookupsUnderWay&) = delete;

    static void forgetInChild(void* guarded)
    {
        static_cast<LookupsUnderWay*>(guarded)->counts.clear();
    }

    ForkGuardedMutex mutex{&forgetInChild, this};
    std::map<std::string, int> counts;
};

const std::shared_ptr<LookupsUnderWay>& lookupsUnderWay()
{
    static const std::shared_ptr<LookupsUnderWay> lookups = std::make_shared<LookupsUnderWay>();
    return lookups;
}

// One lookup's place among those under way for its endpoint: taken by the caller, owned by the
// lookup's thread, given back when it is destroyed.
class LookupSlot {
public:
    // The place, or null when kMaxLookupsUnderWay lookups of `endpoint` are under way.
    static std::unique_ptr<LookupSlot> take(const std::string& endpoint)
    {
        const std::shared_ptr<LookupsUnderWay>& lookups = lookupsUnderWay();
        const std::lock_guard<ForkGuardedMutex> lock(lookups->mutex);
        int& count = lookups->counts[endpoint];
        if (count >= kMaxLookupsUnderWay) {
            return nullptr;
        }
        ++count;
        return std::unique_ptr<LookupSlot>(new LookupSlot(lookups, endpoint));
    }
    ~LookupSlot()
    {
        const std::lock_guard<ForkGuardedMutex> lock(m_lookups->mutex);
        const auto entry = m_lookups->counts.find(m_endpoint);
        if (entry != m_lookups->counts.end() && --entry->second <= 0) {
            m_lookups->counts.erase(entry);
        }
    }
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;

private:
    LookupSlot(std::shared_ptr<LookupsUnderWay> lookups, std::string endpoint)
        : m_lookups(std::move(lookups)), m_endpoint(std::move(endpoint))
    {
    }

    std::shared_ptr<LookupsUnderWay> m_lookups;
    std::string m_endpoint;
};

// A reference to the module (on Windows, this DLL) that holds this code, taken before a lookup's
// thread starts and given back by the thread as its very last act (FreeLibraryAndExitThread): a
// thread that outlives its caller's deadline never runs code of a DLL unloaded meanwhile. Null
// when none could be had, and always on POSIX, where a thread then ends as any other.
#if defined(_WIN32)
using ModuleReference = HMODULE;
ModuleReference referenceThisModule()
{
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&referenceThisModule), &module) == 0) {
        return nullptr;
    }
    return module;
}
// Gives the reference back; with `endThread`, ends the calling thread in the same call, without
// returning into the module's code (the thread's small record of its start is left behind).
void releaseModule(ModuleReference module, bool endThread)
{
    if (module != nullptr && endThread) {
        FreeLibraryAndExitThread(module, 0);
    }
    if (module != nullptr) {
        FreeLibrary(module);
    }
}
#else
using ModuleReference = void*;
ModuleReference referenceThisModule()
{
    return nullptr;
}
void releaseModule(ModuleReference, bool)
{
}
#endif

// The lookup's thread: resolves, gives its place back, then hands the result to the caller.
void resolve(NameResolver resolver, const std::string& host, std::uint16_t port,
             std::unique_ptr<LookupSlot> slot, PendingLookup& pending)
{
    std::vector<SocketAddress> addresses;
    const bool found = resolver(host, port, addresses) && !addresses.empty();
    slot.reset();
    const std::lock_guard<std::mutex> lock(pending.mutex);
    pending.addresses = std::move(addresses);
    pending.found = found;
    pending.done = true;
    pending.finished.notify_all();
}

}  // namespace

LookupStatus lookUpHost(const rsaapi_wire::HostPort& endpoint,
                        std::chrono::steady_clock::time_point deadline,
                        std::vector<SocketAddress>& addresses)
{
    addresses.clear();
    if (endpoint.kind != rsaapi_wire::HostKind::name) {
        SocketAddress address;
        if (!literalAddress(endpoint, address)) {
            return LookupStatus::notFound;
        }
        addresses.push_back(address);
        return LookupStatus::found;
    }

    if (std::chrono::steady_clock::now() >= deadline) {
        return LookupStatus::timedOut;
    }
    std::unique_ptr<LookupSlot> slot =
        LookupSlot::take(rsaapi_wire::formatHostPort(endpoint.host, endpoint.kind, endpoint.port));
    if (!slot) {
        return LookupStatus::busy;
    }
    NameResolver resolver = g_nameResolver.load();
    if (resolver == nullptr) {
        resolver = &systemResolver;
    }
    // The thread owns everything it touches: its copies of the name, the lookup's shared state
    // and its place among the lookups under way; nothing of the caller's.
    auto pending = std::make_shared<PendingLookup>();
    std::thread worker;
    ModuleReference module = referenceThisModule();
    try {
        worker = std::thread([resolver, pending, host = endpoint.host, port = endpoint.port,
                              slot = std::move(slot), module]() mutable {
            {
                // What the thread owns is released here, before the module may go.
                const std::shared_ptr<PendingLookup> own = std::move(pending);
                const std::string name = std::move(host);
                resolve(resolver, name, port, std::move(slot), *own);
            }
            releaseModule(module, true);
        });
    } catch (const std::system_error&) {
        releaseModule(module, false);
        return LookupStatus::notFound;  // no thread to be had: the name is not resolved
    }
    std::unique_lock<std::mutex> lock(pending->mutex);
    const bool done = pending->finished.wait_until(lock, deadline, [&] { return pending->done; });
    if (!done) {
        lock.unlock();
        worker.detach();  // it holds its own share of the lookup and ends when the resolver does
        return LookupStatus::timedOut;
    }
    addresses = pending->addresses;
    const bool found = pending->found;
    lock.unlock();
    worker.join();
    return found ? LookupStatus::found : LookupStatus::notFound;
}

void setNameResolver(NameResolver resolver)
{
    g_nameResolver.store(resolver);
}

}  // namespace platform_command
