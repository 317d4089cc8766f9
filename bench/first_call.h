// The default key's first call, measured in fresh processes: this program is started again as a
// child, which loads the default key through the in-process command channel, prepares it, and
// times its first call, its later calls and a call with a caller's key of the same texts.
#ifndef RSAAPI_BENCH_FIRST_CALL_H
#define RSAAPI_BENCH_FIRST_CALL_H

#include <string>

#include "rsaapi.h"

namespace rsaapi_bench {

// The argument that makes this program the child.
constexpr const char* kFirstCallChildArgument = "--first-call-child";

// The child's side: reads the key's three texts and a ciphertext text from standard input, one a
// line, and writes the figures to standard output. Returns the program's exit status.
int runFirstCallChild();

// What one child measured, in nanoseconds.
struct FirstCallFigures {
    double first = 0;      // the first decryption without a key: request, loading, preparation
    double later = 0;      // a later one (the median of several)
    double callersKey = 0; // one with a caller's key of the same texts (the median of several)
    bool prepared = false; // whether the default key was prepared
};

// Runs one child with `key` and a ciphertext text of it. False when the child failed.
bool measureFirstCall(const RsaKey& key, const std::string& cipherText, FirstCallFigures& figures);

}  // namespace rsaapi_bench

#endif  // RSAAPI_BENCH_FIRST_CALL_H
