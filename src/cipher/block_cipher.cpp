// The only file that uses the crypto library's legacy RSA interface.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "cipher/block_cipher.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cipher/bignum_holders.h"
#include "cipher/hex_buffer.h"
#include "cipher/prime_recovery.h"
#include "runtime/crypto_lock_table.h"
#include "runtime/log_call.h"

namespace rsaapi {
namespace {

struct RsaDeleter {
    void operator()(RSA* rsa) const { RSA_free(rsa); }
};
using RsaPtr = std::unique_ptr<RSA, RsaDeleter>;

// A copy of a key object with all its values; null when the crypto library cannot allocate.
RsaPtr copyKey(const RSA* rsa)
{
    const BIGNUM* values[8] = {};
    RSA_get0_key(rsa, &values[0], &values[1], &values[2]);
    RSA_get0_factors(rsa, &values[3], &values[4]);
    RSA_get0_crt_params(rsa, &values[5], &values[6], &values[7]);
    BignumPtr copies[8];
    for (int i = 0; i < 8; ++i) {
        copies[i].reset(BN_dup(values[i]));
        if (!copies[i]) {
            return nullptr;
        }
    }
    RsaPtr copy(RSA_new());
    if (!copy || RSA_set0_key(copy.get(), copies[0].get(), copies[1].get(), copies[2].get()) != 1) {
        return nullptr;
    }
    (void)copies[0].release();
    (void)copies[1].release();
    (void)copies[2].release();
    if (RSA_set0_factors(copy.get(), copies[3].get(), copies[4].get()) != 1) {
        return nullptr;
    }
    (void)copies[3].release();
    (void)copies[4].release();
    if (RSA_set0_crt_params(copy.get(), copies[5].get(), copies[6].get(), copies[7].get()) != 1) {
        return nullptr;
    }
    (void)copies[5].release();
    (void)copies[6].release();
    (void)copies[7].release();
    return copy;
}

}  // namespace

// The key object of a key's texts with its CRT values set, and copies of it for the threads
// that use it: threads sharing one key object contend for the crypto library's locks in it (its
// blinding above all). Each of the first kThreadCopies threads gets a copy of its own, made on its
// first use; later threads share them. Nothing is changed by the library once made; the crypto
// library caches in each key object under its own locks. The copies live as long as the key.
class PreparedKey {
public:
    explicit PreparedKey(RsaPtr key) : m_rsa(std::move(key)) {}
    ~PreparedKey()
    {
        for (std::atomic<RSA*>& copy : m_copies) {
            RSA_free(copy.load(std::memory_order_acquire));
        }
    }
    PreparedKey(const PreparedKey&) = delete;
    PreparedKey& operator=(const PreparedKey&) = delete;

    // The calling thread's key object: its copy, or the original while no copy could be made.
    RSA* forThisThread() const
    {
        // Threads are numbered in the order of their first use of any prepared key.
        static std::atomic<unsigned> threadsNumbered{0};
        thread_local const unsigned threadNumber =
            threadsNumbered.fetch_add(1, std::memory_order_relaxed);
        std::atomic<RSA*>& slot = m_copies[threadNumber % kThreadCopies];
        RSA* copy = slot.load(std::memory_order_acquire);
        if (copy != nullptr) {
            return copy;
        }
        RsaPtr made = copyKey(m_rsa.get());
        if (!made) {
            return m_rsa.get();
        }
        if (slot.compare_exchange_strong(copy, made.get(), std::memory_order_acq_rel)) {
            return made.release();
        }
        return copy;  // another thread of this number made one first
    }

private:
    static constexpr std::size_t kThreadCopies = 64;

    const RsaPtr m_rsa;
    mutable std::array<std::atomic<RSA*>, kThreadCopies> m_copies{};
};

void PreparedKeyDeleter::operator()(const PreparedKey* key) const
{
    delete key;
}

namespace {

// PKCS #1 v1.5 padding that fails on a bad padding. Releases that answer a bad padding with a
// random message by default ("implicit rejection") name the explicit mode separately.
#if defined(RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING)
constexpr int kDecryptPadding = RSA_PKCS1_NO_IMPLICIT_REJECT_PADDING;
#else
constexpr int kDecryptPadding = RSA_PKCS1_PADDING;
#endif

// The smallest modulus that leaves room for one password byte per block.
constexpr int kMinimumModulusBytes = RSA_PKCS1_PADDING_SIZE + 1;

// The largest modulus, the crypto library's own limit for encryption. A larger one is refused
// both ways before any RSA work, which without CRT values would run for minutes before failing.
constexpr int kMaximumModulusBits = 16384;

bool isBlank(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// What reading a key's texts gave.
enum class Reading { number, notANumber, noMemory };

// Reads a key text into `number`: an empty text is zero; any other must be, in full, a
// non-negative hexadecimal number, with only whitespace around it. Makes no copy of the text.
Reading readNumber(const BignumPtr& number, const std::string& text)
{
    if (text.empty()) {
        BN_zero(number.get());
        return Reading::number;
    }
    std::size_t first = 0;
    while (first < text.size() && isBlank(text[first])) {
        ++first;
    }
    // Also refuses a sign, which the crypto library would read.
    if (first == text.size() || std::isxdigit(static_cast<unsigned char>(text[first])) == 0) {
        return Reading::notANumber;
    }
    // The crypto library reads the digits up to the first other character and counts them, or
    // gives 0 when it cannot allocate or there are more than INT_MAX / 4 of them.
    BIGNUM* target = number.get();
    const int digits = BN_hex2bn(&target, text.c_str() + first);
    if (digits <= 0) {
        std::size_t end = first;
        while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end])) != 0) {
            ++end;
        }
        return end - first > static_cast<std::size_t>(INT_MAX / 4) ? Reading::notANumber
                                                                   : Reading::noMemory;
    }
    for (std::size_t rest = first + static_cast<std::size_t>(digits); rest < text.size(); ++rest) {
        if (!isBlank(text[rest])) {
            return Reading::notANumber;
        }
    }
    return Reading::number;
}

// Builds into `rsa` a key object from the three texts, with n, e and d only.
Reading buildKey(const RsaKey& key, RsaPtr& rsa)
{
    BignumPtr modulus(BN_new());
    BignumPtr publicExponent(BN_new());
    BignumPtr privateExponent(BN_new());
    if (!modulus || !publicExponent || !privateExponent) {
        return Reading::noMemory;
    }
    for (const auto& part : {std::make_pair(&modulus, &key.modulus),
                             std::make_pair(&publicExponent, &key.publicExponent),
                             std::make_pair(&privateExponent, &key.privateExponent)}) {
        const Reading reading = readNumber(*part.first, *part.second);
        if (reading != Reading::number) {
            return reading;
        }
    }

    RsaPtr made(RSA_new());
    if (!made ||
        RSA_set0_key(made.get(), modulus.get(), publicExponent.get(), privateExponent.get()) != 1) {
        return Reading::noMemory;
    }
    // The key object owns the numbers from here on.
    (void)modulus.release();
    (void)publicExponent.release();
    (void)privateExponent.release();
    rsa = std::move(made);
    return Reading::number;
}

// One call's key object: built from a key's texts for this call alone and released with it, or
// the prepared key's object for the calling thread, borrowed. Nothing is made before open().
class CallKey {
public:
    explicit CallKey(const RsaKey& texts) : m_texts(&texts) {}
    explicit CallKey(const PreparedKey& prepared) : m_prepared(&prepared) {}
    CallKey(const CallKey&) = delete;
    CallKey& operator=(const CallKey&) = delete;

    // The key object (called once a call); null when the texts are not numbers or the crypto
    // library could not allocate.
    RSA* open()
    {
        if (m_texts != nullptr) {
            buildKey(*m_texts, m_built);
            m_rsa = m_built.get();
        } else if (m_prepared != nullptr) {
            m_rsa = m_prepared->forThisThread();
        }
        m_texts = nullptr;
        m_prepared = nullptr;
        return m_rsa;
    }
    // Releases a key object built for this call.
    void close()
    {
        m_built.reset();
        m_rsa = nullptr;
    }

private:
    const RsaKey* m_texts = nullptr;
    const PreparedKey* m_prepared = nullptr;
    RsaPtr m_built;
    RSA* m_rsa = nullptr;
};

// The key's block size k, or 0 when there is no key object or its modulus is outside the limits.
int usableBlockSize(const RSA* rsa)
{
    if (rsa == nullptr || RSA_bits(rsa) > kMaximumModulusBits) {
        return 0;
    }
    const int k = RSA_size(rsa);
    return k >= kMinimumModulusBytes ? k : 0;
}

// Whether the public exponent can encrypt: odd and at least 3. Zero loses the password, 1 leaves
// it in the clear, and an even one makes ciphertext that no private key decrypts.
bool canEncrypt(const RSA* rsa)
{
    const BIGNUM* e = RSA_get0_e(rsa);
    return BN_is_odd(e) && !BN_is_one(e);
}

// Wipes `size` bytes of a buffer and releases it; the pointer becomes null.
void discard(char*& buffer, std::size_t size)
{
    if (buffer != nullptr) {
        OPENSSL_cleanse(buffer, size);
        delete[] buffer;
        buffer = nullptr;
    }
}

// Bytes to allocate for the ciphertext of `length` password bytes: one block when the password
// fits in one, otherwise (length / b + 1) blocks. Throws std::bad_alloc when the ciphertext's
// text, two characters a byte, could not be counted in a long.
std::size_t ciphertextBufferSize(long length, long blockBytes, int k)
{
    if (length <= blockBytes) {
        return static_cast<std::size_t>(k);
    }
    const unsigned long blocks = static_cast<unsigned long>(length / blockBytes) + 1;
    if (blocks > static_cast<unsigned long>(LONG_MAX / 2) / static_cast<unsigned long>(k)) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(blocks) * static_cast<std::size_t>(k);
}

const unsigned char* asBytes(const char* p)
{
    return reinterpret_cast<const unsigned char*>(p);
}

unsigned char* asBytes(char* p)
{
    return reinterpret_cast<unsigned char*>(p);
}

// The engine's encryption with either kind of key.
void encryptBlocks(CallKey& key, const char* input, long& length, char*& output)
{
    if (input == nullptr) {
        length = 0;
        return;
    }
    if (length < 0) {
        length = -1;
        return;
    }
    TCryptoLockTable::instance();

    RSA* rsa = key.open();
    const int k = usableBlockSize(rsa);
    delete[] output;
    output = nullptr;
    if (k == 0 || !canEncrypt(rsa)) {
        length = -1;
        return;
    }
    const long blockBytes = k - RSA_PKCS1_PADDING_SIZE;

    const std::size_t size = ciphertextBufferSize(length, blockBytes, k);
    output = new char[size];
    std::memset(output, 0, size);

    const char* in = input;
    char* out = output;
    long left = length;
    do {
        const long n = std::min(left, blockBytes);
        const int result = RSA_public_encrypt(static_cast<int>(n), asBytes(in), asBytes(out), rsa,
                                              RSA_PKCS1_PADDING);
        if (result < 0) {
            RSAAPI_LOG_ERROR(static_cast<unsigned int>(result), "[RSA_public_encrypt] failed");
            key.close();
            length = -1;
            discard(output, size);
            return;
        }
        out += result;
        in += n;
        left -= n;
    } while (left > 0);

    length = static_cast<long>(out - output);
}

// The engine's decryption with either kind of key.
void decryptBlocks(CallKey& key, const char* input, long& length, char*& output)
{
    if (input == nullptr || length <= 0) {
        length = -1;
        return;
    }
    TCryptoLockTable::instance();

    // `length` keeps the buffer's size until the end, so that the holder of `output` wipes all
    // of it should an exception pass.
    const long room = length;
    const std::size_t size = static_cast<std::size_t>(room);
    delete[] output;
    output = nullptr;
    output = new char[size];
    std::memset(output, 0, size);

    RSA* rsa = key.open();
    const int k = usableBlockSize(rsa);
    if (k == 0) {
        discard(output, size);
        length = -1;
        return;
    }
    const long blockBytes = k - RSA_PKCS1_PADDING_SIZE;

    AutoPasswordEx decoded;
    const char* in = input;
    long left = room;
    if (room >= 2L * k) {
        decoded.fromHex(input, room);
        in = decoded.data;
        left = decoded.length;
    }

    // A block is decrypted in place when the crypto library's k - 11 bytes of room are left,
    // otherwise into `scratch` and copied when its result fits.
    std::vector<unsigned char> scratch;
    char* out = output;
    while (left > 0) {
        const long n = std::min(left, static_cast<long>(k));
        const long roomLeft = room - static_cast<long>(out - output);
        int result;
        if (roomLeft >= blockBytes) {
            result = RSA_private_decrypt(static_cast<int>(n), asBytes(in), asBytes(out), rsa,
                                         kDecryptPadding);
        } else {
            scratch.resize(static_cast<std::size_t>(k));
            result = RSA_private_decrypt(static_cast<int>(n), asBytes(in), scratch.data(), rsa,
                                         kDecryptPadding);
            if (result > roomLeft) {
                result = -1;
            } else if (result > 0) {
                std::memcpy(out, scratch.data(), static_cast<std::size_t>(result));
            }
            OPENSSL_cleanse(scratch.data(), scratch.size());
        }
        if (result < 0) {
            discard(output, size);
            key.close();
            RSAAPI_LOG_ERROR(static_cast<unsigned long>(left), "[RSA_private_decrypt] failed");
            length = -1;
            return;
        }
        in += n;
        left -= n;
        out += result;
    }

    length = static_cast<long>(out - output);
}

}  // namespace

void encrypt(const RsaKey& key, const char* input, long& length, char*& output)
{
    CallKey callKey(key);
    encryptBlocks(callKey, input, length, output);
}

void encrypt(const PreparedKey& key, const char* input, long& length, char*& output)
{
    CallKey callKey(key);
    encryptBlocks(callKey, input, length, output);
}

void decrypt(const RsaKey& key, const char* input, long& length, char*& output)
{
    CallKey callKey(key);
    decryptBlocks(callKey, input, length, output);
}

void decrypt(const PreparedKey& key, const char* input, long& length, char*& output)
{
    CallKey callKey(key);
    decryptBlocks(callKey, input, length, output);
}

Preparation prepareKey(const RsaKey& key, PreparedKeyPtr& prepared)
{
    RsaPtr rsa;
    switch (buildKey(key, rsa)) {
    case Reading::number:
        break;
    case Reading::notANumber:
        return Preparation::notAKey;
    case Reading::noMemory:
        return Preparation::tryAgain;
    }
    if (usableBlockSize(rsa.get()) == 0) {
        return Preparation::notAKey;
    }
    const BIGNUM* n = nullptr;
    const BIGNUM* e = nullptr;
    const BIGNUM* d = nullptr;
    RSA_get0_key(rsa.get(), &n, &e, &d);
    CrtValues crt;
    switch (recoverCrtValues(n, e, d, crt)) {
    case Recovery::found:
        break;
    case Recovery::notFound:
        return Preparation::notAKey;
    case Recovery::failed:
        return Preparation::tryAgain;
    }
    if (RSA_set0_factors(rsa.get(), crt.p.get(), crt.q.get()) != 1) {
        return Preparation::tryAgain;
    }
    (void)crt.p.release();
    (void)crt.q.release();
    if (RSA_set0_crt_params(rsa.get(), crt.dmp1.get(), crt.dmq1.get(), crt.iqmp.get()) != 1) {
        return Preparation::tryAgain;
    }
    (void)crt.dmp1.release();
    (void)crt.dmq1.release();
    (void)crt.iqmp.release();
    prepared.reset(new PreparedKey(std::move(rsa)));
    return Preparation::ready;
}

}  // namespace rsaapi
