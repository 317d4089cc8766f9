// The crypto library's locks: one process-wide table of mutexes, one for each lock the crypto
// library asks for, and the locking callback that carries out its requests on them. Crypto
// libraries from OpenSSL 1.1.0 on lock for themselves: they report one lock and ignore the
// callback, so the table stays tiny and unused. Built on first use, never destroyed.
#ifndef RSAAPI_RUNTIME_CRYPTO_LOCK_TABLE_H
#define RSAAPI_RUNTIME_CRYPTO_LOCK_TABLE_H

#include <ace/Thread_Mutex.h>

#include <atomic>
#include <cstdint>

// The callback handed to the crypto library: takes or releases the table's mutex number `type`
// as `mode` asks. `file` and `line` are not used. Runs on any thread inside the crypto library.
void cryptoLockingCallback(int mode, int type, const char* file, int line);

class TCryptoLockTable {
public:
    using LockingCallback = void (*)(int mode, int type, const char* file, int line);
    using CallbackInstaller = void (*)(LockingCallback callback);
    using Builder = TCryptoLockTable* (*)();

    // The one table, built on first use with the crypto library's lock count, with the callback
    // installed. Never null. Once built, a single atomic read and no lock.
    static TCryptoLockTable* instance();
    // instance() whose first use builds the table with `build` instead.
    static TCryptoLockTable* instance(Builder build);

    // Builds a table of `lockCount` mutexes and then installs cryptoLockingCallback with
    // `install`. If an allocation throws, what was made is released and nothing is installed.
    static TCryptoLockTable* build(std::int32_t lockCount, CallbackInstaller install);

    // What the callback does for a mode: lock before unlock, read before write.
    enum class Operation { acquire, acquireRead, acquireWrite, release, none };
    static Operation operationFor(int mode);

    ACE_Thread_Mutex** locks = nullptr;
    std::int32_t lockCount = 0;
};

// The one table, or null before the first use. Stored once, with release order.
extern std::atomic<TCryptoLockTable*> g_lockTable;

#endif  // RSAAPI_RUNTIME_CRYPTO_LOCK_TABLE_H
