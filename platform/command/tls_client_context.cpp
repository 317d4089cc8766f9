// A context is kept only for files that were settled when they were looked at (each changed
// strictly before, by the clock file times are stamped with), so a change within the same tick is
// never missed. Each kept context is lent to one connection at a time; up to 16 are kept for the
// files of one route, and connections past those build their own, unkept.
#include "tls_client_context.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include "fork_guarded_mutex.h"

namespace platform_command {
namespace {

// A point of the system's wall clock, as file times are given.
struct Moment {
    long long seconds = 0;
    long nanoseconds = 0;
};

bool operator<(const Moment& a, const Moment& b)
{
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}
bool operator==(const Moment& a, const Moment& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

// Now, by the clock the file system stamps files with: on Linux its coarse clock, so that a file
// changed after this moment has a time no earlier than it.
Moment clockOfFileTimes()
{
#if defined(_WIN32)
    return Moment{static_cast<long long>(std::time(nullptr)), 0};
#else
#if defined(CLOCK_REALTIME_COARSE)
    const clockid_t clock = CLOCK_REALTIME_COARSE;
#else
    const clockid_t clock = CLOCK_REALTIME;
#endif
    timespec now{};
    ::clock_gettime(clock, &now);
    return Moment{static_cast<long long>(now.tv_sec), now.tv_nsec};
#endif
}

// What tells one file from another, and a file from itself after a change, without opening it.
struct FileIdentity {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    unsigned long mode = 0;  // the type and the permission bits
    Moment modified;
    Moment changed;  // of the inode (Unix), or its creation (Windows)
};

bool operator==(const FileIdentity& a, const FileIdentity& b)
{
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mode == b.mode &&
           a.modified == b.modified && a.changed == b.changed;
}

// The identity of the regular file at `path`; false when stat cannot reach it or it is something
// else. stat opens nothing, so a FIFO never holds the caller here.
bool identify(const std::string& path, FileIdentity& identity)
{
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    identity.device = static_cast<unsigned long long>(status.st_dev);
    identity.inode = static_cast<unsigned long long>(status.st_ino);
    identity.size = static_cast<long long>(status.st_size);
    identity.mode = static_cast<unsigned long>(status.st_mode);
#if defined(_WIN32)
    identity.modified = Moment{static_cast<long long>(status.st_mtime), 0};
    identity.changed = Moment{static_cast<long long>(status.st_ctime), 0};
#else
    identity.modified =
        Moment{static_cast<long long>(status.st_mtim.tv_sec), status.st_mtim.tv_nsec};
    identity.changed =
        Moment{static_cast<long long>(status.st_ctim.tv_sec), status.st_ctim.tv_nsec};
#endif
    return true;
}

// A route's three files as one exchange found them. The reserved name clang-tidy finds here is
// the index of the copy that the compiler writes for the arrays, not one of this code.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
struct RouteFiles {
    std::string paths[3];
    FileIdentity identities[3];
    bool regular = false;  // each one a regular file stat reached
    // Each one changed strictly before `seen`: a later change gives it another time.
    bool settled = false;

    // The files at the paths, now.
    RouteFiles(const std::string& ca, const std::string& cert, const std::string& key)
        : paths{ca, cert, key}
    {
        const Moment seen = clockOfFileTimes();  // before the stat, so that no change falls between
        regular = true;
        settled = true;
        for (int i = 0; i < 3; ++i) {
            if (paths[i].empty()) {
                continue;  // a route that presents no certificate has neither cert nor key
            }
            if (!identify(paths[i], identities[i])) {
                regular = false;
                settled = false;
                return;
            }
            settled = settled && identities[i].modified < seen && identities[i].changed < seen;
        }
    }

    bool samePaths(const RouteFiles& other) const
    {
        return paths[0] == other.paths[0] && paths[1] == other.paths[1] &&
               paths[2] == other.paths[2];
    }
    bool unchanged(const RouteFiles& other) const
    {
        return regular && other.regular && samePaths(other) &&
               identities[0] == other.identities[0] && identities[1] == other.identities[1] &&
               identities[2] == other.identities[2];
    }
};

// One context kept for a route's files, and whether a connection uses it now. A context serves
// one connection at a time: OpenSSL 3.0's client handshakes write to shared parts of their
// context, so two at once on one context race.
struct ContextSlot {
    explicit ContextSlot(std::shared_ptr<SSL_CTX> made) : context(std::move(made)) {}
    const std::shared_ptr<SSL_CTX> context;
    bool inUse = false;  // under KeptContexts::mutex
};

// The contexts kept for one route's files: as many as its connections at once have needed, up to
// kMaxContextsPerRoute.
struct KeptContext {
    RouteFiles files;
    std::vector<std::shared_ptr<ContextSlot>> slots;
    std::uint64_t lastUse = 0;
};

// Contexts of one route's files kept at once: as many as the connections over it at once that
// reuse a context rather than build one; more connections at once build their own, unkept.
constexpr std::size_t kMaxContextsPerRoute = 16;

// The kept contexts, the least recently used first out; every member under `mutex`, which is
// held for a look or an insertion only, never while a context is built. A fork waits for the
// lock, so that the child, whose one thread holds nothing, finds it free; the contexts made
// before the fork serve the child as they are.
struct KeptContexts {
    KeptContexts() = default;
    KeptContexts(const KeptContexts&) = delete;
    KeptContexts& operator=(const KeptContexts&) = delete;

    ForkGuardedMutex mutex;
    std::vector<KeptContext> kept;
    std::uint64_t uses = 0;
};

std::atomic<std::uint64_t> g_contextsBuilt{0};

KeptContexts& keptContexts()
{
    // The TLS library first, so that its own clean-up at exit runs after the contexts kept here
    // are freed.
    static const bool tlsReady = OPENSSL_init_ssl(0, nullptr) == 1;
    static_cast<void>(tlsReady);
    static KeptContexts contexts;
    return contexts;
}

// The context of `slot`, lent to one connection: the slot is free again when the connection
// lets go of it. Called with the mutex held.
std::shared_ptr<SSL_CTX> lend(const std::shared_ptr<ContextSlot>& slot)
{
    slot->inUse = true;
    return std::shared_ptr<SSL_CTX>(slot->context.get(), [slot](SSL_CTX*) {
        const std::lock_guard<ForkGuardedMutex> lock(keptContexts().mutex);
        slot->inUse = false;
    });
}

}  // namespace

std::shared_ptr<SSL_CTX> tlsClientContext(const std::string& caFile, const std::string& certFile,
                                          const std::string& keyFile,
                                          const TlsClientContextMaker& make)
{
    KeptContexts& contexts = keptContexts();
    RouteFiles files(caFile, certFile, keyFile);
    if (files.regular) {
        const std::lock_guard<ForkGuardedMutex> lock(contexts.mutex);
        for (KeptContext& each : contexts.kept) {
            if (!each.files.unchanged(files)) {
                continue;
            }
            for (const std::shared_ptr<ContextSlot>& slot : each.slots) {
                if (!slot->inUse) {
                    each.lastUse = ++contexts.uses;
                    return lend(slot);
                }
            }
        }
    }

    g_contextsBuilt.fetch_add(1);
    std::shared_ptr<SSL_CTX> context = make();

    const std::lock_guard<ForkGuardedMutex> lock(contexts.mutex);
    std::vector<KeptContext>& kept = contexts.kept;
    auto place = kept.begin();
    while (place != kept.end() && !place->files.samePaths(files)) {
        ++place;
    }
    if (!context || !files.settled) {
        // Whatever was kept for these paths is of files that have changed since.
        if (place != kept.end()) {
            kept.erase(place);
        }
        return context;
    }
    auto slot = std::make_shared<ContextSlot>(std::move(context));
    if (place != kept.end() && place->files.unchanged(files)) {
        // Another context of the same files, for one more connection at once.
        if (place->slots.size() >= kMaxContextsPerRoute) {
            return slot->context;
        }
        place->slots.push_back(slot);
        place->lastUse = ++contexts.uses;
        return lend(slot);
    }
    if (place == kept.end() && kept.size() >= kMaxTlsClientContexts) {
        place = kept.begin();
        for (auto each = kept.begin(); each != kept.end(); ++each) {
            if (each->lastUse < place->lastUse) {
                place = each;
            }
        }
    }
    KeptContext entry{std::move(files), {slot}, ++contexts.uses};
    if (place == kept.end()) {
        kept.push_back(std::move(entry));
    } else {
        *place = std::move(entry);
    }
    return lend(slot);
}

std::uint64_t tlsClientContextsBuilt()
{
    return g_contextsBuilt.load();
}

}  // namespace platform_command
