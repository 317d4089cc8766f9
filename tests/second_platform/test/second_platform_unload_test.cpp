// The library's static objects when it is unloaded, on the second platform: the library is
// loaded with dlopen by this program, which does not link it, used, and unloaded. Its objects go
// with it (the fork handler it registered among them), before the platform libraries it needs,
// and a second load makes them anew.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "kept_records.h"
#include "key_server.h"
#include "rsaapi.h"
#include "support/forked_call.h"
#include "support/test_keys.h"

namespace {

using second_platform_test::KeyServer;
using Entry = int (*)(const AutoPassword&, AutoPassword&, const RsaKey*);

// The library loaded with dlopen while this lives, and its two entry points.
class LoadedLibrary {
public:
    LoadedLibrary() : m_handle(dlopen(RSAAPI_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL))
    {
        if (m_handle != nullptr) {
            encrypt = reinterpret_cast<Entry>(
                dlsym(m_handle, "_ZN13TRsaAlgorithm7encryptERK12AutoPasswordRS0_PK6RsaKey"));
            decrypt = reinterpret_cast<Entry>(
                dlsym(m_handle, "_ZN13TRsaAlgorithm7decryptERK12AutoPasswordRS0_PK6RsaKey"));
        }
    }
    ~LoadedLibrary() { unload(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool usable() const { return encrypt != nullptr && decrypt != nullptr; }
    void unload()
    {
        if (m_handle != nullptr) {
            dlclose(m_handle);
            m_handle = nullptr;
            encrypt = decrypt = nullptr;
        }
    }
    // A round trip with the default key: true when it gave the password back.
    bool roundTripWithTheDefaultKey() const
    {
        AutoPassword plain(std::string("secret"));
        AutoPassword cipher;
        AutoPassword back;
        return encrypt(plain, cipher, nullptr) == 0 && decrypt(cipher, back, nullptr) == 0 &&
               rsaapi_test::bytesOf(back) == "secret";
    }

    Entry encrypt = nullptr;
    Entry decrypt = nullptr;

private:
    void* m_handle;
};

bool resident()
{
    void* handle = dlopen(RSAAPI_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// The exit status of a child forked now that runs `body` and then ends with exit (the static
// destructors of every loaded library run), or -1 when it did not end so within 30 s (a signal,
// an abort, a hang: it is then killed). The child's end is seen as the end of a pipe it holds.
int exitStatusOfChild(int (*body)())
{
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        std::exit(body());
    }
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        return -1;
    }
    pollfd end{ends[0], POLLIN, 0};
    char byte;
    const bool ended = poll(&end, 1, 30000) == 1 && read(ends[0], &byte, 1) == 0;
    close(ends[0]);
    if (!ended) {
        kill(child, SIGKILL);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !ended || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

TEST(Unload, TakesTheLibrarysObjectsAndForkHandlerAndASecondLoadMakesThemAnew)
{
    ASSERT_FALSE(resident());
    const KeyServer server(rsaapi_test::loadKey("key_1024_a.pem"));
    {
        LoadedLibrary library;
        ASSERT_TRUE(library.usable()) << dlerror();
        EXPECT_TRUE(library.roundTripWithTheDefaultKey());
        EXPECT_EQ(server.requests(), 1);
    }
    EXPECT_FALSE(resident());
    // A fork handler left behind would run code that is no longer mapped in the child.
    EXPECT_EQ(rsaapi_test::resultInForkedChild([] { return 7; }, std::chrono::seconds(30)), 7);

    LoadedLibrary again;
    ASSERT_TRUE(again.usable()) << dlerror();
    EXPECT_TRUE(again.roundTripWithTheDefaultKey());
    EXPECT_EQ(server.requests(), 2) << "the second load found the first load's key";
    // Its fork handler is the new load's: a child's call works, and needs no request.
    EXPECT_EQ(
        rsaapi_test::resultInForkedChild([&] { return again.roundTripWithTheDefaultKey() ? 7 : 1; },
                                         std::chrono::seconds(30)),
        7);
    EXPECT_EQ(server.requests(), 2);
}

TEST(Unload, AtExitTheLibrarysObjectsGoBeforeThoseOfThePlatformItLogsTo)
{
    // The child logs through the library and exits with it loaded: the platform's libraries were
    // loaded first, so theirs go last. The logging service stops the process should a call reach
    // it after its own end.
    EXPECT_EQ(
        exitStatusOfChild([] {
            // Left as they are at exit: the handler installed, the library loaded.
            new KeyServer(rsaapi_test::loadKey("key_1024_a.pem"), {0xE0000042UL, 0xE0000042UL});
            const LoadedLibrary* library = new LoadedLibrary;
            if (!library->usable()) {
                return 1;
            }
            AutoPassword plain(std::string("secret"));
            AutoPassword cipher;
            if (library->encrypt(plain, cipher, nullptr) != ERR_RSA_FAILED ||
                second_platform::keptCalls().empty() || !library->roundTripWithTheDefaultKey()) {
                return 2;
            }
            return 7;
        }),
        7);
}

}  // namespace
