/*
 * Supplies RSA keys as hexadecimal texts, either read from PEM fixtures or generated, along with
 * the byte and hex helpers that tests compare results with. Both key sources work on OpenSSL big
 * numbers held by owning pointers and pass them through one hex conversion, so their texts have
 * the same form. Failures of OpenSSL that are checked here end in std::runtime_error.
 */
#include "support/test_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace rsaapi_test {
namespace {

// Wipes the number before freeing it, as it may be a prime or a private exponent.
struct BnFree {
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct CtxFree {
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

std::string hexOf(const BIGNUM* number)
{
    // OpenSSL writes whole bytes in uppercase, so 65537 comes out as "010001"; the loop below only
    // changes the case.
    char* text = BN_bn2hex(number);
    if (text == nullptr) {
        throw std::runtime_error("BN_bn2hex failed");
    }
    std::string result(text);
    OPENSSL_free(text);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

Bn newBn()
{
    Bn number(BN_new());
    if (!number) {
        throw std::runtime_error("BN_new failed");
    }
    return number;
}

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to this file.
const std::string kPrevious = "previous content";

std::string dataPath(const std::string& name)
{
    return std::string(RSAAPI_TEST_DATA_DIR) + "/" + name;
}

RsaKey loadKey(const std::string& pemName)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(dataPath(pemName).c_str(), "r"),
                                                   &BIO_free);
    if (!file) {
        throw std::runtime_error("cannot open " + pemName);
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!pkey) {
        throw std::runtime_error("cannot read " + pemName);
    }
    const auto param = [&](const char* name) {
        // A null pointer makes OpenSSL allocate the number, which the Bn below then owns.
        BIGNUM* raw = nullptr;
        if (EVP_PKEY_get_bn_param(pkey.get(), name, &raw) != 1) {
            throw std::runtime_error("no parameter in " + pemName);
        }
        Bn number(raw);
        return hexOf(number.get());
    };
    return RsaKey{param(OSSL_PKEY_PARAM_RSA_N), param(OSSL_PKEY_PARAM_RSA_E),
                  param(OSSL_PKEY_PARAM_RSA_D)};
}

RsaKey makeKey(int bits, unsigned long privateExponent)
{
    std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
    const unsigned long fixed = privateExponent != 0 ? privateExponent : 65537;
    Bn e = newBn();
    BN_set_word(e.get(), fixed);
    for (;;) {
        Bn p = newBn();
        Bn q = newBn();
        Bn n = newBn();
        // An odd size gives p the extra bit: 65 bits make a 33-bit p and a 32-bit q.
        if (BN_generate_prime_ex(p.get(), bits - bits / 2, 0, nullptr, nullptr, nullptr) != 1 ||
            BN_generate_prime_ex(q.get(), bits / 2, 0, nullptr, nullptr, nullptr) != 1 ||
            BN_mul(n.get(), p.get(), q.get(), ctx.get()) != 1) {
            throw std::runtime_error("prime generation failed");
        }
        // The product can fall one bit short, and the phi formula below holds only for two
        // different primes.
        if (BN_num_bits(n.get()) != bits || BN_cmp(p.get(), q.get()) == 0) {
            continue;
        }
        Bn phi = newBn();
        // n is already computed, so p and q can be lowered in place to p - 1 and q - 1.
        BN_sub_word(p.get(), 1);
        BN_sub_word(q.get(), 1);
        BN_mul(phi.get(), p.get(), q.get(), ctx.get());
        // With p = 11, q = 7 and a fixed exponent of 7, phi is 60 and the inverse 43, as 7 * 43 =
        // 301 = 5 * 60 + 1. Since phi is even, privateExponent must be odd to have an inverse.
        Bn d(BN_mod_inverse(nullptr, e.get(), phi.get(), ctx.get()));
        if (!d) {
            continue;  // the fixed exponent shares a factor with phi
        }
        // The fixed number was the private exponent, so the inverse takes the public place.
        if (privateExponent != 0) {
            return RsaKey{hexOf(n.get()), hexOf(d.get()), hexOf(e.get())};
        }
        return RsaKey{hexOf(n.get()), hexOf(e.get()), hexOf(d.get())};
    }
}

int modulusBytes(const RsaKey& key)
{
    BIGNUM* raw = nullptr;
    BN_hex2bn(&raw, key.modulus.c_str());
    Bn n(raw);
    // Rounds up to whole bytes: a 65-bit modulus counts 9. Text that yields no number gives 0.
    return n ? BN_num_bytes(n.get()) : 0;
}

std::string bytesOf(const AutoPassword& holder)
{
    if (holder.getData() == nullptr) {
        return std::string();
    }
    // The length sets the end, not a terminator, so zero bytes are kept.
    return std::string(holder.getData(), static_cast<std::size_t>(holder.getLength()));
}

std::string toHexText(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // Unsigned, so that bytes from 0x80 up give an index within the 16 digits.
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 0xf];
    }
    return text;
}

std::string fromHexText(const std::string& text)
{
    std::string bytes;
    // A last digit without a partner is dropped: "abc" gives the single byte 0xab. Empty text
    // gives no bytes.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

std::string patternBytes(std::size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    unsigned state = seed;
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. The byte comes
        // from bits 16 to 23, as the low bits of such a generator repeat quickly; seed 1 starts
        // with state 0x41c67ea6 and byte 0xc6.
        state = state * 1103515245u + 12345u;
        // Every seventh byte is zero, so zero bytes sit inside every block.
        bytes[i] = (i % 7 == 3) ? '\0' : static_cast<char>(state >> 16);
    }
    return bytes;
}

}  // namespace rsaapi_test
