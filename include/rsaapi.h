// rsaapi: RSA encryption of passwords (PKCS #1 v1.5, cut into blocks, ciphertext as lowercase
// hexadecimal text). The one header callers include.
#ifndef RSAAPI_H
#define RSAAPI_H

#if !defined(__cplusplus) || (__cplusplus < 201103L && !defined(_MSVC_LANG))
#error "rsaapi.h needs C++11 or later"
#endif

#include <cstddef>
#include <cstring>
#include <string>

#if defined(_WIN32)
#if defined(RSAAPI_STATIC)
#define RSAAPI_EXPORT
#elif defined(RSAAPI_BUILDING)
#define RSAAPI_EXPORT __declspec(dllexport)
#else
#define RSAAPI_EXPORT __declspec(dllimport)
#endif
#else
#define RSAAPI_EXPORT __attribute__((visibility("default")))
#endif

// The one failure result of the entry points; success is 0. The cause is only in the log.
constexpr int ERR_RSA_FAILED = 0x42000050;

// An RSA key as three non-negative integers in hexadecimal text (digits 0-9, a-f, A-F, most
// significant first, no prefix). The library only reads it, during a call.
struct RsaKey {
    std::string modulus;
    std::string publicExponent;
    std::string privateExponent;
};

// The callers' holder of a password's (or a ciphertext's) bytes; zero bytes may occur inside, the
// length says where they end. The library calls getData and getLength on an input and setData on
// an output. This default implementation owns a copy of the bytes, keeps a NUL after them (so a
// ciphertext text reads as a C string) and wipes its storage before releasing it. Derive from it
// to hold the bytes elsewhere. Not thread-safe: one holder belongs to one thread at a time.
class AutoPassword {
public:
    AutoPassword() = default;
    AutoPassword(const char* data, long length) { setData(data, length); }
    explicit AutoPassword(const std::string& bytes)
        : AutoPassword(bytes.data(), static_cast<long>(bytes.size()))
    {
    }
    // Copies go through the accessors, so a derived holder that keeps its bytes elsewhere copies
    // what it holds.
    AutoPassword(const AutoPassword& other) { setData(other.getData(), other.getLength()); }
    AutoPassword& operator=(const AutoPassword& other)
    {
        if (this != &other) {
            setData(other.getData(), other.getLength());
        }
        return *this;
    }

    virtual ~AutoPassword() { release(); }

    // The bytes, or null when the holder is empty.
    virtual const char* getData() const { return m_data; }
    // The number of bytes, zero or more.
    virtual long getLength() const { return m_length; }
    // Makes the content a copy of `length` bytes at `data`. A null pointer (or a negative length)
    // empties the holder; a non-null pointer with length 0 holds zero bytes but is not null.
    // Strong guarantee: if the allocation throws, the previous content stays.
    virtual void setData(const char* data, long length)
    {
        char* copy = nullptr;
        long count = 0;
        if (data != nullptr && length >= 0) {
            count = length;
            copy = new char[static_cast<std::size_t>(count) + 1];
            std::memcpy(copy, data, static_cast<std::size_t>(count));
            copy[count] = '\0';
        }
        release();
        m_data = copy;
        m_length = count;
    }

private:
    void release()
    {
        if (m_data != nullptr) {
            // A call through a volatile pointer keeps the compiler from dropping the wipe.
            static void* (*const volatile wipe)(void*, int, std::size_t) = std::memset;
            wipe(m_data, 0, static_cast<std::size_t>(m_length));
            delete[] m_data;
        }
        m_data = nullptr;
        m_length = 0;
    }

    char* m_data = nullptr;
    long m_length = 0;
};

// The library's entry points. Both may run on any number of threads at once. With a null key they
// use the process's default key, fetched from the platform's key server once and then kept.
class RSAAPI_EXPORT TRsaAlgorithm {
public:
    // Encrypts the password's bytes into lowercase hexadecimal text stored in `cipherText`.
    // Returns 0, or ERR_RSA_FAILED with `cipherText` untouched. A null input gives an empty result.
    static int encrypt(const AutoPassword& password, AutoPassword& cipherText, const RsaKey* key);
    // Decrypts ciphertext, as hexadecimal text (either case) or raw blocks, into the password's
    // exact bytes stored in `password`. Returns 0, or ERR_RSA_FAILED with `password` untouched.
    static int decrypt(const AutoPassword& cipherText, AutoPassword& password, const RsaKey* key);

    // The class has no data: assignment copies nothing.
    TRsaAlgorithm& operator=(const TRsaAlgorithm& other);
};

#endif  // RSAAPI_H
