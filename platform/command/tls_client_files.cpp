#include "tls_client_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdio>
#include <memory>

#include "openssl_holders.h"
#include "tls_error_queue.h"
#include "whole_file.h"

namespace platform_command {
namespace {

std::string quoted(const std::string& path)
{
    return "'" + path + "'";
}

// Gives no passphrase when a key file asks for one: an encrypted key is refused, never prompted
// for on a terminal of the calling process.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

// Reads one of the route's files, named `what` in failures ("authority file"), with its
// bound; false with `failure` saying why. A FIFO or device is refused at once, never waited on.
bool readRouteFile(const std::string& path, std::size_t maxBytes, const char* what,
                   std::unique_ptr<rsaapi_wire::WholeFile>& file, std::string& failure)
{
    file = std::make_unique<rsaapi_wire::WholeFile>(path, maxBytes);
    if (file->status() != rsaapi_wire::FileReadStatus::ok) {
        failure =
            std::string("cannot use the ") + what + " " + quoted(path) + ": " + file->reason();
        return false;
    }
    return true;
}

// A BIO that reads the file's bytes where they are, never copying them; null when there is no
// memory for it. The file must outlive it.
std::unique_ptr<BIO, rsaapi_wire::BioFree> readerOf(const rsaapi_wire::WholeFile& file)
{
    return std::unique_ptr<BIO, rsaapi_wire::BioFree>(
        BIO_new_mem_buf(file.data(), static_cast<int>(file.size())));
}

// The authorities in the file, into the context's store.
bool loadAuthority(SSL_CTX* context, const std::string& path, std::string& failure)
{
    std::unique_ptr<rsaapi_wire::WholeFile> file;
    if (!readRouteFile(path, kMaxTlsAuthorityFileBytes, "authority file", file, failure)) {
        return false;
    }
    const std::unique_ptr<BIO, rsaapi_wire::BioFree> bio = readerOf(*file);
    const std::unique_ptr<STACK_OF(X509_INFO), rsaapi_wire::X509InfoStackFree> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!infos) {
        failure = "cannot use the authority file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
        return false;
    }
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        X509* certificate = sk_X509_INFO_value(infos.get(), i)->x509;
        if (certificate == nullptr) {
            continue;
        }
        if (X509_STORE_add_cert(store, certificate) != 1) {
            failure =
                "cannot use the authority file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
            return false;
        }
        ++added;
    }
    if (added == 0) {
        failure = "cannot use the authority file " + quoted(path) + ": no certificate in it";
        return false;
    }
    return true;
}

// The certificate this side presents, with the intermediates after it in the file.
bool loadCertificateChain(SSL_CTX* context, const std::string& path, std::string& failure)
{
    std::unique_ptr<rsaapi_wire::WholeFile> file;
    if (!readRouteFile(path, kMaxTlsCertificateFileBytes, "certificate file", file, failure)) {
        return false;
    }
    const std::unique_ptr<BIO, rsaapi_wire::BioFree> bio = readerOf(*file);
    const std::unique_ptr<X509, rsaapi_wire::X509Free> leaf(
        bio ? PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassphrase, nullptr) : nullptr);
    if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1) {
        failure =
            "cannot use the certificate file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
        return false;
    }
    for (;;) {
        std::unique_ptr<X509, rsaapi_wire::X509Free> next(
            PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr));
        if (!next) {
            break;
        }
        if (SSL_CTX_add1_chain_cert(context, next.get()) != 1) {
            failure =
                "cannot use the certificate file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
            return false;
        }
    }
    // The end of the file shows as "no start line"; anything else is a damaged certificate.
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
    } else if (error != 0) {
        failure =
            "cannot use the certificate file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
        return false;
    }
    return true;
}

// This side's private key: a file only its owner may read or change, and the key of the
// certificate. The file's bytes are wiped as soon as the key is parsed.
bool loadKey(SSL_CTX* context, const std::string& path, const std::string& certificatePath,
             std::string& failure)
{
    std::unique_ptr<rsaapi_wire::WholeFile> file;
    if (!readRouteFile(path, kMaxTlsKeyFileBytes, "key file", file, failure)) {
        return false;
    }
    if ((file->mode() & 077) != 0) {
        char mode[16];
        (void)std::snprintf(mode, sizeof mode, "%04o", file->mode());
        failure = "the key file " + quoted(path) + " has mode " + mode +
                  ", readable or changeable by group or others: it must be 0600 or stricter";
        return false;
    }
    std::unique_ptr<EVP_PKEY, rsaapi_wire::PkeyFree> key;
    {
        const std::unique_ptr<BIO, rsaapi_wire::BioFree> bio = readerOf(*file);
        key.reset(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr)
                      : nullptr);
    }
    file.reset();  // wipes the key's text
    if (!key) {
        failure = "cannot use the key file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
        return false;
    }
    if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
        const unsigned long error = ERR_peek_error();
        failure = ERR_GET_LIB(error) == ERR_LIB_X509 &&
                          ERR_GET_REASON(error) == X509_R_KEY_VALUES_MISMATCH
                      ? "the key file " + quoted(path) + " does not match the certificate " +
                            quoted(certificatePath)
                      : "cannot use the key file " + quoted(path) + ": " + rsaapi_wire::tlsReason();
        return false;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        failure = "the key file " + quoted(path) + " does not match the certificate " +
                  quoted(certificatePath);
        return false;
    }
    return true;
}

}  // namespace

bool useTlsClientFiles(SSL_CTX* context, const TlsEndpoint& endpoint, std::string& failure)
{
    SSL_CTX_set_default_passwd_cb(context, noPassphrase);
    // The route's authority alone: the system's store is not trusted for the key server.
    if (!loadAuthority(context, endpoint.caFile, failure)) {
        return false;
    }
    if (endpoint.certFile.empty() && endpoint.keyFile.empty()) {
        return true;
    }
    return loadCertificateChain(context, endpoint.certFile, failure) &&
           loadKey(context, endpoint.keyFile, endpoint.certFile, failure);
}

}  // namespace platform_command
