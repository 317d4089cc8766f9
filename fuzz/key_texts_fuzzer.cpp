// Encryption and decryption with arbitrary key texts: the input gives the modulus, the two
// exponents and the password. Whatever the texts, a call succeeds or fails cleanly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "log_process.h"
#include "rsaapi.h"

namespace {

// Longer texts only make slower numbers: a modulus of more than 16384 bits is refused anyway.
constexpr std::size_t kMaxText = 700;

std::string bytesOf(const AutoPassword& holder)
{
    return holder.getData() == nullptr
               ? std::string()
               : std::string(holder.getData(), static_cast<std::size_t>(holder.getLength()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    LogProcess::setThreshold(6);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    RsaKey key;
    key.modulus = provider.ConsumeRandomLengthString(kMaxText);
    key.publicExponent = provider.ConsumeRandomLengthString(kMaxText);
    key.privateExponent = provider.ConsumeRandomLengthString(kMaxText);
    const std::string password = provider.ConsumeRemainingBytesAsString();

    const std::string previous = "previous";
    AutoPassword text(previous);
    const int encrypted = TRsaAlgorithm::encrypt(AutoPassword(password), text, &key);
    if (encrypted != 0 && (encrypted != ERR_RSA_FAILED || bytesOf(text) != previous)) {
        std::abort();
    }

    // Decrypt the ciphertext, or the password itself when there is none.
    const AutoPassword input(encrypted == 0 ? bytesOf(text) : password);
    AutoPassword back(previous);
    const int decrypted = TRsaAlgorithm::decrypt(input, back, &key);
    if (decrypted != 0 && (decrypted != ERR_RSA_FAILED || bytesOf(back) != previous)) {
        std::abort();
    }
    return 0;
}
