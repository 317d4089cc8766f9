// The exported entry points: read the input, choose the key, run the block engine, convert and
// store the result. All RSA work and all logging happen below them.
#include "rsaapi.h"

#include <atomic>

#include "cipher/block_cipher.h"
#include "cipher/hex_buffer.h"
#include "keys/key_manager.h"

namespace {

// The key of one call: texts, and the prepared form of the default key when there is one.
struct ChosenKey {
    const RsaKey* texts;
    const rsaapi::PreparedKey* prepared;
};

// The caller's key, or else the default key. While the default key is not loaded, its texts may
// be being filled by another thread's request, so the call gets `notLoaded`, whose empty texts
// make the engine fail, and never reads them. A caller's key is never prepared: the library keeps
// nothing of it.
ChosenKey chooseKey(const RsaKey* key, const RsaKey& notLoaded)
{
    if (key != nullptr) {
        return ChosenKey{key, nullptr};
    }
    TRsaKeyManager* manager = TRsaKeyManager::instance();
    manager->initial();
    if (!manager->loaded.load(std::memory_order_acquire)) {
        return ChosenKey{&notLoaded, nullptr};
    }
    return ChosenKey{manager, manager->preparedKey()};
}

void runEncrypt(const ChosenKey& key, const char* bytes, long& length, char*& output)
{
    if (key.prepared != nullptr) {
        rsaapi::encrypt(*key.prepared, bytes, length, output);
    } else {
        rsaapi::encrypt(*key.texts, bytes, length, output);
    }
}

void runDecrypt(const ChosenKey& key, const char* bytes, long& length, char*& output)
{
    if (key.prepared != nullptr) {
        rsaapi::decrypt(*key.prepared, bytes, length, output);
    } else {
        rsaapi::decrypt(*key.texts, bytes, length, output);
    }
}

}  // namespace

int TRsaAlgorithm::encrypt(const AutoPassword& password, AutoPassword& cipherText,
                           const RsaKey* key)
{
    AutoPasswordEx local;
    local.length = password.getLength();
    const RsaKey notLoaded;
    const ChosenKey chosen = chooseKey(key, notLoaded);
    const char* bytes = password.getData();

    runEncrypt(chosen, bytes, local.length, local.data);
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
    const RsaKey notLoaded;
    const ChosenKey chosen = chooseKey(key, notLoaded);
    const char* bytes = cipherText.getData();

    runDecrypt(chosen, bytes, local.length, local.data);
    if (local.length < 0) {
        return ERR_RSA_FAILED;
    }
    password.setData(local.data, local.length);
    return 0;
}

// The algorithm holds no state, so that assigning one to itself is as harmless as any other.
TRsaAlgorithm& TRsaAlgorithm::operator=(const TRsaAlgorithm&)  // NOLINT(cert-oop54-cpp)
{
    return *this;
}
