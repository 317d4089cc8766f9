/*
 * Builds one table of mutexes on first use and carries out the crypto library's lock requests on
 * it. The first instance() call builds under g_lockTableMutex and publishes through g_lockTable;
 * once that is set, calls need only the atomic read. The callback looks its mutex up through
 * instance(), so a request from another thread that arrives between the installing and the
 * publishing waits on g_lockTableMutex until the table can be seen.
 */
#include "runtime/crypto_lock_table.h"

#include <ace/Guard_T.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "runtime/library_mutexes.h"

std::atomic<TCryptoLockTable*> g_lockTable{nullptr};

namespace {

// The mode bits of the crypto library's locking requests.
constexpr int kLockBit = 0x1;    // CRYPTO_LOCK
constexpr int kUnlockBit = 0x2;  // CRYPTO_UNLOCK
constexpr int kReadBit = 0x4;    // CRYPTO_READ
constexpr int kWriteBit = 0x8;   // CRYPTO_WRITE

// Installs the callback in the crypto library, replacing any other; a no-op in releases that
// lock for themselves.
void installInCryptoLibrary(TCryptoLockTable::LockingCallback callback)
{
    (void)callback;
    CRYPTO_set_locking_callback(callback);
}

TCryptoLockTable* buildForCryptoLibrary()
{
    return TCryptoLockTable::build(CRYPTO_num_locks(), &installInCryptoLibrary);
}

// The mutexes made so far while a table is built; releases them unless the building completes.
class PartialLocks {
public:
    explicit PartialLocks(std::int32_t count) : m_locks(new ACE_Thread_Mutex*[count]()) {}
    ~PartialLocks()
    {
        if (m_locks != nullptr) {
            // Only the first m_made entries are deleted: if the fourth mutex's allocation throws,
            // m_made is 3 and entries 0 to 2 go.
            for (std::int32_t i = 0; i < m_made; ++i) {
                delete m_locks[i];
            }
            delete[] m_locks;
        }
    }
    PartialLocks(const PartialLocks&) = delete;
    PartialLocks& operator=(const PartialLocks&) = delete;

    void add(ACE_Thread_Mutex* lock) { m_locks[m_made++] = lock; }
    ACE_Thread_Mutex** release()
    {
        ACE_Thread_Mutex** locks = m_locks;
        // Null tells the destructor that the caller now owns the array and its mutexes.
        m_locks = nullptr;
        return locks;
    }

private:
    ACE_Thread_Mutex** m_locks;
    std::int32_t m_made = 0;
};

}  // namespace

TCryptoLockTable* TCryptoLockTable::instance()
{
    return instance(&buildForCryptoLibrary);
}

TCryptoLockTable* TCryptoLockTable::instance(Builder build)
{
    TCryptoLockTable* table = g_lockTable.load(std::memory_order_acquire);
    if (table != nullptr) {
        return table;
    }
    ACE_Guard<ACE_Thread_Mutex> guard(g_lockTableMutex);
    if (!guard.locked()) {
        // Without the lock the table cannot be built safely.
        throw std::system_error(errno, std::generic_category(), "g_lockTableMutex");
    }
    // Another thread may have built the table while this one waited; without this second look it
    // would be built twice and the first one lost.
    table = g_lockTable.load(std::memory_order_acquire);
    if (table == nullptr) {
        table = build();
        // If build() throws, nothing is stored and the next call tries again. The release order
        // makes the filled array visible to a thread that loads the pointer without the mutex.
        g_lockTable.store(table, std::memory_order_release);
    }
    return table;
}

TCryptoLockTable* TCryptoLockTable::build(std::int32_t lockCount, CallbackInstaller install)
{
    std::unique_ptr<TCryptoLockTable> table(new TCryptoLockTable());
    table->lockCount = lockCount;
    PartialLocks locks(lockCount);
    for (std::int32_t i = 0; i < lockCount; ++i) {
        locks.add(new ACE_Thread_Mutex());
    }
    table->locks = locks.release();
    // Installed last, because other threads may call it from here on and it indexes a complete
    // array.
    install(&cryptoLockingCallback);
    return table.release();
}

TCryptoLockTable::Operation TCryptoLockTable::operationFor(int mode)
{
    // Mode 5 (1 + 4) gives acquireRead and mode 9 gives acquireWrite; mode 10 (2 + 8) gives
    // release, since the read and write bits don't matter when unlocking.
    if ((mode & kLockBit) != 0) {
        if ((mode & kReadBit) != 0) {
            return Operation::acquireRead;
        }
        if ((mode & kWriteBit) != 0) {
            return Operation::acquireWrite;
        }
        return Operation::acquire;
    }
    if ((mode & kUnlockBit) != 0) {
        return Operation::release;
    }
    return Operation::none;
}

void cryptoLockingCallback(int mode, int type, const char* /*file*/, int /*line*/)
{
    // The crypto library asks only for locks below the count it reported.
    ACE_Thread_Mutex& lock = *TCryptoLockTable::instance()->locks[type];
    // ACE_Thread_Mutex is exclusive in its read form too, so readers also shut each other out and
    // one release() ends any of the three.
    switch (TCryptoLockTable::operationFor(mode)) {
    case TCryptoLockTable::Operation::acquire:
        lock.acquire();
        break;
    case TCryptoLockTable::Operation::acquireRead:
        lock.acquire_read();
        break;
    case TCryptoLockTable::Operation::acquireWrite:
        lock.acquire_write();
        break;
    case TCryptoLockTable::Operation::release:
        lock.release();
        break;
    case TCryptoLockTable::Operation::none:
        break;
    }
}
