/*
 * Reads PEM key files into hexadecimal numbers and makes new key pairs as PEM files. readPemKey
 * loads the bytes once, picks the public or the private reader by the first PEM label, and exports
 * the numbers of the resulting key; passphraseCallback serves the private reader and leaves its
 * failures in a PassphraseRequest, from which readPemKey picks its message. writeNewPemKey goes
 * the other way: it looks for existing files, generates the key, encodes both halves in memory and
 * only then creates the private file and the public one.
 */
#include "pem_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include "failure.h"
#include "file_io.h"
#include "key_fingerprint.h"
#include "openssl_holders.h"

namespace rsapw {
namespace {

using rsaapi_wire::BignumPtr;
using rsaapi_wire::BioPtr;
using rsaapi_wire::PkeyCtxPtr;
using rsaapi_wire::PkeyPtr;
using DecoderCtxPtr = std::unique_ptr<OSSL_DECODER_CTX, rsaapi_wire::DecoderCtxFree>;

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// The passphrase of one key file, had from its source at most once however often the crypto
// library's decoders call for it, and wiped with this object.
struct PassphraseRequest {
    std::string path;
    // Not owned: it points to the caller's source, which must outlive the read.
    PassphraseSource* source = nullptr;
    // Set only once the source has delivered, so that readPemKey can tell a passphrase that did
    // not work from a file that never asked for one.
    bool asked = false;
    SecretBytes passphrase;
    std::string failure;  // why no passphrase could be had, when one was needed
};

// pem_password_cb: never throws into the crypto library; failures are kept in the request.
extern "C" int passphraseCallback(char* buffer, int size, int /*rwflag*/, void* userData)
{
    auto* request = static_cast<PassphraseRequest*>(userData);
    // The first failure is final: a further call neither asks again nor overwrites the cause.
    if (!request->failure.empty()) {
        return -1;
    }
    try {
        if (!request->asked) {
            SecretBytes line = request->source->passphraseFor(request->path);
            request->passphrase.swap(line);
            request->asked = true;
        }
        // size is the room in buffer. The passphrase may fill it completely, because its length is
        // returned and no terminator is written: with room for 1024 bytes, 1024 pass and 1025
        // fail.
        if (size < 0 || request->passphrase.size() > static_cast<std::size_t>(size)) {
            request->failure = "the passphrase is longer than the crypto library takes";
            return -1;
        }
        std::memcpy(buffer, request->passphrase.data(), request->passphrase.size());
        return static_cast<int>(request->passphrase.size());
    } catch (const Failure& failure) {
        request->failure = request->source->fromTerminal()
                               ? std::string("key file ") + quoted(request->path) +
                                     " needs its passphrase, but " + failure.what()
                               : std::string(failure.what());
    } catch (...) {
        request->failure = "cannot ask the passphrase";
    }
    return -1;
}

// A key file's bytes and mode.
struct KeyFileBytes {
    SecretBytes bytes;
    unsigned mode = 0;
};

// The file's bytes, read through the descriptor whose mode was taken.
KeyFileBytes readKeyFile(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file.valid()) {
        throw Failure("cannot open key file " + quoted(path) + ": " + errorText(errno));
    }
    struct stat status {};
    // Asked of the open descriptor and not of the path, so the mode and the bytes belong to the
    // same file even if the path is replaced meanwhile.
    if (::fstat(file.get(), &status) != 0) {
        throw Failure("cannot read key file " + quoted(path) + ": " + errorText(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure("key file " + quoted(path) + " is not a regular file");
    }
    KeyFileBytes result;
    // Drops the file type and keeps the permission and set-id bits: 0100644 becomes 0644.
    result.mode = static_cast<unsigned>(status.st_mode & 07777);
    result.bytes = readAll(file.get(), kMaxKeyFileBytes, "key file " + quoted(path));
    return result;
}

// The label of the first PEM block in `bytes` ("PUBLIC KEY" of "-----BEGIN PUBLIC KEY-----"),
// or an empty text.
std::string firstPemLabel(const SecretBytes& bytes)
{
    static const std::string kBegin = "-----BEGIN ";
    static const std::string kDashes = "-----";
    // Searches the whole content, so text ahead of the first block does not hide it.
    const auto begin = std::search(bytes.begin(), bytes.end(), kBegin.begin(), kBegin.end());
    if (begin == bytes.end()) {
        return std::string();
    }
    // The opening is 11 characters long, so in "-----BEGIN RSA PUBLIC KEY-----" the label runs
    // from offset 11 to 25, the next dashes.
    const auto labelStart = begin + static_cast<std::ptrdiff_t>(kBegin.size());
    const auto labelEnd = std::search(labelStart, bytes.end(), kDashes.begin(), kDashes.end());
    // A label without closing dashes or longer than 64 characters counts as none, which sends the
    // file to the private reader.
    if (labelEnd == bytes.end() || labelEnd - labelStart > 64) {
        return std::string();
    }
    return std::string(labelStart, labelEnd);
}

// The public key of a PEM "PUBLIC KEY" or "RSA PUBLIC KEY" block, or null.
PkeyPtr decodePublicKey(const SecretBytes& bytes)
{
    // The decoder keeps the address of raw and stores the key there, so raw is declared first and
    // outlives it.
    EVP_PKEY* raw = nullptr;
    DecoderCtxPtr decoder(OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA",
                                                        EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
    if (!decoder) {
        throw std::bad_alloc();
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // OSSL_DECODER_from_data moves the pointer and the length past what it read, so it gets these
    // copies.
    std::size_t length = bytes.size();
    const int decoded = OSSL_DECODER_from_data(decoder.get(), &data, &length);
    PkeyPtr pkey(raw);
    if (decoded != 1) {
        pkey.reset();
    }
    return pkey;
}

// One of the key's numbers as lowercase hexadecimal text.
std::string numberText(const EVP_PKEY* pkey, const char* name, const std::string& path)
{
    BIGNUM* raw = nullptr;
    // With raw null the library allocates the number, and the holder below takes it over. A number
    // the key lacks makes the call fail.
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
        throw Failure("key file " + quoted(path) + " holds an incomplete RSA key");
    }
    const BignumPtr number(raw);
    char* text = BN_bn2hex(number.get());
    if (text == nullptr) {
        throw std::bad_alloc();
    }
    // Taken while the text is intact, as clearing needs its size. The text may be the private
    // exponent, so it is cleared both when the copy succeeds and when it throws.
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
        // BN_bn2hex writes uppercase digits in whole bytes, so 65537 comes out as "010001",
        // leading zero included.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return result;
}

// Creates the new file `path` with exactly `mode` and writes `size` bytes into it; a link or
// file already there is never replaced, and a failure removes what was created.
void writeNewFile(const std::string& path, const char* data, std::size_t size, mode_t mode,
                  const std::string& exists)
{
    // O_EXCL makes the check for an existing file and the creation one step, so a file that
    // appeared after an earlier check is still refused. Passing the mode here means the file never
    // starts out with wider permissions.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file.valid()) {
        if (errno == EEXIST) {
            throw Failure(exists);
        }
        throw Failure("cannot create " + quoted(path) + ": " + errorText(errno));
    }
    // The file is ours from here on: a failure removes it rather than leave half a key.
    try {
        // The umask may have taken bits away; the mode is exactly `mode` either way.
        if (::fchmod(file.get(), mode) != 0) {
            throw Failure("cannot set the mode of " + quoted(path) + ": " + errorText(errno));
        }
        writeAll(file.get(), data, size, quoted(path));
        // fsync reports write errors that the system had put off. The descriptor is closed
        // explicitly because the destructor would ignore an error from close.
        if (::fsync(file.get()) != 0 || !file.reset()) {
            throw Failure("cannot write " + quoted(path) + ": " + errorText(errno));
        }
    } catch (...) {
        ::unlink(path.c_str());
        // The message was built before unlink ran, so an errno set by unlink cannot reach it.
        throw;
    }
}

}  // namespace

// Only the first PEM label decides: a file that opens with a public block is treated as public
// even if a private one follows, and a file with any other label, or none, is tried as a private
// key.
KeyFile readPemKey(const std::string& path, KeyParts parts, PassphraseSource& passin)
{
    const KeyFileBytes file = readKeyFile(path);
    const SecretBytes& bytes = file.bytes;
    if (bytes.empty()) {
        throw Failure("key file " + quoted(path) + " is empty");
    }
    const std::string label = firstPemLabel(bytes);
    const bool publicFile = label == "PUBLIC KEY" || label == "RSA PUBLIC KEY";
    PkeyPtr pkey;
    if (publicFile) {
        pkey = decodePublicKey(bytes);
        ERR_clear_error();
        if (!pkey) {
            throw Failure("key file " + quoted(path) + " holds no RSA public key that can be read");
        }
    } else {
        // The BIO reads from bytes without copying, so bytes must outlive it. The cast relies on
        // kMaxKeyFileBytes fitting an int.
        BioPtr memory(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (!memory) {
            throw std::bad_alloc();
        }
        PassphraseRequest request;
        request.path = path;
        request.source = &passin;
        pkey.reset(PEM_read_bio_PrivateKey(memory.get(), nullptr, passphraseCallback, &request));
        ERR_clear_error();
        if (!pkey) {
            // Tested before asked, because a passphrase that was delivered but is too long sets
            // both, and its own message is the exact cause.
            if (!request.failure.empty()) {
                throw Failure(request.failure);
            }
            if (request.asked) {
                throw Failure("wrong passphrase for key file " + quoted(path));
            }
            throw Failure("key file " + quoted(path) + " holds no PEM private or public key");
        }
        // The mask keeps the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. The
        // key is used all the same, and public files skip this because others may read them.
        if ((file.mode & 077) != 0) {
            (void)std::fprintf(stderr,
                               "warning: key file %s may be read or changed by group or others "
                               "(mode %04o); chmod 600 it\n",
                               quoted(path).c_str(), file.mode);
        }
    }
    // The public decoder is limited to RSA, but the private reader accepts other types, such as
    // elliptic curve keys, which must stop here before RSA numbers are asked for.
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA) {
        throw Failure("key file " + quoted(path) + " holds a key that is not RSA");
    }

    KeyFile result;
    result.hasPrivate = !publicFile;
    result.bits = EVP_PKEY_get_bits(pkey.get());
    result.fingerprint = tools_common::keyFingerprint(pkey.get());
    result.key.modulus = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_N, path);
    result.key.publicExponent = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_E, path);
    // Otherwise the private exponent is never turned into text. hasPrivate stays true even then,
    // so it tells what the file holds and not what result.key contains.
    if (parts == KeyParts::All && result.hasPrivate) {
        result.key.privateExponent = numberText(pkey.get(), OSSL_PKEY_PARAM_RSA_D, path);
    }
    return result;
}

// A null passphrase writes the private key unencrypted. bits is not checked here; a size the
// crypto library refuses ends in a Failure before any file is created.
NewKeyFiles writeNewPemKey(const std::string& path, int bits, const SecretBytes* passphrase)
{
    NewKeyFiles made;
    made.publicPath = path + ".pub";
    // Shared by the early check and by writeNewFile, so both refusals read the same.
    const auto exists = [](const std::string& file) {
        return quoted(file) + " already exists; keygen never replaces a file";
    };
    // Before the work of making a key.
    for (const std::string* file : {&path, static_cast<const std::string*>(&made.publicPath)}) {
        struct stat status {};
        // lstat also finds a symbolic link whose target is missing, which stat would report as
        // absent. Its errors are passed over, since creating the file later reports what matters.
        if (::lstat(file->c_str(), &status) == 0) {
            throw Failure(exists(*file));
        }
    }

    PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    BignumPtr exponent(BN_new());
    if (!context || !exponent || BN_set_word(exponent.get(), kPublicExponent) != 1) {
        throw std::bad_alloc();
    }
    EVP_PKEY* raw = nullptr;
    // The chain keeps the order the library needs: initialise, set the parameters, generate. The
    // set1 call copies the exponent, so its holder still frees it.
    if (EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &raw) != 1) {
        ERR_clear_error();
        throw Failure("the crypto library cannot make a " + std::to_string(bits) + "-bit RSA key");
    }
    const PkeyPtr pkey(raw);
    made.fingerprint = tools_common::keyFingerprint(pkey.get());

    // The PEM text is secret: the secure-memory BIO wipes its buffer when freed.
    BioPtr pem(BIO_new(BIO_s_secmem()));
    // Ordinary memory is enough here, as the public half is no secret.
    BioPtr publicPem(BIO_new(BIO_s_mem()));
    // PKCS #8 either way; with a passphrase, PBES2 with AES-256-CBC (and the crypto library's
    // default key derivation, PBKDF2 with HMAC-SHA-256).
    const bool written =
        pem && (passphrase == nullptr
                    ? PEM_write_bio_PrivateKey(pem.get(), pkey.get(), nullptr, nullptr, 0, nullptr,
                                               nullptr) == 1
                    : passphrase->size() <= static_cast<std::size_t>(INT_MAX) &&
                          PEM_write_bio_PKCS8PrivateKey(pem.get(), pkey.get(), EVP_aes_256_cbc(),
                                                        const_cast<char*>(passphrase->data()),
                                                        static_cast<int>(passphrase->size()),
                                                        nullptr, nullptr) == 1);
    // An empty fingerprint also stops here, while there is still no file to remove.
    if (!written || !publicPem || made.fingerprint.empty() ||
        PEM_write_bio_PUBKEY(publicPem.get(), pkey.get()) != 1) {
        ERR_clear_error();
        throw Failure("the crypto library cannot write the key as PEM");
    }
    char* text = nullptr;
    // Both calls give pointers into the BIOs' own buffers, so pem and publicPem must live until
    // the files are written. The texts have no terminator, hence the lengths.
    const long length = BIO_get_mem_data(pem.get(), &text);
    char* publicText = nullptr;
    const long publicLength = BIO_get_mem_data(publicPem.get(), &publicText);

    // Kept outside the try block: if path has appeared since the check, this throws, and the
    // handler below would otherwise remove a file that was not created here.
    writeNewFile(path, text, static_cast<std::size_t>(length), S_IRUSR | S_IWUSR, exists(path));
    try {
        // The public file gets mode 0644, readable by all, against 0600 for the private one.
        writeNewFile(made.publicPath, publicText, static_cast<std::size_t>(publicLength),
                     S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH, exists(made.publicPath));
    } catch (...) {
        // Both files or neither.
        ::unlink(path.c_str());
        throw;
    }
    return made;
}

}  // namespace rsapw
