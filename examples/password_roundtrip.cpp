// Generates an RSA key, encrypts a password with the library, prints the ciphertext text and
// decrypts it again. Usage: rsaapi_example [PASSWORD] [KEY_BITS]
#include <rsaapi.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// One of the key's numbers as hexadecimal text.
std::string numberText(const EVP_PKEY* pkey, const char* name)
{
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &number) != 1) {
        return std::string();
    }
    std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> owner(number, &BN_clear_free);
    char* text = BN_bn2hex(number);
    std::string result = text != nullptr ? text : "";
    OPENSSL_clear_free(text, result.size());
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string password = argc > 1 ? argv[1] : "correct horse battery staple";
    const unsigned bits = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 2048;

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(EVP_RSA_gen(bits), &EVP_PKEY_free);
    if (!pkey) {
        std::fprintf(stderr, "cannot generate a %u-bit RSA key\n", bits);
        return 1;
    }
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
    const std::string back(decrypted.getData(), static_cast<std::size_t>(decrypted.getLength()));
    std::printf("decrypted: %s\nround trip: %s\n", back.c_str(),
                back == password ? "exact" : "MISMATCH");
    return back == password ? 0 : 1;
}
