#include "pem_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"
#include "file_io.h"
#include "terminal.h"

namespace rsapw {
namespace {

// No PEM key comes near this; it keeps a wrong file (a disk image) out of memory.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BignumClearFree {
    void operator()(BIGNUM* number) const { BN_clear_free(number); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using BignumPtr = std::unique_ptr<BIGNUM, BignumClearFree>;

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The passphrase of one key file, asked on the terminal at most once however often the crypto
// library's decoders call for it, and wiped with this object.
struct PassphraseRequest {
    std::string path;
    bool asked = false;
    SecretBytes passphrase;
    std::string failure;  // why no passphrase could be had, when one was needed
};

// pem_password_cb: never throws into the crypto library; failures are kept in the request.
extern "C" int passphraseCallback(char* buffer, int size, int /*rwflag*/, void* userData)
{
    auto* request = static_cast<PassphraseRequest*>(userData);
    if (!request->failure.empty()) {
        return -1;
    }
    try {
        if (!request->asked) {
            Terminal terminal;
            SecretBytes line;
            if (!terminal.readSecretLine("Passphrase for key file " + quoted(request->path) +
                                             ": ",
                                         line)) {
                request->failure = "no passphrase entered for key file " + quoted(request->path);
                return -1;
            }
            request->passphrase.swap(line);
            request->asked = true;
        }
        if (size < 0 || request->passphrase.size() > static_cast<std::size_t>(size)) {
            request->failure = "the passphrase is longer than the crypto library takes";
            return -1;
        }
        std::memcpy(buffer, request->passphrase.data(), request->passphrase.size());
        return static_cast<int>(request->passphrase.size());
    } catch (const Failure& failure) {
        request->failure = std::string("key file ") + quoted(request->path) +
                           " needs its passphrase, but " + failure.what();
    } catch (...) {
        request->failure = "cannot ask the passphrase";
    }
    return -1;
}

// The file's bytes, read through the descriptor whose mode was checked.
SecretBytes readKeyFile(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        throw Failure("cannot open key file " + quoted(path) + ": " + errorText(errno));
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw Failure("cannot read key file " + quoted(path) + ": " + errorText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure("key file " + quoted(path) + " is not a regular file");
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "warning: key file %s may be read or changed by group or others "
                     "(mode %04o); chmod 600 it\n",
                     quoted(path).c_str(), static_cast<unsigned>(status.st_mode & 07777));
    }
    return readAll(file.get(), kMaxKeyFileBytes, "key file " + quoted(path));
}

// One of the key's numbers as lowercase hexadecimal text.
std::string numberText(const EVP_PKEY* pkey, const char* name, const std::string& path)
{
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
        throw Failure("key file " + quoted(path) + " holds an incomplete RSA key");
    }
    const BignumPtr number(raw);
    char* text = BN_bn2hex(number.get());
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    const std::size_t length = std::strlen(text);
    std::string result;
    try {
        result.assign(text, length);
    } catch (...) {
        OPENSSL_clear_free(text, length);
        throw;
    }
    OPENSSL_clear_free(text, length);
    for (char& c : result) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

SecretKey readPemKey(const std::string& path, KeyParts parts)
{
    const SecretBytes bytes = readKeyFile(path);
    if (bytes.empty()) {
        throw Failure("key file " + quoted(path) + " is empty");
    }
    BioPtr memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!memory) {
        throw std::bad_alloc();
    }
    PassphraseRequest request;
    request.path = path;
    PkeyPtr pkey(PEM_read_bio_PrivateKey(memory.get(), nullptr, passphraseCallback, &request));
    ERR_clear_error();
    if (!pkey) {
        if (!request.failure.empty()) {
            throw Failure(request.failure);
        }
        if (request.asked) {
            throw Failure("wrong passphrase for key file " + quoted(path));
        }
        throw Failure("key file " + quoted(path) + " holds no PEM private key");
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
        throw Failure("key file " + quoted(path) + " holds a private key that is not RSA");
    }

    SecretKey key;
    key.modulus = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_N, path);
    key.publicExponent = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_E, path);
    if (parts == KeyParts::All) {
        key.privateExponent = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_D, path);
    }
    return key;
}

void writeNewPemKey(const std::string& path, int bits)
{
    const std::string exists = quoted(path) + " already exists; keygen never replaces a file";
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) {
        throw Failure(exists);  // before the work of making a key
    }

    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) {
        throw std::bad_alloc();
    }
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &raw) != 1) {
        ERR_clear_error();
        throw Failure("the crypto library cannot make a " + std::to_string(bits) +
                      "-bit RSA key");
    }
    const PkeyPtr pkey(raw);

    // The PEM text is secret: the secure-memory BIO wipes its buffer when freed.
    BioPtr pem(BIO_new(BIO_s_secmem()));
    if (!pem || PEM_write_bio_PrivateKey(pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
        ERR_clear_error();
        throw Failure("the crypto library cannot write the key as PEM");
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(pem.get(), &text);

    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         S_IRUSR | S_IWUSR));
    if (!file.valid()) {
        if (errno == EEXIST) {
            throw Failure(exists);
        }
        throw Failure("cannot create " + quoted(path) + ": " + errorText(errno));
    }
    // The file is ours from here on: a failure removes it rather than leave half a key.
    try {
        // The umask may have taken bits away; the mode is exactly 0600 either way.
        if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
            throw Failure("cannot set the mode of " + quoted(path) + ": " + errorText(errno));
        }
        writeAll(file.get(), text, static_cast<std::size_t>(length), quoted(path));
        if (::fsync(file.get()) != 0 || !file.reset()) {
            throw Failure("cannot write " + quoted(path) + ": " + errorText(errno));
        }
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
}

}  // namespace rsapw
