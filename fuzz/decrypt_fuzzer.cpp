// Decryption of arbitrary input with a fixed key: inputs of 2k bytes or more take the text
// path, shorter ones the raw path. A failure must leave the output untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_key.h"
#include "log_process.h"
#include "rsaapi.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogProcess::setThreshold(6);  // each refused input would write an error record
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const char kPrevious[] = "previous";
    const AutoPassword input(reinterpret_cast<const char*>(data), static_cast<long>(size));
    AutoPassword output(kPrevious, sizeof kPrevious);
    const int result = TRsaAlgorithm::decrypt(input, output, &fuzzKey());
    if (result != 0) {
        if (result != ERR_RSA_FAILED || output.getLength() != static_cast<long>(sizeof kPrevious) ||
            std::memcmp(output.getData(), kPrevious, sizeof kPrevious) != 0) {
            std::abort();
        }
    } else if (output.getLength() > static_cast<long>(size)) {
        std::abort();  // a password is never longer than its ciphertext
    }
    return 0;
}
