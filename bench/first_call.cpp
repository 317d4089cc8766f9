/*
 * Times a decryption with the default key in a process that has not used that key yet, by running
 * this program again as a child. measureFirstCall feeds the child four lines through one pipe and
 * reads its figures from another; runFirstCallChild takes those lines, makes the timed calls and
 * prints five numbers. The order of the lines and of the numbers is a contract between the two
 * functions. The child's exit status tells the parent whether the figures count.
 */
#include "first_call.h"

#include <openssl/rand.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "in_process_key_server.h"
#include "keys/key_manager.h"

namespace rsaapi_bench {
namespace {

using Clock = std::chrono::steady_clock;

double nanosecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// The median time of `rounds` decryptions of `input` with `key` (null: the default key).
double medianDecryption(const AutoPassword& input, const RsaKey* key, int rounds)
{
    // The middle of the sorted times keeps a few slow rounds from shifting the result: 21 rounds
    // give index 10, 5 give index 2. `rounds` must be at least 1, or there is no element to
    // return.
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        AutoPassword output;
        const Clock::time_point start = Clock::now();
        TRsaAlgorithm::decrypt(input, output, key);
        times.push_back(nanosecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The median time of `rounds` key requests.
double medianRequest(int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        requestKey();
        times.push_back(nanosecondsSince(start));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A pipe may take only part of the data in one write, so the loop goes on from where the last one
// ended.
bool writeAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t written = write(fd, data.data() + done, data.size() - done);
        if (written <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// Ends when every write end of the pipe is closed, so the caller must close its own first.
std::string readAll(int fd)
{
    std::string data;
    char buffer[512];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) {
            return data;
        }
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

// Exits with 2 when an input line is missing, 1 when the first decryption fails and 0 otherwise.
int runFirstCallChild(bool routed)
{
    RsaKey key;
    std::string text;
    if (!std::getline(std::cin, key.modulus) || !std::getline(std::cin, key.publicExponent) ||
        !std::getline(std::cin, key.privateExponent) || !std::getline(std::cin, text)) {
        return 2;
    }
    if (!routed) {
        serveKey(key);
    }
    // The crypto library starts up first, so that the first call pays for what the library does
    // on the default key's first use, not for the crypto library's own start.
    unsigned char byte = 0;
    RAND_bytes(&byte, 1);

    const AutoPassword input(text);
    AutoPassword output;
    const Clock::time_point start = Clock::now();
    // This must stay the first decryption in the process: the calls below find the default key
    // already requested.
    const int result = TRsaAlgorithm::decrypt(input, output, nullptr);
    const double first = nanosecondsSince(start);
    const double later = medianDecryption(input, nullptr, 21);
    const double callersKey = medianDecryption(input, &key, 5);
    const double request = medianRequest(5);
    const bool prepared = TRsaKeyManager::instance()->preparedKey() != nullptr;
    std::printf("%.0f %.0f %.0f %.0f %d\n", first, later, callersKey, request, prepared ? 1 : 0);
    return result == 0 ? 0 : 1;
}

bool measureFirstCall(const RsaKey& key, const std::string& cipherText,
                      const std::string& routesFile, FirstCallFigures& figures)
{
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0) {
        return false;
    }
    if (pipe(fromChild) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    // Empties the output buffers so that the child's copy of them holds no pending text.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The pipes become the child's standard input and output. The original descriptors are
        // then closed; a write end of toChild left open here would keep the child's input from
        // ever ending.
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        close(toChild[0]);
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        if (!routesFile.empty()) {
            setenv("RSAAPI_ROUTES", routesFile.c_str(), 1);
        }
        // Starts the same executable that is running now. Without a routes file the first null
        // already ends the argument list, so the child sees no "routed".
        execl("/proc/self/exe", "rsaapi_bench", kFirstCallChildArgument,
              routesFile.empty() ? static_cast<char*>(nullptr) : kRoutedArgument,
              static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers inherited from the parent,
        // and the status makes the measurement fail.
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    bool fine =
        child > 0 && writeAll(toChild[1], key.modulus + "\n" + key.publicExponent + "\n" +
                                              key.privateExponent + "\n" + cipherText + "\n");
    close(toChild[1]);
    // Reading to the end comes before waitpid, so the child cannot get stuck on a full pipe while
    // the parent waits for its exit.
    const std::string answer = child > 0 ? readAll(fromChild[0]) : std::string();
    close(fromChild[0]);
    int status = 0;
    if (child > 0) {
        waitpid(child, &status, 0);
    }
    std::istringstream figuresText(answer);
    int prepared = 0;
    // Counts as success only if the input was sent, the child exited with 0 and all five numbers
    // could be read.
    fine = fine && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           static_cast<bool>(figuresText >> figures.first >> figures.later >> figures.callersKey >>
                             figures.request >> prepared);
    figures.prepared = prepared == 1;
    return fine;
}

}  // namespace rsaapi_bench
