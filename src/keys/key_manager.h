// The process's default key: fetched from the platform's key server with FRAME_CMD_GET_RSAKEY
// until one request succeeds, then kept, unchanged, until the process ends.
#ifndef RSAAPI_KEYS_KEY_MANAGER_H
#define RSAAPI_KEYS_KEY_MANAGER_H

#include <atomic>

#include "cipher/block_cipher.h"
#include "key_server_target.h"
#include "rsaapi.h"

// The command that asks the key server for the default key.
constexpr unsigned long FRAME_CMD_GET_RSAKEY = rsaapi_wire::kCommandGetRsaKey;

// The one manager of the process is itself the key. Its texts are written only by initial(),
// while `loaded` is false and g_keyManagerMutex is held; once `loaded` is true (acquire load)
// they never change and any thread may read them without a lock. Never destroyed, and neither is
// the key it prepares from them.
class TRsaKeyManager : public RsaKey {
public:
    // The one manager, made on first use (then loaded with initial()); never null.
    static TRsaKeyManager* instance();

    // Makes sure the key is loaded: 0 when it is, ERR_RSA_FAILED when this call's request
    // failed. Sends at most one request, while holding g_keyManagerMutex.
    int initial();

    // The loaded key made ready for the cipher, with the same results as its texts; null while
    // the key is not loaded, while another thread prepares it, after a try the crypto library had
    // no memory for (a later call tries again), and for good when the texts are no key whose
    // primes can be recovered: the texts then serve. One thread at a time prepares, outside
    // g_keyManagerMutex, with no lock held; the key is published once (release store, acquire
    // load) and then costs one atomic read. std::bad_alloc passes, and a later call tries again.
    const rsaapi::PreparedKey* preparedKey();

    // What prepares the loaded key: rsaapi::prepareKey, unless a test puts a stand-in in its
    // place (to count the attempts, hold one, or have one find no memory). Any thread; it serves
    // from the next preparation on.
    using Preparer = rsaapi::Preparation (*)(const RsaKey& key, rsaapi::PreparedKeyPtr& prepared);
    void setPreparer(Preparer preparer);

    // In the child of a fork only, in its one thread: a preparation that a thread of the parent
    // had under way is handed back, so that a call of the child prepares the key.
    void continueInForkChild();

    std::atomic<bool> loaded{false};

private:
    std::atomic<int> m_preparation{0};
    std::atomic<Preparer> m_preparer{&rsaapi::prepareKey};
    std::atomic<const rsaapi::PreparedKey*> m_prepared{nullptr};
};

// The one manager, or null before the first call without a key. Stored once, with release order.
extern std::atomic<TRsaKeyManager*> g_keyManager;

#endif  // RSAAPI_KEYS_KEY_MANAGER_H
