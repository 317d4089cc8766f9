// Recovery of p, q and the CRT values from n, e and d: exactly those the openssl tool made the
// fixtures with, also for another d of the same e, and nothing found for numbers that are not a
// two-prime key (a wrong d or e, a prime modulus, three primes).
#include "cipher/prime_recovery.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>

#include "support/test_keys.h"

namespace {

using rsaapi::BignumContextPtr;
using rsaapi::BignumPtr;
using rsaapi::CrtValues;
using rsaapi::Recovery;

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr readPem(const std::string& name)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> file(
        BIO_new_file(rsaapi_test::dataPath(name).c_str(), "r"), &BIO_free);
    return PkeyPtr(file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr,
                   &EVP_PKEY_free);
}

BignumPtr param(const EVP_PKEY* key, const char* name)
{
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    return BignumPtr(number);
}

BignumPtr number(unsigned long value)
{
    BignumPtr made(BN_new());
    BN_set_word(made.get(), value);
    return made;
}

BignumPtr sum(const BIGNUM* a, const BIGNUM* b)
{
    BignumPtr made(BN_new());
    BN_add(made.get(), a, b);
    return made;
}

// The key's numbers as the crypto library's own key generation made them.
struct FullKey {
    BignumPtr n, e, d, p, q, dmp1, dmq1, iqmp;

    explicit FullKey(const EVP_PKEY* key)
        : n(param(key, OSSL_PKEY_PARAM_RSA_N)),
          e(param(key, OSSL_PKEY_PARAM_RSA_E)),
          d(param(key, OSSL_PKEY_PARAM_RSA_D)),
          p(param(key, OSSL_PKEY_PARAM_RSA_FACTOR1)),
          q(param(key, OSSL_PKEY_PARAM_RSA_FACTOR2)),
          dmp1(param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1)),
          dmq1(param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2)),
          iqmp(param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
    {
    }
};

class PrimeRecovery : public ::testing::TestWithParam<const char*> {};

// The fixtures were made by the openssl tool, which stores p > q and the CRT values of d: the
// recovery must give exactly those.
TEST_P(PrimeRecovery, GivesTheCrtValuesTheKeyWasMadeWith)
{
    const PkeyPtr pem = readPem(GetParam());
    ASSERT_TRUE(pem);
    const FullKey key(pem.get());
    ASSERT_GT(BN_cmp(key.p.get(), key.q.get()), 0);

    CrtValues values;
    ASSERT_EQ(rsaapi::recoverCrtValues(key.n.get(), key.e.get(), key.d.get(), values),
              Recovery::found);
    EXPECT_EQ(BN_cmp(values.p.get(), key.p.get()), 0);
    EXPECT_EQ(BN_cmp(values.q.get(), key.q.get()), 0);
    EXPECT_EQ(BN_cmp(values.dmp1.get(), key.dmp1.get()), 0);
    EXPECT_EQ(BN_cmp(values.dmq1.get(), key.dmq1.get()), 0);
    EXPECT_EQ(BN_cmp(values.iqmp.get(), key.iqmp.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PrimeRecovery,
                         ::testing::Values("key_512.pem", "key_1024_a.pem", "key_2048.pem"));

TEST(PrimeRecoveryOfOtherExponents, AnyDThatBelongsToEIsRecoveredWithItsOwnCrtValues)
{
    const PkeyPtr pem = readPem("key_1024_a.pem");
    ASSERT_TRUE(pem);
    const FullKey key(pem.get());
    // d + lcm(p - 1, q - 1) is another private exponent of the same key, below n.
    BignumContextPtr ctx(BN_CTX_new());
    BignumPtr pMinusOne(BN_dup(key.p.get()));
    BignumPtr qMinusOne(BN_dup(key.q.get()));
    BN_sub_word(pMinusOne.get(), 1);
    BN_sub_word(qMinusOne.get(), 1);
    BignumPtr gcd(BN_new());
    BignumPtr lambda(BN_new());
    BignumPtr rest(BN_new());
    BN_gcd(gcd.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
    BN_mul(lambda.get(), pMinusOne.get(), qMinusOne.get(), ctx.get());
    BN_div(lambda.get(), rest.get(), lambda.get(), gcd.get(), ctx.get());
    const BignumPtr otherD = sum(key.d.get(), lambda.get());
    ASSERT_LT(BN_cmp(otherD.get(), key.n.get()), 0);

    CrtValues values;
    ASSERT_EQ(rsaapi::recoverCrtValues(key.n.get(), key.e.get(), otherD.get(), values),
              Recovery::found);
    EXPECT_EQ(BN_cmp(values.p.get(), key.p.get()), 0);
    EXPECT_EQ(BN_cmp(values.dmp1.get(), key.dmp1.get()), 0);
    EXPECT_EQ(BN_cmp(values.dmq1.get(), key.dmq1.get()), 0);
}

TEST(PrimeRecoveryRefusal, NumbersThatAreNotATwoPrimeKeyAreNotFound)
{
    const PkeyPtr pem = readPem("key_1024_a.pem");
    ASSERT_TRUE(pem);
    const FullKey key(pem.get());
    const BignumPtr two = number(2);
    const BignumPtr wrongD = sum(key.d.get(), two.get());
    const BignumPtr wrongE = sum(key.e.get(), two.get());
    const BignumPtr evenD = sum(key.d.get(), BN_value_one());
    const BignumPtr evenN = sum(key.n.get(), BN_value_one());
    const BignumPtr one = number(1);
    const BignumPtr three = number(3);
    const struct {
        const char* why;
        const BIGNUM* n;
        const BIGNUM* e;
        const BIGNUM* d;
    } cases[] = {
        {"wrong d", key.n.get(), key.e.get(), wrongD.get()},
        {"wrong e", key.n.get(), wrongE.get(), key.d.get()},
        {"e = 3 with the d of e = 65537", key.n.get(), three.get(), key.d.get()},
        {"e * d - 1 odd", key.n.get(), key.e.get(), evenD.get()},
        {"even n", evenN.get(), key.e.get(), key.d.get()},
        {"e = 1", key.n.get(), one.get(), key.d.get()},
        {"d = 1", key.n.get(), key.e.get(), one.get()},
        {"d = n", key.n.get(), key.e.get(), key.n.get()},
        {"e = n", key.n.get(), key.n.get(), key.d.get()},
    };
    for (const auto& c : cases) {
        CrtValues values;
        EXPECT_EQ(rsaapi::recoverCrtValues(c.n, c.e, c.d, values), Recovery::notFound) << c.why;
        EXPECT_FALSE(values.p) << c.why;
    }
}

// A prime modulus with d the inverse of e modulo n - 1 is a working key of one prime: there are
// no two primes to recover.
TEST(PrimeRecoveryRefusal, PrimeModulusIsNotFound)
{
    BignumContextPtr ctx(BN_CTX_new());
    BignumPtr n(BN_new());
    ASSERT_EQ(BN_generate_prime_ex(n.get(), 256, 0, nullptr, nullptr, nullptr), 1);
    BignumPtr nMinusOne(BN_dup(n.get()));
    BN_sub_word(nMinusOne.get(), 1);
    const BignumPtr e = number(65537);
    BignumPtr d(BN_mod_inverse(nullptr, e.get(), nMinusOne.get(), ctx.get()));
    ASSERT_TRUE(d);
    CrtValues values;
    EXPECT_EQ(rsaapi::recoverCrtValues(n.get(), e.get(), d.get(), values), Recovery::notFound);
}

// With three primes, the recovery splits n into a prime and a product of two, for which CRT
// with d mod (f - 1) would not give what d gives.
TEST(PrimeRecoveryRefusal, ThreePrimeKeyIsNotFound)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
    ASSERT_TRUE(ctx);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 3), 1);
    EVP_PKEY* made = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &made), 1);
    const PkeyPtr key(made, &EVP_PKEY_free);
    const BignumPtr n = param(key.get(), OSSL_PKEY_PARAM_RSA_N);
    const BignumPtr e = param(key.get(), OSSL_PKEY_PARAM_RSA_E);
    const BignumPtr d = param(key.get(), OSSL_PKEY_PARAM_RSA_D);
    const BignumPtr third = param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3);
    ASSERT_TRUE(third) << "the key has three primes";
    for (int attempt = 0; attempt < 5; ++attempt) {
        CrtValues values;
        EXPECT_EQ(rsaapi::recoverCrtValues(n.get(), e.get(), d.get(), values), Recovery::notFound);
    }
}

}  // namespace
