// How the key server keeps its key's memory from other eyes: no core dump, no ptrace and no
// reading of its /proc files by other processes of its user, and the crypto library's secure
// heap (locked, left out of core dumps) for the private numbers of its key objects. The key
// texts and the answer have locked pages of their own (SecretBytes). Call these from main,
// before any key is read, while the process has one thread.
#ifndef RSAKEYD_KEY_MEMORY_H
#define RSAKEYD_KEY_MEMORY_H

#include <cstddef>
#include <string>

namespace rsakeyd {

// Makes the process non-dumpable (PR_SET_DUMPABLE 0, as ssh-agent does) and its core file
// limit 0. False, with `reason`, when either cannot be done.
bool forbidDumps(std::string& reason);

enum class KeyHeap {
    locked,    // the heap exists and is locked into memory
    unlocked,  // the heap exists, out of core dumps, but not locked (RLIMIT_MEMLOCK)
    none,      // the crypto library could not make one: key objects live in ordinary memory
};

// Makes the crypto library's secure heap of `bytes` (a power of two, keyHeapBytes()); from then
// on the private numbers of the keys the crypto library reads live there. Once a process.
KeyHeap startKeyHeap(std::size_t bytes);

// What the records name as the cause when the secure heap has no room.
constexpr const char* kKeyHeapExhausted = "the secure heap is exhausted";

// Whether the secure heap, when there is one, has no room now for the private numbers of a key
// from a file of `keyFileBytes` (with 0: for one handshake's ephemeral key), tried by taking
// and giving back blocks of the sizes such a key needs. False without a secure heap. Any thread
// may call it.
bool keyHeapExhausted(std::size_t keyFileBytes);

// The memory the server locks at once at its most: the secure heap (`heapBytes`), the answer
// (`answerBytes`, whole pages) twice, as a reload makes the new one while the old one still
// serves, and the key's numbers (`numberBytes`, whole pages), held while an answer is made.
std::size_t lockedBytesNeeded(std::size_t heapBytes, std::size_t answerBytes,
                              std::size_t numberBytes);

// Whether `bytes` more could be locked now: pages are locked and given back at once.
bool canLockMore(std::size_t bytes);

// The start warning when the key's memory could not be locked, or a reload's would not be: one
// line naming RLIMIT_MEMLOCK, its value and the `neededBytes` (lockedBytesNeeded) to allow.
std::string memoryLockWarning(std::size_t neededBytes);

}  // namespace rsakeyd

#endif  // RSAKEYD_KEY_MEMORY_H
