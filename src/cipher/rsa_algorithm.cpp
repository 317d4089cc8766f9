// The exported entry points: read the input, choose the key, run the block engine, convert and
// store the result. All RSA work and all logging happen below them.
#include "rsaapi.h"

#include "cipher/block_cipher.h"
#include "cipher/hex_buffer.h"

namespace {

// Stands for the default key until one can be fetched: its empty texts make the engine fail.
const RsaKey& chooseKey(const RsaKey* key, const RsaKey& none)
{
    return key != nullptr ? *key : none;
}

}  // namespace

int TRsaAlgorithm::encrypt(const AutoPassword& password, AutoPassword& cipherText,
                           const RsaKey* key)
{
    AutoPasswordEx local;
    local.length = password.getLength();
    const RsaKey none;
    const RsaKey& chosen = chooseKey(key, none);
    const char* bytes = password.getData();

    rsaapi::encrypt(chosen, bytes, local.length, local.data);
    if (local.length < 0) {
        return ERR_RSA_FAILED;
    }
    local.toHex();
    cipherText.setData(local.data, local.length);
    return 0;
}

int TRsaAlgorithm::decrypt(const AutoPassword& cipherText, AutoPassword& password,
                           const RsaKey* key)
{
    AutoPasswordEx local;
    local.length = cipherText.getLength();
    const RsaKey none;
    const RsaKey& chosen = chooseKey(key, none);
    const char* bytes = cipherText.getData();

    rsaapi::decrypt(chosen, bytes, local.length, local.data);
    if (local.length < 0) {
        return ERR_RSA_FAILED;
    }
    password.setData(local.data, local.length);
    return 0;
}

TRsaAlgorithm& TRsaAlgorithm::operator=(const TRsaAlgorithm&)
{
    return *this;
}
