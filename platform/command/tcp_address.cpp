#include "tcp_address.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform_command {
namespace {

// RFC 1035's bounds on a name and on one of its labels.
constexpr std::size_t kMaxNameBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isLetterOrDigit(char c)
{
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Labels of letters, digits and inner hyphens, separated by single dots.
bool isHostName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxNameBytes) {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string::npos) {
            end = name.size();
        }
        const std::size_t length = end - start;
        if (length == 0 || length > kMaxLabelBytes || name[start] == '-' || name[end - 1] == '-') {
            return false;
        }
        for (std::size_t i = start; i < end; ++i) {
            if (!isLetterOrDigit(name[i]) && name[i] != '-') {
                return false;
            }
        }
        start = end + 1;
    }
    return true;
}

bool parsePort(const std::string& text, bool allowZero, std::uint16_t& port)
{
    if (text.empty() || text.size() > 5) {
        return false;
    }
    unsigned long value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (value > 65535 || (value == 0 && !allowZero)) {
        return false;
    }
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool literalAddress(const HostPort& endpoint, SocketAddress& out)
{
    out = SocketAddress();
    if (endpoint.kind == HostKind::ipv4) {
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

struct LookupsUnderWay;

#if !defined(_WIN32)
// The table as the fork handlers see it: set once, before they are registered, and null again
// once the table is gone (a fork while the process exits finds no table to lock).
std::atomic<LookupsUnderWay*> g_forkedLookups{nullptr};
#endif

// The lookups under way, by endpoint (HOST:PORT). Each lookup's thread holds a share of it, so
// that the thread may end after everything else of the process is gone.
struct LookupsUnderWay {
    LookupsUnderWay() = default;
    LookupsUnderWay(const LookupsUnderWay&) = delete;
    LookupsUnderWay& operator=(const LookupsUnderWay&) = delete;
    ~LookupsUnderWay()
    {
#if !defined(_WIN32)
        LookupsUnderWay* self = this;
        g_forkedLookups.compare_exchange_strong(self, nullptr);
#endif
    }

    std::mutex mutex;
    std::map<std::string, int> counts;
};

#if !defined(_WIN32)
// A fork waits for the table's lock (held for a count only), and the child, whose one thread
// started none of the parent's lookups, starts with none under way. The handler that locks
// hands the table it locked to the two that unlock.
std::atomic<LookupsUnderWay*> g_lockedForFork{nullptr};

void lockLookupsForFork()
{
    LookupsUnderWay* const lookups = g_forkedLookups.load();
    if (lookups != nullptr) {
        lookups->mutex.lock();
    }
    g_lockedForFork.store(lookups);
}
void unlockLookupsInParent()
{
    LookupsUnderWay* const lookups = g_lockedForFork.load();
    if (lookups != nullptr) {
        lookups->mutex.unlock();
    }
}
void forgetLookupsInChild()
{
    LookupsUnderWay* const lookups = g_lockedForFork.load();
    if (lookups != nullptr) {
        lookups->counts.clear();
        lookups->mutex.unlock();
    }
}
#endif

const std::shared_ptr<LookupsUnderWay>& lookupsUnderWay()
{
    static const std::shared_ptr<LookupsUnderWay> lookups = [] {
        auto made = std::make_shared<LookupsUnderWay>();
#if !defined(_WIN32)
        g_forkedLookups.store(made.get());
        ::pthread_atfork(&lockLookupsForFork, &unlockLookupsInParent, &forgetLookupsInChild);
#endif
        return made;
    }();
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
        const std::lock_guard<std::mutex> lock(lookups->mutex);
        int& count = lookups->counts[endpoint];
        if (count >= kMaxLookupsUnderWay) {
            return nullptr;
        }
        ++count;
        return std::unique_ptr<LookupSlot>(new LookupSlot(lookups, endpoint));
    }
    ~LookupSlot()
    {
        const std::lock_guard<std::mutex> lock(m_lookups->mutex);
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
void releaseModule(ModuleReference, bool) {}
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

bool parseHostPort(const std::string& text, bool allowPortZero, HostPort& out, const char*& reason)
{
    std::string host;
    std::string port;
    HostKind kind = HostKind::name;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            reason = "an IPv6 address is written [ADDRESS]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, host.c_str(), &parsed) != 1) {
            reason = "not an IPv6 address between the brackets";
            return false;
        }
        kind = HostKind::ipv6;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) {
            reason = "address is not HOST:PORT";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos) {
            reason = "an IPv6 address must stand in brackets: [ADDRESS]:PORT";
            return false;
        }
        if (host.empty()) {
            reason = "no host before the port";
            return false;
        }
        if (host.find_first_not_of("0123456789.") == std::string::npos) {
            in_addr parsed{};
            if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1) {
                reason = "not an IPv4 address";
                return false;
            }
            kind = HostKind::ipv4;
        } else if (!isHostName(host)) {
            reason = "host is neither an IP address nor a DNS name";
            return false;
        }
    }
    std::uint16_t number = 0;
    if (!parsePort(port, allowPortZero, number)) {
        reason = allowPortZero ? "port is not a number from 0 to 65535"
                               : "port is not a number from 1 to 65535";
        return false;
    }
    out.host = host;
    out.kind = kind;
    out.port = number;
    return true;
}

std::string formatHostPort(const std::string& host, HostKind kind, std::uint16_t port)
{
    const std::string shown = kind == HostKind::ipv6 ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

LookupStatus lookUpHost(const HostPort& endpoint, std::chrono::steady_clock::time_point deadline,
                        std::vector<SocketAddress>& addresses)
{
    addresses.clear();
    if (endpoint.kind != HostKind::name) {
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
        LookupSlot::take(formatHostPort(endpoint.host, endpoint.kind, endpoint.port));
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
    const ModuleReference module = referenceThisModule();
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
