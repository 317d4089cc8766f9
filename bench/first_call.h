// The default key's first call, measured in fresh processes: this program is started again as a
// child, which loads the default key through the command channel (from a handler in the child
// itself, or through a routes file from a real key server), prepares it, and times its first call,
// its later calls, a call with a caller's key of the same texts and a key request alone.
#ifndef RSAAPI_BENCH_FIRST_CALL_H
#define RSAAPI_BENCH_FIRST_CALL_H

#include <string>

#include "rsaapi.h"

namespace rsaapi_bench {

// The argument that makes this program the child, and the one after it for a routed request.
constexpr const char* kFirstCallChildArgument = "--first-call-child";
constexpr const char* kRoutedArgument = "routed";

// The child's side: reads the key's three texts and a ciphertext text from standard input, one a
// line, and writes the figures to standard output. Unless `routed`, it answers the key request
// itself. Returns the program's exit status.
int runFirstCallChild(bool routed);

// What one child measured, in nanoseconds.
struct FirstCallFigures {
    double first = 0;       // the first decryption without a key: request, loading, preparation
    double later = 0;       // a later one (the median of several)
    double callersKey = 0;  // one with a caller's key of the same texts (the median of several)
    double request = 0;     // a key request alone, as the first call sends it (the median)
    bool prepared = false;  // whether the default key was prepared
};

// Runs one child with `key` and a ciphertext text of it. With a `routesFile` the child's request
// goes where that file leads (RSAAPI_ROUTES); without, the child answers it in-process. False
// when the child failed.
bool measureFirstCall(const RsaKey& key, const std::string& cipherText,
                      const std::string& routesFile, FirstCallFigures& figures);

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_FIRST_CALL_H
