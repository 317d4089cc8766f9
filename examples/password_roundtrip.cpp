// Generates an RSA key, encrypts a password with the library, prints the ciphertext text and
// decrypts it again. Usage: rsaapi_example [PASSWORD] [KEY_BITS]
#include <rsaapi.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// One of the key's numbers as hexadecimal text.
std::string numberText(const EVP_PKEY* pkey, const char* name)
{
    // Left null so that EVP_PKEY_get_bn_param allocates the number; this function then owns it.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &number) != 1) {
        return std::string();
    }
    // Wipes the number as it frees it, because the private exponent passes through here too.
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> owner(number, &BN_clear_free);
    char* text = BN_bn2hex(number);
    std::string result = text != nullptr ? text : "";
    // The text is copied into the result before it is wiped and freed. If BN_bn2hex gave null, the
    // size is 0 and the call does nothing.
    OPENSSL_clear_free(text, result.size());
    return result;
}

// Key sizes the example accepts: larger keys take minutes to generate.
constexpr unsigned long kMinimumBits = 512;
constexpr unsigned long kMaximumBits = 8192;

// The KEY_BITS argument as a whole number within the limits, or 0.
unsigned parseBits(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long bits = std::strtoul(text, &end, 10);
    // strtoul alone would skip leading blanks and take a sign, so the first character must be a
    // digit. "2048" passes, while "-2048", " 2048", "2048x" and an empty argument all give 0.
    const bool whole = std::isdigit(static_cast<unsigned char>(text[0])) != 0 && *end == '\0';
    if (!whole || errno != 0 || bits < kMinimumBits || bits > kMaximumBits) {
        return 0;
    }
    // The range check above keeps the value at 8192 or less, so the narrowing loses nothing.
    return static_cast<unsigned>(bits);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 3) {
        std::fprintf(stderr, "usage: %s [PASSWORD] [KEY_BITS]\n", argv[0]);
        return 2;
    }
    const std::string password = argc > 1 ? argv[1] : "correct horse battery staple";
    const unsigned bits = argc > 2 ? parseBits(argv[2]) : 2048;
    // Only parseBits can give 0, the default being 2048, so argv[2] exists whenever the message
    // prints it.
    if (bits == 0) {
        std::fprintf(stderr, "KEY_BITS must be a whole number from %lu to %lu, not \"%s\"\n",
                     kMinimumBits, kMaximumBits, argv[2]);
        return 2;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(bits), &EVP_PKEY_free);
    if (!pkey) {
        std::fprintf(stderr, "cannot generate a %u-bit RSA key\n", bits);
        return 1;
    }
    // The initializers follow the order modulus, public exponent, private exponent, each as
    // hexadecimal text.
    const RsaKey key{numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_N),
                     numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_E),
                     numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_D)};

    AutoPassword cipherText;
    if (TRsaAlgorithm::encrypt(AutoPassword(password), cipherText, &key) != 0) {
        std::fprintf(stderr, "encryption failed\n");
        return 1;
    }
    std::printf("key: %u bits\nciphertext (%ld characters):\n%s\n", bits, cipherText.getLength(),
                cipherText.getData());

    AutoPassword decrypted;
    if (TRsaAlgorithm::decrypt(cipherText, decrypted, &key) != 0) {
        std::fprintf(stderr, "decryption failed\n");
        return 1;
    }
    // Built from the reported length rather than up to a terminator, so the comparison covers
    // every decrypted byte.
    const std::string back(decrypted.getData(), static_cast<std::size_t>(decrypted.getLength()));
    std::printf("decrypted: %s\nround trip: %s\n", back.c_str(),
                back == password ? "exact" : "MISMATCH");
    // The exit status is 0 only for an exact round trip; bad arguments give 2, other failures 1.
    return back == password ? 0 : 1;
}
