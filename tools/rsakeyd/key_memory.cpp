#include "key_memory.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <new>
#include <vector>

#include "keyd_limits.h"
#include "locked_pages.h"
#include "message_text.h"

namespace rsakeyd {

bool forbidDumps(std::string& reason)
{
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        reason = "cannot make the process non-dumpable: " + errnoText(errno);
        return false;
    }
    const struct rlimit none {
        0, 0
    };
    if (::setrlimit(RLIMIT_CORE, &none) != 0) {
        reason = "cannot set the core file limit to 0: " + errnoText(errno);
        return false;
    }
    return true;
}

KeyHeap startKeyHeap(std::size_t bytes)
{
    switch (CRYPTO_secure_malloc_init(bytes, kKeyHeapMinimumBlock)) {
    case 1:
        return KeyHeap::locked;
    case 2:
        // Made, but its guard pages, its lock or its exclusion from core dumps failed; on
        // Linux that is the lock, over RLIMIT_MEMLOCK.
        return KeyHeap::unlocked;
    default:
        return KeyHeap::none;
    }
}

std::size_t lockedBytesNeeded(std::size_t heapBytes, std::size_t answerBytes,
                              std::size_t numberBytes)
{
    return heapBytes + 2 * answerBytes + numberBytes;
}

bool canLockMore(std::size_t bytes)
{
    if (bytes == 0) {
        return true;
    }
    try {
        return tools_common::LockedPages(bytes).locked();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool keyHeapExhausted(std::size_t keyFileBytes)
{
    if (CRYPTO_secure_malloc_initialized() != 1) {
        return false;
    }
    // A PEM RSA key file holds about seven bytes of text for each byte of its modulus; the key
    // keeps two numbers of the modulus' size (d, and a check's Montgomery value) and five of
    // half of it (p, q and the CRT values), each in a block of a power of two.
    std::vector<std::size_t> blocks;
    if (keyFileBytes == 0) {
        blocks.push_back(kKeyHeapBytesPerHandshake);
    } else {
        std::size_t modulus = kKeyHeapMinimumBlock * 2;
        while (modulus < keyFileBytes / 7) {
            modulus *= 2;
        }
        blocks = {modulus,     modulus,     modulus / 2, modulus / 2,
                  modulus / 2, modulus / 2, modulus / 2};
    }
    std::vector<void*> taken;
    bool exhausted = false;
    for (const std::size_t bytes : blocks) {
        void* block = CRYPTO_secure_malloc(bytes, nullptr, 0);
        if (block == nullptr) {
            exhausted = true;
            break;
        }
        taken.push_back(block);
    }
    for (void* block : taken) {
        CRYPTO_secure_free(block, nullptr, 0);
    }
    return exhausted;
}

std::string memoryLockWarning(std::size_t neededBytes)
{
    struct rlimit limit {};
    std::string value = "unknown";
    if (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
        value = limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited")
                                                : std::to_string(limit.rlim_cur) + " bytes";
    }
    return "cannot lock the key's memory: RLIMIT_MEMLOCK is " + value + ", the server needs " +
           std::to_string(neededBytes) +
           " bytes locked (its secure heap, the key's answer and room for a reload's); the key "
           "may be written to swap (raise the limit: LimitMEMLOCK= in the unit, ulimit -l)";
}

}  // namespace rsakeyd
