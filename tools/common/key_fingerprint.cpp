#include "key_fingerprint.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "openssl_holders.h"

namespace tools_common {
namespace {

using Bignum = rsaapi_wire::BignumPtr;

// Appends the SSH string "ssh-rsa": its length as a big-endian uint32, then its bytes.
void appendKeyType(std::vector<unsigned char>& blob)
{
    static const char kKeyType[] = "ssh-rsa";
    const std::uint32_t length = sizeof kKeyType - 1;
    for (int shift = 24; shift >= 0; shift -= 8) {
        blob.push_back(static_cast<unsigned char>(length >> shift));
    }
    blob.insert(blob.end(), kKeyType, kKeyType + length);
}

// Appends the key's parameter `name` as an SSH mpint (RFC 4251 section 5). For a number that is
// not negative, BN_bn2mpi's form is that one: a big-endian uint32 length, then the big-endian
// bytes with a zero byte in front when the top bit is set, and no bytes for zero. (For a negative
// number it writes sign and magnitude where SSH wants two's complement; an RSA key has none.)
bool appendMpint(const EVP_PKEY* key, const char* name, std::vector<unsigned char>& blob)
{
    BIGNUM* raw = nullptr;
    const int got = EVP_PKEY_get_bn_param(key, name, &raw);
    const Bignum number(raw);
    if (got != 1 || !number || BN_is_negative(number.get())) {
        return false;
    }
    const int length = BN_bn2mpi(number.get(), nullptr);
    if (length < 4) {
        return false;
    }
    const std::size_t at = blob.size();
    blob.resize(at + static_cast<std::size_t>(length));
    return BN_bn2mpi(number.get(), blob.data() + at) == length;
}

}  // namespace

std::string keyFingerprint(const EVP_PKEY* key)
{
    std::vector<unsigned char> blob;
    appendKeyType(blob);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA ||
        !appendMpint(key, OSSL_PKEY_PARAM_RSA_E, blob) ||
        !appendMpint(key, OSSL_PKEY_PARAM_RSA_N, blob) ||
        EVP_Digest(blob.data(), blob.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1) {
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
