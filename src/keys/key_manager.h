// The process's default key: fetched from the platform's key server with FRAME_CMD_GET_RSAKEY
// until one request succeeds, then kept, unchanged, until the process ends.
#ifndef RSAAPI_KEYS_KEY_MANAGER_H
#define RSAAPI_KEYS_KEY_MANAGER_H

#include <atomic>

#include "rsaapi.h"

// The command that asks the key server for the default key.
constexpr unsigned long FRAME_CMD_GET_RSAKEY = 0x3FFBAF;

// The one manager of the process is itself the key. Its texts are written only by initial(),
// while `loaded` is false and g_keyManagerMutex is held; once `loaded` is true (acquire load)
// they never change and any thread may read them without a lock. Never destroyed.
class TRsaKeyManager : public RsaKey {
public:
    // The one manager, made on first use (then loaded with initial()); never null.
    static TRsaKeyManager* instance();

    // Makes sure the key is loaded: 0 when it is, ERR_RSA_FAILED when this call's request
    // failed. Sends at most one request, while holding g_keyManagerMutex.
    int initial();

    std::atomic<bool> loaded{false};
};

// The one manager, or null before the first call without a key. Stored once, with release order.
extern std::atomic<TRsaKeyManager*> g_keyManager;

#endif  // RSAAPI_KEYS_KEY_MANAGER_H
