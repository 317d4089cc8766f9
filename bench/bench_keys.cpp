/*
 * Makes RSA keys with OpenSSL and keeps one per size in a map for the life of the process.
 * generate takes the eight numbers out of a fresh key and derives the rest of a BenchKey from
 * them: the hexadecimal texts, the byte length and two RSA objects, one with CRT values and one
 * without. Errors on that path throw std::runtime_error, while buildFromTexts answers failure with
 * null. RSA objects get their own copies of the numbers, so each can be freed independently of the
 * others.
 */
#include "bench_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <map>
#include <stdexcept>

namespace rsaapi_bench {
namespace {

// Wipes the number before freeing it, since d, the primes and the CRT values are secret.
struct BignumDeleter {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BignumPtr = std::unique_ptr<BIGNUM, BignumDeleter>;

BignumPtr param(const EVP_PKEY* key, const char* name)
{
    // Must start as null: OpenSSL then allocates the number itself, and the caller owns it.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1) {
        throw std::runtime_error(std::string("key without ") + name);
    }
    return BignumPtr(number);
}

std::string hexOf(const BIGNUM* number)
{
    char* text = BN_bn2hex(number);
    if (text == nullptr) {
        throw std::runtime_error("BN_bn2hex failed");
    }
    std::string result(text);
    OPENSSL_free(text);
    // OpenSSL writes A to F in upper case; digits pass unchanged, so "C0FFEE01" becomes
    // "c0ffee01".
    for (char& c : result) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

// The eight numbers of a generated key.
struct Numbers {
    BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;
};

Numbers numbersOf(const EVP_PKEY* key)
{
    // The values are matched to the members by position, so this order must follow the declaration
    // in Numbers.
    return Numbers{
        param(key, OSSL_PKEY_PARAM_RSA_N),         param(key, OSSL_PKEY_PARAM_RSA_E),
        param(key, OSSL_PKEY_PARAM_RSA_D),         param(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        param(key, OSSL_PKEY_PARAM_RSA_FACTOR2),   param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

// Returns a bare pointer because the RSA_set0 functions take ownership of what they are given.
// Throwing on a failed copy keeps a null from reaching them as a missing value.
BIGNUM* dup(const BIGNUM* number)
{
    BIGNUM* copy = BN_dup(number);
    if (copy == nullptr) {
        throw std::runtime_error("BN_dup failed");
    }
    return copy;
}

// A key object owning copies of the numbers; with CRT values when `crt`.
RsaPtr keyObject(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, const BIGNUM* const* crt)
{
    RsaPtr rsa(RSA_new());
    if (!rsa || RSA_set0_key(rsa.get(), dup(n), dup(e), dup(d)) != 1) {
        throw std::runtime_error("RSA_set0_key failed");
    }
    // The array holds p, q, dmp1, dmq1 and iqmp in that order; both callers fill it so. Without it
    // the private operation has only d to work with.
    if (crt != nullptr &&
        (RSA_set0_factors(rsa.get(), dup(crt[0]), dup(crt[1])) != 1 ||
         RSA_set0_crt_params(rsa.get(), dup(crt[2]), dup(crt[3]), dup(crt[4])) != 1)) {
        throw std::runtime_error("RSA_set0_factors failed");
    }
    return rsa;
}

RsaPtr withCrtOf(const RSA* rsa)
{
    // These pointers are borrowed from the source object and stay its property; keyObject
    // duplicates them.
    const BIGNUM* crt[5];
    RSA_get0_factors(rsa, &crt[0], &crt[1]);
    RSA_get0_crt_params(rsa, &crt[2], &crt[3], &crt[4]);
    return keyObject(RSA_get0_n(rsa), RSA_get0_e(rsa), RSA_get0_d(rsa), crt);
}

BenchKey generate(int bits)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_RSA_gen(static_cast<unsigned int>(bits)), &EVP_PKEY_free);
    if (!key) {
        throw std::runtime_error("key generation failed");
    }
    const Numbers numbers = numbersOf(key.get());
    BenchKey made;
    std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), &BIO_free);
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        throw std::runtime_error("PEM_write_bio_PrivateKey failed");
    }
    // The pointer leads into the BIO's own buffer, which has no terminating null, so the text is
    // copied by length while the BIO still exists.
    char* pemText = nullptr;
    const long pemLength = BIO_get_mem_data(pem.get(), &pemText);
    made.pem.assign(pemText, static_cast<std::size_t>(pemLength));
    made.bits = bits;
    made.k = BN_num_bytes(numbers.n.get());
    made.texts = RsaKey{hexOf(numbers.n.get()), hexOf(numbers.e.get()), hexOf(numbers.d.get())};
    made.withoutCrt = keyObject(numbers.n.get(), numbers.e.get(), numbers.d.get(), nullptr);
    const BIGNUM* crt[] = {numbers.p.get(), numbers.q.get(), numbers.dmp1.get(), numbers.dmq1.get(),
                           numbers.iqmp.get()};
    made.withCrt = keyObject(numbers.n.get(), numbers.e.get(), numbers.d.get(), crt);
    return made;
}

}  // namespace

const BenchKey& benchKey(int bits)
{
    // Adding to a std::map does not move its other entries, so references returned earlier stay
    // valid. If generate throws, nothing is stored and the next call tries again.
    static std::map<int, BenchKey> keys;
    auto found = keys.find(bits);
    if (found == keys.end()) {
        found = keys.emplace(bits, generate(bits)).first;
    }
    return found->second;
}

RsaPtr buildFromTexts(const RsaKey& texts)
{
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    BIGNUM* d = nullptr;
    BN_hex2bn(&n, texts.modulus.c_str());
    BN_hex2bn(&e, texts.publicExponent.c_str());
    BN_hex2bn(&d, texts.privateExponent.c_str());
    RsaPtr rsa(RSA_new());
    // A text that does not start with a hexadecimal number leaves its pointer null. Until
    // RSA_set0_key succeeds the numbers belong to this function, so the failure path frees them;
    // afterwards the RSA object does.
    if (!rsa || n == nullptr || e == nullptr || d == nullptr ||
        RSA_set0_key(rsa.get(), n, e, d) != 1) {
        BN_clear_free(n);
        BN_clear_free(e);
        BN_clear_free(d);
        return nullptr;
    }
    return rsa;
}

RsaPtr copyWithCrt(const BenchKey& key)
{
    return withCrtOf(key.withCrt.get());
}

std::string passwordFor(const BenchKey& key, int blocks)
{
    // PKCS #1 v1.5 encryption padding takes at least 11 bytes of a block. With k = 256 a full
    // block carries 245 bytes, so 3 blocks give 735.
    const std::size_t length =
        blocks == 1 ? 16 : static_cast<std::size_t>(blocks) * static_cast<std::size_t>(key.k - 11);
    std::string password(length, '\0');
    for (std::size_t i = 0; i < length; ++i) {
        password[i] = static_cast<char>('a' + i % 26);
    }
    return password;
}

}  // namespace rsaapi_bench
