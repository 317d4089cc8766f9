// The fixed key of the decryption fuzzer: the 512-bit test key tests/data/key_512.pem.
#ifndef RSAAPI_FUZZ_FUZZ_KEY_H
#define RSAAPI_FUZZ_FUZZ_KEY_H

#include "rsaapi.h"

inline const RsaKey& fuzzKey()
{
    static const RsaKey key{"bb9b3b02aacc0fd7fe7be03d1508f9172b86f601655c33f71c3804c701f7111c7c015f"
                            "a4121d04ece5a7db1584729c1a9792f53410c3e98c4d1318b250bdbf71",
                            "10001",
                            "68e89d4f188394388cae68eebf5c8d2e4fc0e0c05716005927068c655ccbf45cab8c2d"
                            "c5f25e751f286036f5e0c469cdfe535fcd39e7afd580356229776a2a21"};
    return key;
}

#endif  // RSAAPI_FUZZ_FUZZ_KEY_H
