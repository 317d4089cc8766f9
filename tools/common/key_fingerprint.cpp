#include "key_fingerprint.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

namespace tools_common {
namespace {

struct OpensslFree {
    void operator()(unsigned char* bytes) const { OPENSSL_free(bytes); }
};

}  // namespace

std::string keyFingerprint(const EVP_PKEY* key)
{
    unsigned char* raw = nullptr;
    const int length = i2d_PUBKEY(key, &raw);
    const std::unique_ptr<unsigned char, OpensslFree> der(raw);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (length <= 0 || !der ||
        EVP_Digest(der.get(), static_cast<std::size_t>(length), digest, &digestLength,
                   EVP_sha256(), nullptr) != 1) {
        ERR_clear_error();
        return std::string();
    }
    // Base64 of n bytes takes 4 * ceil(n / 3) characters and a terminating zero.
    unsigned char text[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int textLength = EVP_EncodeBlock(text, digest, static_cast<int>(digestLength));
    std::string result("SHA256:");
    result.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(textLength));
    while (result.back() == '=') {
        result.pop_back();
    }
    return result;
}

}  // namespace tools_common
