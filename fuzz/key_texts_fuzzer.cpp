// Encryption and decryption with arbitrary key texts: the input gives the modulus, the two
// exponents and the password. Whatever the texts, a call succeeds or fails cleanly, and an
// encryption succeeds only with texts that are each empty or a whole hexadecimal number (blanks
// around it allowed) and a public exponent that is odd and at least 3.
#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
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

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// The digits of a key text without the blanks around it, or "?" when it is not a whole
// non-negative hexadecimal number. An empty text is "".
std::string digitsOf(const std::string& text)
{
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && isBlank(text[first])) {
        ++first;
    }
    while (end > first && isBlank(text[end - 1])) {
        --end;
    }
    if (first == end) {
        return text.empty() ? std::string() : std::string("?");
    }
    for (std::size_t i = first; i < end; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return "?";
        }
    }
    return text.substr(first, end - first);
}

bool usableForEncryption(const RsaKey& key)
{
    const std::string n = digitsOf(key.modulus);
    const std::string e = digitsOf(key.publicExponent);
    const std::string d = digitsOf(key.privateExponent);
    if (n.empty() || n == "?" || e.empty() || e == "?" || d == "?") {
        return false;
    }
    const std::size_t last =
        std::string("0123456789abcdef")
            .find(static_cast<char>(std::tolower(static_cast<unsigned char>(e.back()))));
    const bool odd = last % 2 == 1;
    const bool one = e.find_first_not_of('0') == e.size() - 1 && e.back() == '1';
    return odd && !one;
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
    if (encrypted == 0 && !usableForEncryption(key)) {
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
