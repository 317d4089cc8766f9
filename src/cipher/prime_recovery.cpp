#include "cipher/prime_recovery.h"

#include <utility>

namespace rsaapi {
namespace {

// Random bases tried before giving up, as the method prescribes. With a two-prime key each one
// reveals the primes with a probability of at least 1/2.
constexpr int kAttempts = 100;

// Ends the context's frame of temporaries on every way out.
class ContextFrame {
public:
    explicit ContextFrame(BN_CTX* context) : m_context(context) { BN_CTX_start(m_context); }
    ~ContextFrame() { BN_CTX_end(m_context); }
    ContextFrame(const ContextFrame&) = delete;
    ContextFrame& operator=(const ContextFrame&) = delete;

private:
    BN_CTX* m_context;
};

// A number owned by the caller, or null when the crypto library could not allocate one.
BignumPtr newNumber()
{
    return BignumPtr(BN_new());
}

enum class Search { found, notFound, failed };

// Looks for a square root y of 1 modulo n other than 1 and n - 1, for which gcd(y - 1, n) is a
// proper factor of n. With k = e * d - 1 = 2^t * r, r odd, and e and d belonging together, the
// powers g^r, g^2r, ..., g^k of a random g end in 1; the one before the first 1 is such a root
// unless it is n - 1. `root` receives y - 1.
Search findRootOfOne(const BIGNUM* n, const BIGNUM* k, BIGNUM* root, BN_CTX* ctx)
{
    const ContextFrame frame(ctx);
    BIGNUM* r = BN_CTX_get(ctx);
    BIGNUM* nMinusOne = BN_CTX_get(ctx);
    BIGNUM* range = BN_CTX_get(ctx);
    BIGNUM* g = BN_CTX_get(ctx);
    BIGNUM* y = BN_CTX_get(ctx);
    BIGNUM* x = BN_CTX_get(ctx);
    if (x == nullptr) {
        return Search::failed;
    }
    int t = 0;
    while (!BN_is_bit_set(k, t)) {
        ++t;
    }
    // g is drawn from [2, n - 2].
    if (!BN_rshift(r, k, t) || !BN_copy(nMinusOne, n) || !BN_sub_word(nMinusOne, 1) ||
        !BN_copy(range, n) || !BN_sub_word(range, 3)) {
        return Search::failed;
    }
    if (BN_is_zero(range)) {
        return Search::notFound;
    }
    BN_set_flags(r, BN_FLG_CONSTTIME);
    MontgomeryPtr montgomery(BN_MONT_CTX_new());
    if (!montgomery || !BN_MONT_CTX_set(montgomery.get(), n, ctx)) {
        return Search::failed;
    }

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (!BN_priv_rand_range(g, range) || !BN_add_word(g, 2) ||
            !BN_mod_exp_mont_consttime(y, g, r, n, ctx, montgomery.get())) {
            return Search::failed;
        }
        if (BN_is_one(y) || BN_cmp(y, nMinusOne) == 0) {
            continue;
        }
        for (int i = 1; i <= t; ++i) {
            if (!BN_mod_sqr(x, y, n, ctx)) {
                return Search::failed;
            }
            if (BN_is_one(x)) {
                return BN_copy(root, y) != nullptr && BN_sub_word(root, 1) ? Search::found
                                                                           : Search::failed;
            }
            if (BN_cmp(x, nMinusOne) == 0 && i < t) {
                break;  // g^(2^i * r) = -1: no root from this g
            }
            if (i == t) {
                // g^k is not 1: e * d - 1 is no multiple of g's order, so e and d do not belong
                // together (or g shares a prime with n, which is too unlikely to matter).
                return Search::notFound;
            }
            std::swap(x, y);
        }
    }
    return Search::notFound;
}

}  // namespace

Recovery recoverCrtValues(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, CrtValues& values)
{
    if (!BN_is_odd(n) || BN_cmp(e, BN_value_one()) <= 0 || BN_cmp(e, n) >= 0 ||
        BN_cmp(d, BN_value_one()) <= 0 || BN_cmp(d, n) >= 0) {
        return Recovery::notFound;
    }
    BignumContextPtr context(BN_CTX_new());
    if (!context) {
        return Recovery::failed;
    }
    BN_CTX* ctx = context.get();
    const ContextFrame frame(ctx);
    BIGNUM* k = BN_CTX_get(ctx);
    BIGNUM* root = BN_CTX_get(ctx);
    BIGNUM* remainder = BN_CTX_get(ctx);
    BIGNUM* check = BN_CTX_get(ctx);
    BIGNUM* pMinusOne = BN_CTX_get(ctx);
    BIGNUM* qMinusOne = BN_CTX_get(ctx);
    if (qMinusOne == nullptr) {
        return Recovery::failed;
    }
    if (!BN_mul(k, e, d, ctx) || !BN_sub_word(k, 1)) {
        return Recovery::failed;
    }
    if (BN_is_odd(k)) {
        return Recovery::notFound;  // e * d - 1 is even for every key: e and d are both odd
    }
    switch (findRootOfOne(n, k, root, ctx)) {
    case Search::found:
        break;
    case Search::notFound:
        return Recovery::notFound;
    case Search::failed:
        return Recovery::failed;
    }

    BignumPtr p = newNumber();
    BignumPtr q = newNumber();
    if (!p || !q || !BN_gcd(p.get(), root, n, ctx) ||
        !BN_div(q.get(), remainder, n, p.get(), ctx) || !BN_mul(check, p.get(), q.get(), ctx)) {
        return Recovery::failed;
    }
    if (!BN_is_zero(remainder) || BN_cmp(check, n) != 0 || BN_is_one(p.get()) ||
        BN_is_one(q.get()) || BN_cmp(p.get(), q.get()) == 0) {
        return Recovery::notFound;
    }
    if (BN_cmp(p.get(), q.get()) < 0) {
        std::swap(p, q);
    }
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);

    // The primes must be coprime for the coefficient, and e * d must be 1 modulo p - 1 and q - 1,
    // or CRT would not give what d alone gives.
    if (!BN_gcd(check, p.get(), q.get(), ctx)) {
        return Recovery::failed;
    }
    if (!BN_is_one(check)) {
        return Recovery::notFound;
    }
    if (!BN_copy(pMinusOne, p.get()) || !BN_sub_word(pMinusOne, 1) ||
        !BN_copy(qMinusOne, q.get()) || !BN_sub_word(qMinusOne, 1)) {
        return Recovery::failed;
    }
    for (const BIGNUM* modulus : {pMinusOne, qMinusOne}) {
        if (!BN_mod_mul(check, e, d, modulus, ctx)) {
            return Recovery::failed;
        }
        if (!BN_is_one(check)) {
            return Recovery::notFound;
        }
    }

    BignumPtr dmp1 = newNumber();
    BignumPtr dmq1 = newNumber();
    if (!dmp1 || !dmq1 || !BN_mod(dmp1.get(), d, pMinusOne, ctx) ||
        !BN_mod(dmq1.get(), d, qMinusOne, ctx)) {
        return Recovery::failed;
    }
    BignumPtr iqmp(BN_mod_inverse(nullptr, q.get(), p.get(), ctx));
    if (!iqmp) {
        return Recovery::failed;  // the primes are coprime, so only an allocation can fail
    }
    values.p = std::move(p);
    values.q = std::move(q);
    values.dmp1 = std::move(dmp1);
    values.dmq1 = std::move(dmq1);
    values.iqmp = std::move(iqmp);
    return Recovery::found;
}

}  // namespace rsaapi
