// Recovery of an RSA private key's CRT form from n, e and d alone. Stateless; any number of
// threads may call it at once.
#ifndef RSAAPI_CIPHER_PRIME_RECOVERY_H
#define RSAAPI_CIPHER_PRIME_RECOVERY_H

#include <openssl/bn.h>

#include "cipher/bignum_holders.h"

namespace rsaapi {

// A private key's CRT values: the primes p > q, d mod (p - 1), d mod (q - 1) and q^-1 mod p.
struct CrtValues {
    BignumPtr p;
    BignumPtr q;
    BignumPtr dmp1;
    BignumPtr dmq1;
    BignumPtr iqmp;
};

enum class Recovery {
    found,     // `values` holds the CRT values of (n, e, d)
    notFound,  // (n, e, d) is not a two-prime key whose primes could be recovered
    failed,    // the crypto library could not allocate (or draw random numbers); try again later
};

// Recovers the two primes of n from e and d by the probabilistic method of NIST SP 800-56B
// (Rev. 2, Appendix C.2), checks that p * q == n, p != q, and that e * d is 1 modulo both p - 1 and
// q - 1, and computes the CRT values from d. Expects 1 < e < n and 1 < d < n with n odd; any other
// (n, e, d) is notFound. Pushes nothing on the crypto library's error queue of its own.
Recovery recoverCrtValues(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d, CrtValues& values);

}  // namespace rsaapi

#endif  // RSAAPI_CIPHER_PRIME_RECOVERY_H
