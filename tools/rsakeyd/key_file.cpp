/*
 * Turns a PEM private key file into checked RSA numbers in hexadecimal, or into a problem with a
 * one-line reason. readText vets and reads the file, readPrivateKeyFile parses it into a key of
 * whatever type it holds, and loadKeyFile adds the RSA checks and extracts the numbers. Each stage
 * stops at its first problem and passes it up unchanged. Where parsing or checking fails, a short
 * secure heap is considered before the file is blamed.
 */
#include "key_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "access_list.h"
#include "bounded_file.h"
#include "key_fingerprint.h"
#include "key_memory.h"
#include "keyd_limits.h"
#include "message_text.h"
#include "openssl_holders.h"
#include "tls_error_queue.h"

namespace rsakeyd {
namespace {

using rsaapi_wire::BignumClearFree;
using rsaapi_wire::BioFree;
using rsaapi_wire::ErrorQueueClear;
using rsaapi_wire::PkeyCtxFree;

// The mask drops the file type bits, so a regular file's 0100644 is shown as "0644".
std::string octal(unsigned mode)
{
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

// The refusal when a key that failed to load may have failed for want of room in the secure
// heap: said so when the heap has none for a key of the file's size.
bool heapRefusal(const std::string& path, const std::string& what, std::size_t fileBytes,
                 KeyFileProblem& problem, std::string& reason)
{
    // When the heap has room, `problem` and `reason` are left untouched, for the caller to fill in
    // with its own finding.
    if (!keyHeapExhausted(fileBytes)) {
        return false;
    }
    problem = KeyFileProblem::heapExhausted;
    reason = "cannot read the " + what + " " + quoted(path) + ": " + kKeyHeapExhausted +
             " (the TLS handshakes under way hold it); the file is read again at the next "
             "reload";
    return true;
}

KeyFileResult refuse(KeyFileProblem problem, std::string reason)
{
    KeyFileResult result;
    result.problem = problem;
    result.reason = std::move(reason);
    return result;
}

// Asked for a passphrase: notes it and gives none, so an encrypted key is refused.
int noPassphrase(char*, int, int, void* asked)
{
    *static_cast<bool*>(asked) = true;
    // A negative length makes OpenSSL give up on the key. Having a callback at all also matters:
    // without one, OpenSSL's default would prompt on the terminal and could hold up the server.
    return -1;
}

// The number as lowercase hexadecimal text; OpenSSL's copy is wiped before it is freed.
bool hexOf(const BIGNUM* number, SecretBytes& out)
{
    // OpenSSL writes whole bytes in uppercase, so an exponent of 65537 arrives as "010001",
    // leading zero included.
    char* text = BN_bn2hex(number);
    if (text == nullptr) {
        return false;
    }
    const std::size_t length = std::strlen(text);
    out = SecretBytes(text, length);
    OPENSSL_clear_free(text, length);
    // Lowercased in place, so that no further copy of a secret number is made.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out.data()[i];
        if (c >= 'A' && c <= 'F') {
            out.data()[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
    return true;
}

bool numberOf(const EVP_PKEY* pkey, const char* name, SecretBytes& out)
{
    // The null pointer asks OpenSSL to allocate the number, which then belongs to this function;
    // the holder below frees it on every path.
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &raw) != 1) {
        return false;
    }
    const std::unique_ptr<BIGNUM, BignumClearFree> number(raw);
    return hexOf(number.get(), out);
}

// Reads the whole file after checking what it is and who may touch it.
KeyFileResult readText(const std::string& path, const std::string& what, SecretBytes& text)
{
    const std::string shownPath = quoted(path);
    BoundedFile file(what);
    BoundedFile::Problem problem = file.open(path);
    if (problem == BoundedFile::Problem::none) {
        // The checks look at the file that was opened, so it cannot be swapped in between.
        const struct stat& status = file.status();
        // A credential that the service manager granted to the server's user through an
        // access list shows its mask as group read; that list, not the mode, says who may read.
        const bool credential = (status.st_mode & 077) == 040 &&
                                accessListGrantsReadToOnly(file.descriptor(), ::geteuid());
        // The exception covers group read alone: mode 0440 with a matching access list passes,
        // while 0444 is refused with or without one, as its low bits are 044 and not 040.
        if ((status.st_mode & 077) != 0 && !credential) {
            return refuse(KeyFileProblem::tooOpen,
                          "permissions " + octal(status.st_mode) + " for the " + what + " " +
                              shownPath +
                              " are too open: group and others must have no access "
                              "(chmod 600 " +
                              shownPath + ")");
        }
        // The effective uid is the one the system checks file access against. Root is accepted as
        // owner too, since it can replace the file anyway.
        const uid_t self = ::geteuid();
        if (status.st_uid != self && status.st_uid != 0) {
            return refuse(KeyFileProblem::wrongOwner,
                          "the " + what + " " + shownPath + " belongs to uid " +
                              std::to_string(status.st_uid) +
                              ": it must belong to the server's user (uid " + std::to_string(self) +
                              ") or root");
        }
        // Read only after both checks, so the contents of a file refused for its mode or owner are
        // not brought into memory.
        problem = file.read(kMaxKeyFileBytes, text);
    }
    // `problem` holds the outcome of the open if that failed, otherwise of the read, so one switch
    // serves both.
    switch (problem) {
    case BoundedFile::Problem::none:
        return KeyFileResult();
    case BoundedFile::Problem::tooLarge:
        return refuse(KeyFileProblem::tooLarge, file.reason() + ": it is not a key file");
    case BoundedFile::Problem::unreadable:
        break;
    }
    return refuse(KeyFileProblem::unreadable, file.reason());
}

}  // namespace

const char* problemMeaning(KeyFileProblem problem)
{
    switch (problem) {
    case KeyFileProblem::none:
        return "no problem";
    case KeyFileProblem::unreadable:
        return "unreadable";
    case KeyFileProblem::tooOpen:
        return "too open";
    case KeyFileProblem::wrongOwner:
        return "wrong owner";
    case KeyFileProblem::tooLarge:
        return "too large";
    case KeyFileProblem::notPrivateKey:
        return "no private key";
    case KeyFileProblem::encrypted:
        return "encrypted";
    case KeyFileProblem::notRsa:
        return "not RSA";
    case KeyFileProblem::tooSmall:
        return "too small";
    case KeyFileProblem::inconsistent:
        return "not a valid key";
    case KeyFileProblem::heapExhausted:
        return kKeyHeapExhausted;
    }
    // Reached only by a value outside the enumeration; with no default label, a compiler can warn
    // when a new problem lacks its text.
    return "unknown";
}

// On success the result holds the key; otherwise it holds no key, a problem and a reason. The
// key's type is not checked here, so a caller that needs RSA must test for it, as loadKeyFile
// does.
PrivateKeyFile readPrivateKeyFile(const std::string& path, const std::string& what)
{
    const ErrorQueueClear clearErrors;
    const std::string shownPath = quoted(path);
    PrivateKeyFile result;
    SecretBytes text;  // wiped on the way out, once parsed
    KeyFileResult read = readText(path, what, text);
    if (read.problem != KeyFileProblem::none) {
        result.problem = read.problem;
        result.reason = std::move(read.reason);
        return result;
    }
    // The BIO reads straight from `text` without copying it, so `text` must outlive it; being
    // declared earlier, it is destroyed later. The size fits an int because readText bounds it by
    // kMaxKeyFileBytes.
    const std::unique_ptr<BIO, BioFree> source(
        BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!source) {
        result.problem = KeyFileProblem::unreadable;
        result.reason = "out of memory reading the " + what + " " + shownPath;
        return result;
    }
    bool passphraseAsked = false;
    result.key.reset(
        PEM_read_bio_PrivateKey(source.get(), nullptr, noPassphrase, &passphraseAsked));
    if (!result.key) {
        // An encrypted file also ends without a key, so the callback's flag is tested first. The
        // heap comes next, and only then is the content called no private key; in another order, a
        // good file could be blamed for a passing shortage.
        if (passphraseAsked) {
            result.problem = KeyFileProblem::encrypted;
            result.reason = "the " + what + " " + shownPath +
                            " is encrypted: give the server an unencrypted copy that only it can "
                            "read (openssl pkey -in FILE -out NEW)";
        } else if (!heapRefusal(path, what, text.size(), result.problem, result.reason)) {
            result.problem = KeyFileProblem::notPrivateKey;
            result.reason = "the " + what + " " + shownPath + " holds no PEM private key";
        }
    }
    return result;
}

KeyFileResult loadKeyFile(const std::string& path)
{
    const ErrorQueueClear clearErrors;
    const std::string shownPath = quoted(path);

    PrivateKeyFile file = readPrivateKeyFile(path, "key file");
    if (file.problem != KeyFileProblem::none) {
        return refuse(file.problem, std::move(file.reason));
    }
    const PrivateKey pkey = std::move(file.key);

    // The type is settled before the size: a 256-bit elliptic curve key would otherwise be
    // reported as an RSA key that is too small.
    if (EVP_PKEY_is_a(pkey.get(), "RSA") != 1) {
        return refuse(KeyFileProblem::notRsa, "the key in " + shownPath + " is not an RSA key");
    }
    const int bits = EVP_PKEY_get_bits(pkey.get());
    // Below the minimum the key is refused; from there up to the recommended size it loads, with
    // the warning set at the end.
    if (bits < kMinModulusBits) {
        return refuse(KeyFileProblem::tooSmall,
                      "the RSA key in " + shownPath + " has " + std::to_string(bits) +
                          " bits: at least " + std::to_string(kMinModulusBits) + " are needed (" +
                          std::to_string(kRecommendedModulusBits) + " or more are recommended)");
    }
    const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(
        EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // A context that could not be made takes the same path as a failed check, so that a lack of
    // memory can be reported as such.
    if (!context || EVP_PKEY_check(context.get()) != 1) {
        // The check's numbers live in the secure heap too; the size of a file of this key.
        KeyFileResult heapShort;
        // The file's real size is not kept by this point, so it is estimated from the modulus:
        // 2048 bits give 256 * 7 = 1792 bytes.
        if (heapRefusal(path, "key file", static_cast<std::size_t>(bits) / 8 * 7, heapShort.problem,
                        heapShort.reason)) {
            return heapShort;
        }
        return refuse(KeyFileProblem::inconsistent,
                      "the RSA key in " + shownPath +
                          " is damaged: its numbers do not make a valid key");
    }

    KeyFileResult result;
    result.key.bits = bits;
    result.key.fingerprint = tools_common::keyFingerprint(pkey.get());
    // Evaluation stops at the first number that cannot be read, and the refusal is a fresh result,
    // so a caller does not receive a key with only some of its numbers.
    if (!numberOf(pkey.get(), OSSL_PKEY_PARAM_RSA_N, result.key.modulus) ||
        !numberOf(pkey.get(), OSSL_PKEY_PARAM_RSA_E, result.key.publicExponent) ||
        !numberOf(pkey.get(), OSSL_PKEY_PARAM_RSA_D, result.key.privateExponent)) {
        return refuse(KeyFileProblem::inconsistent,
                      "the RSA key in " + shownPath + " is damaged: its numbers cannot be read");
    }
    // A warning is not a problem: the result still counts as loaded, and it is for the caller to
    // report the text.
    if (bits < kRecommendedModulusBits) {
        result.warning = "the RSA key in " + shownPath + " has only " + std::to_string(bits) +
                         " bits: " + std::to_string(kRecommendedModulusBits) +
                         " or more are recommended";
    }
    return result;
}

}  // namespace rsakeyd
