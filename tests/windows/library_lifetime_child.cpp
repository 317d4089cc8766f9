// A Windows process that uses the DLL as a long-running host does, for library_lifetime_test,
// which runs it as a child and reads what it prints:
//   library_lifetime_child DLL cycles COUNT KEY...     loads the DLL, makes one call and frees it,
//       COUNT times; prints "free index after the first cycle N" and "free index at the end N"
//       (the TLS index TlsAlloc hands out next), then returns from main, so that the exit handlers
//       run after the DLL has gone
//   library_lifetime_child DLL threads COUNT KEY...    keeps the DLL loaded and runs COUNT
//       short-lived threads, one after the other, each making one call; prints "heap growth N",
//       the bytes of the C runtime's heap in use after them less those before
//   library_lifetime_child DLL no-tls-index KEY...      loads the DLL, takes every TLS index the
//       process has left, then makes one call; prints "call failed" or "call succeeded"
// KEY is "default" (the process's default key, by the routes of RSAAPI_ROUTES) or the three
// hexadecimal parts of a caller's key. Exit status 0 when it did what it was asked, 1 otherwise.
#include <malloc.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#define RSAAPI_STATIC  // the DLL is reached through GetProcAddress only
#include <rsaapi.h>

namespace {

using EncryptFunction = int (*)(const AutoPassword&, AutoPassword&, const RsaKey*);
constexpr const char* kEncrypt = "_ZN13TRsaAlgorithm7encryptERK12AutoPasswordRS0_PK6RsaKey";

// What a call uses: the caller's key, or none for the default key.
struct KeyChoice {
    bool useDefault = true;
    RsaKey key;
    const RsaKey* pointer() const { return useDefault ? nullptr : &key; }
};

// One encryption through the DLL; true when it returned 0.
bool callOnce(HMODULE module, const KeyChoice& key)
{
    const auto encrypt = reinterpret_cast<EncryptFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, kEncrypt)));
    if (encrypt == nullptr) {
        std::fprintf(stderr, "the DLL exports no encrypt\n");
        return false;
    }
    AutoPassword text;
    return encrypt(AutoPassword(std::string("lifetime check")), text, key.pointer()) == 0;
}

// The TLS index that TlsAlloc hands out next, given back at once.
DWORD nextFreeTlsIndex()
{
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) {
        TlsFree(index);
    }
    return index;
}

// The bytes of the C runtime's heap in use (what malloc has handed out and not taken back).
bool heapInUse(unsigned long long& bytes)
{
    _HEAPINFO entry{};
    bytes = 0;
    int status = _HEAPOK;
    while ((status = _heapwalk(&entry)) == _HEAPOK) {
        if (entry._useflag == _USEDENTRY) {
            bytes += entry._size;
        }
    }
    return status == _HEAPEND;
}

int cycles(const char* dll, int count, const KeyChoice& key)
{
    DWORD afterFirst = 0;
    for (int i = 0; i < count; ++i) {
        HMODULE module = LoadLibraryA(dll);
        if (module == nullptr) {
            std::fprintf(stderr, "cannot load %s: error %lu\n", dll, GetLastError());
            return 1;
        }
        const bool called = callOnce(module, key);
        // The default key's route leads nowhere: that call fails, but sets up all it needs.
        if (!called && !key.useDefault) {
            std::fprintf(stderr, "the call with the caller's key failed in cycle %d\n", i + 1);
            return 1;
        }
        if (!FreeLibrary(module)) {
            std::fprintf(stderr, "FreeLibrary failed: error %lu\n", GetLastError());
            return 1;
        }
        if (i == 0) {
            afterFirst = nextFreeTlsIndex();
        }
    }
    std::printf("free index after the first cycle %lu\n", afterFirst);
    std::printf("free index at the end %lu\n", nextFreeTlsIndex());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int threads(const char* dll, int count, const KeyChoice& key)
{
    HMODULE module = LoadLibraryA(dll);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", dll, GetLastError());
        return 1;
    }
    // The first call sets up what the process keeps; a short-lived thread also starts std::thread's
    // own machinery once, before the count begins.
    bool ok = callOnce(module, key);
    std::thread([] {}).join();
    unsigned long long before = 0;
    unsigned long long after = 0;
    if (!heapInUse(before)) {
        std::fprintf(stderr, "cannot walk the heap\n");
        return 1;
    }
    for (int i = 0; i < count && ok; ++i) {
        std::thread([&] { ok = callOnce(module, key); }).join();
    }
    if (!ok || !heapInUse(after)) {
        std::fprintf(stderr, "a call failed, or the heap cannot be walked\n");
        return 1;
    }
    std::printf("heap growth %lld\n",
                static_cast<long long>(after) - static_cast<long long>(before));
    FreeLibrary(module);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int noTlsIndex(const char* dll, const KeyChoice& key)
{
    // Loaded first: only what the first call sets up finds no index left.
    HMODULE module = LoadLibraryA(dll);
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s: error %lu\n", dll, GetLastError());
        return 1;
    }
    std::vector<DWORD> taken;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    std::printf("call %s\n", callOnce(module, key) ? "succeeded" : "failed");
    FreeLibrary(module);
    for (const DWORD index : taken) {
        TlsFree(index);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 3 ? argv[2] : "";
    const int keyAt = mode == "no-tls-index" ? 3 : 4;
    KeyChoice key;
    if (argc == keyAt + 3) {
        key.useDefault = false;
        key.key = RsaKey{argv[keyAt], argv[keyAt + 1], argv[keyAt + 2]};
    } else if (argc != keyAt + 1 || std::string(argv[keyAt]) != "default") {
        std::fprintf(stderr, "usage: library_lifetime_child DLL cycles|threads COUNT KEY..., "
                             "or DLL no-tls-index KEY...\n");
        return 2;
    }
    const int count = keyAt == 4 ? std::atoi(argv[3]) : 0;
    if (mode == "cycles") {
        return cycles(argv[1], count, key);
    }
    if (mode == "threads") {
        return threads(argv[1], count, key);
    }
    return noTlsIndex(argv[1], key);
}
