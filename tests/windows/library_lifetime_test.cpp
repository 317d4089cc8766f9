// The DLL in a long-running Windows process, each case in a child process of its own
// (library_lifetime_child): loaded, called and freed again and again with each kind of key, the
// process then ends cleanly and no thread-local-storage index is lost per cycle; threads that make
// a call and end leave nothing behind; and a record blames the route's TLS files only when they
// are at fault.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "support/test_keys.h"

namespace {

// What a child printed and how it ended.
struct ChildResult {
    bool finished = false;
    DWORD status = 0;
    std::string out;
    std::string err;
};

std::string contentsOf(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Runs the child with `arguments` and RSAAPI_ROUTES set to `routes`, its output in files of the
// scratch folder; waits at most two minutes, and ends it when it is still running then.
ChildResult runChild(const rsaapi_test::ScratchDir& scratch, const std::string& arguments,
                     const std::string& routes)
{
    ChildResult result;
    // A crash ends the child at once, without a debugger that would hold its files open.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    static int runs = 0;
    const std::string name = "child" + std::to_string(++runs);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const std::string outPath = scratch.file(name + ".out");
    const std::string errPath = scratch.file(name + ".err");
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(out, INVALID_HANDLE_VALUE);
    EXPECT_NE(err, INVALID_HANDLE_VALUE);
    _putenv_s("RSAAPI_ROUTES", routes.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    std::string line = std::string("\"") + RSAAPI_LIFETIME_CHILD + "\" \"" + RSAAPI_SHARED_LIBRARY +
                       "\" " + arguments;
    const bool started = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &startup, &process) != 0;
    EXPECT_TRUE(started) << "error " << GetLastError();
    CloseHandle(out);
    CloseHandle(err);
    if (started) {
        result.finished = WaitForSingleObject(process.hProcess, 120000) == WAIT_OBJECT_0;
        if (!result.finished) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 10000);
        }
        GetExitCodeProcess(process.hProcess, &result.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    result.out = contentsOf(outPath);
    result.err = contentsOf(errPath);
    return result;
}

// The number that follows `label` in the child's output, or -1.
long long numberAfter(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label + " ");
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + label.size() + 1);
}

// The key arguments of a caller's key.
std::string callerKeyArguments()
{
    const RsaKey key = rsaapi_test::loadKey("key_1024_a.pem");
    return key.modulus + " " + key.publicExponent + " " + key.privateExponent;
}

class LibraryLifetime : public ::testing::Test {
protected:
    void SetUp() override
    {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        const char* dir = std::getenv("RSAAPI_TEST_TLS_DIR");
        ASSERT_NE(dir, nullptr) << "RSAAPI_TEST_TLS_DIR names no folder of certificates";
        tls = std::string(dir) + "\\";
        // A port of 127.0.0.1 held bound and not listening: connecting there is refused.
        nowhere = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof address;
        ASSERT_NE(nowhere, INVALID_SOCKET);
        ASSERT_EQ(::bind(nowhere, reinterpret_cast<sockaddr*>(&address), length), 0);
        ASSERT_EQ(::getsockname(nowhere, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    void TearDown() override
    {
        if (nowhere != INVALID_SOCKET) {
            closesocket(nowhere);
        }
        WSACleanup();
    }

    // A routes file whose tls route for the default key's server presents the client's files
    // (`keyFile` in place of its key when given) and leads to a port where nobody listens.
    std::string routesFile(const std::string& keyFile = "")
    {
        const std::string path = scratch.file("routes");
        rsaapi_test::replaceFile(path, "3000.0 tls:127.0.0.1:" + std::to_string(port) +
                                           " ca=" + tls + "ca.pem cert=" + tls + "client.pem key=" +
                                           (keyFile.empty() ? tls + "client.key" : keyFile) +
                                           " timeout=5\n");
        return path;
    }

    rsaapi_test::ScratchDir scratch;
    std::string tls;
    SOCKET nowhere = INVALID_SOCKET;
    unsigned port = 0;
};

TEST_F(LibraryLifetime, LoadCallFreeCyclesEndCleanlyAndKeepTheTlsIndexes)
{
    struct Case {
        const char* name;
        std::string key;
    };
    for (const Case& each :
         {Case{"caller's key", callerKeyArguments()}, Case{"default key", "default"}}) {
        SCOPED_TRACE(each.name);
        const ChildResult child = runChild(scratch, "cycles 20 " + each.key, routesFile());
        ASSERT_TRUE(child.finished) << "still running after two minutes";
        EXPECT_EQ(child.status, 0u) << "the process did not end cleanly after the DLL was freed\n"
                                    << child.out << child.err;
        const long long first = numberAfter(child.out, "free index after the first cycle");
        const long long last = numberAfter(child.out, "free index at the end");
        ASSERT_GE(first, 0) << child.out << child.err;
        EXPECT_EQ(last, first) << "TLS indexes lost over 19 load-call-free cycles";
    }
}

TEST_F(LibraryLifetime, ShortLivedThreadsThatCallLeaveNoMemoryBehind)
{
    const ChildResult child = runChild(scratch, "threads 200 " + callerKeyArguments(), "");
    ASSERT_TRUE(child.finished) << "still running after two minutes";
    ASSERT_EQ(child.status, 0u) << child.out << child.err;
    const long long growth = numberAfter(child.out, "heap growth");
    ASSERT_NE(child.out.find("heap growth"), std::string::npos) << child.out << child.err;
    EXPECT_LT(growth, 100 * 1024) << "bytes left on the heap by 200 threads that made a call";
}

TEST_F(LibraryLifetime, RecordBlamesTheTlsFilesOnlyWhenTheyAreAtFault)
{
    const std::regex filesBlamed("code [0-9]+ \\(0xffff0012\\)");
    // The files are at fault: a key file that is not there.
    const ChildResult missingKey =
        runChild(scratch, "cycles 1 default", routesFile(tls + "no-such.key"));
    ASSERT_TRUE(missingKey.finished);
    EXPECT_TRUE(std::regex_search(missingKey.err, filesBlamed)) << missingKey.err;

    // The files are fine, but the process has no TLS index left for OpenSSL.
    const ChildResult exhausted = runChild(scratch, "no-tls-index default", routesFile());
    ASSERT_TRUE(exhausted.finished);
    EXPECT_EQ(exhausted.status, 0u) << exhausted.out << exhausted.err;
    EXPECT_NE(exhausted.out.find("call failed"), std::string::npos) << exhausted.out;
    EXPECT_NE(exhausted.err.find("[error]"), std::string::npos) << "no record of the failure";
    EXPECT_FALSE(std::regex_search(exhausted.err, filesBlamed)) << exhausted.err;
}

}  // namespace
