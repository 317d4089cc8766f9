// The context is shared by every TLS thread, so each certificate in it has its extensions worked
// out while it is made (the crypto library otherwise does that on first use, writing to the
// certificate): handshakes then only read them.
#include "tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <utility>

#include "bounded_file.h"
#include "key_memory.h"
#include "keyd_limits.h"
#include "message_text.h"
#include "openssl_holders.h"
#include "tls_error_queue.h"
#include "tls_leaf.h"
#include "tls_policy.h"

namespace rsakeyd {
namespace {

using rsaapi_wire::BioFree;
using rsaapi_wire::ErrorQueueClear;
using rsaapi_wire::tlsReason;
using rsaapi_wire::X509Free;
using rsaapi_wire::X509InfoStackFree;
using rsaapi_wire::X509NameFree;
using rsaapi_wire::X509NameStackFree;
using Certificate = std::unique_ptr<X509, X509Free>;

// Certificates carry no passphrase; a PEM block that asks for one is refused, never prompted.
int noPassphrase(char*, int, int, void*)
{
    return -1;
}

// What OpenSSL prints for the certificate: its subject and the end of its validity.
std::string describeCertificate(X509* certificate)
{
    const std::unique_ptr<BIO, BioFree> text(BIO_new(BIO_s_mem()));
    if (!text ||
        X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) <
            0 ||
        BIO_puts(text.get(), ", valid until ") <= 0 ||
        ASN1_TIME_print(text.get(), X509_get0_notAfter(certificate)) != 1) {
        return "(cannot be shown)";
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(text.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

TlsContextResult refuse(unsigned code, std::string reason)
{
    TlsContextResult result;
    result.code = code;
    result.reason = std::move(reason);
    return result;
}

TlsContextResult refuse(TlsFilesProblem problem, std::string reason)
{
    return refuse(static_cast<unsigned>(problem), std::move(reason));
}

// A certificate or authority file, whole, as bounded_file.h reads it; false with the cause.
bool readCertificateFile(const std::string& path, const std::string& what, SecretBytes& bytes,
                         std::string& cause)
{
    BoundedFile file(what);
    if (file.open(path) != BoundedFile::Problem::none ||
        file.read(kMaxCertificateFileBytes, bytes) != BoundedFile::Problem::none) {
        cause = file.cause();
        return false;
    }
    return true;
}

std::unique_ptr<BIO, BioFree> memorySource(const SecretBytes& bytes)
{
    return std::unique_ptr<BIO, BioFree>(
        BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// The server's certificate from the PEM text, and the certificates after it as its chain, as
// the crypto library reads a chain file. False with the cause.
bool useCertificateChain(SSL_CTX* context, const SecretBytes& pem, std::string& cause)
{
    const std::unique_ptr<BIO, BioFree> source = memorySource(pem);
    if (!source) {
        cause = "out of memory";
        return false;
    }
    const Certificate leaf(PEM_read_bio_X509_AUX(source.get(), nullptr, noPassphrase, nullptr));
    if (!leaf || SSL_CTX_use_certificate(context, leaf.get()) != 1 ||
        SSL_CTX_clear_chain_certs(context) != 1) {
        cause = tlsReason();
        return false;
    }
    ERR_clear_error();
    for (;;) {
        Certificate next(PEM_read_bio_X509(source.get(), nullptr, noPassphrase, nullptr));
        if (!next) {
            break;
        }
        if (SSL_CTX_add0_chain_cert(context, next.get()) != 1) {
            cause = tlsReason();
            return false;
        }
        (void)next.release();  // the context owns it from here on
    }
    // The loop ends at the end of the text, or at a block that is not a certificate.
    const unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    cause = tlsReason();
    return false;
}

int nameOrder(const X509_NAME* const* left, const X509_NAME* const* right)
{
    return X509_NAME_cmp(*left, *right);
}

enum class AuthorityLoad { loaded, failed, noCertificate };

// The authority's certificates (and any revocation lists) into the context's store, the only
// store that verifies clients, and their subjects as the names the server asks clients for.
AuthorityLoad useAuthority(SSL_CTX* context, const SecretBytes& pem, std::string& cause)
{
    const std::unique_ptr<BIO, BioFree> source = memorySource(pem);
    std::unique_ptr<STACK_OF(X509_NAME), X509NameStackFree> names(sk_X509_NAME_new(nameOrder));
    if (!source || !names) {
        cause = "out of memory";
        return AuthorityLoad::failed;
    }
    const std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> items(
        PEM_X509_INFO_read_bio(source.get(), nullptr, noPassphrase, nullptr));
    if (!items) {
        cause = tlsReason();
        return AuthorityLoad::failed;
    }
    X509_STORE* const store = SSL_CTX_get_cert_store(context);
    for (int i = 0; i < sk_X509_INFO_num(items.get()); ++i) {
        const X509_INFO* const item = sk_X509_INFO_value(items.get(), i);
        if (item->x509 != nullptr) {
            if (X509_STORE_add_cert(store, item->x509) != 1) {
                cause = tlsReason();
                return AuthorityLoad::failed;
            }
            X509_NAME* const subject = X509_get_subject_name(item->x509);
            if (sk_X509_NAME_find(names.get(), subject) < 0) {
                std::unique_ptr<X509_NAME, X509NameFree> copy(X509_NAME_dup(subject));
                if (!copy || sk_X509_NAME_push(names.get(), copy.get()) <= 0) {
                    cause = "out of memory";
                    return AuthorityLoad::failed;
                }
                (void)copy.release();  // the stack owns it from here on
            }
        }
        if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) != 1) {
            cause = tlsReason();
            return AuthorityLoad::failed;
        }
    }
    if (sk_X509_NAME_num(names.get()) == 0) {
        return AuthorityLoad::noCertificate;
    }
    SSL_CTX_set_client_CA_list(context, names.release());  // the context owns the names now
    return AuthorityLoad::loaded;
}

// The crypto library works out what a certificate's extensions say on its first use, and keeps
// it in the certificate. The context is shared by every TLS thread: every certificate in it is
// worked out here, before the context is, so that handshakes only read them.
void primeCertificates(SSL_CTX* context)
{
    X509_STORE* const store = SSL_CTX_get_cert_store(context);
    STACK_OF(X509)* const authorities =
        store != nullptr ? X509_STORE_get1_all_certs(store) : nullptr;
    for (int i = 0; i < sk_X509_num(authorities); ++i) {
        X509_check_purpose(sk_X509_value(authorities, i), -1, 0);
    }
    sk_X509_pop_free(authorities, X509_free);
    X509_check_purpose(SSL_CTX_get0_certificate(context), -1, 0);
    STACK_OF(X509)* chain = nullptr;
    if (SSL_CTX_get0_chain_certs(context, &chain) == 1) {
        for (int i = 0; i < sk_X509_num(chain); ++i) {
            X509_check_purpose(sk_X509_value(chain, i), -1, 0);
        }
    }
}

}  // namespace

const char* codeMeaning(unsigned code)
{
    switch (static_cast<TlsFilesProblem>(code)) {
    case TlsFilesProblem::none:
        return "no problem";
    case TlsFilesProblem::certificateFile:
        return "certificate file unusable";
    case TlsFilesProblem::keyMismatch:
        return "key does not match the certificate";
    case TlsFilesProblem::authorityFile:
        return "authority file unusable";
    case TlsFilesProblem::setup:
        return "TLS setup failed";
    }
    return problemMeaning(static_cast<KeyFileProblem>(code));
}

TlsContextResult makeTlsContext(const TlsFiles& files)
{
    const ErrorQueueClear clearErrors;
    const std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX* const made = context.get();
    if (made == nullptr ||
        SSL_CTX_set_min_proto_version(made, rsaapi_wire::kTlsMinimumVersion) != 1 ||
        SSL_CTX_set_cipher_list(made, rsaapi_wire::kTls12CipherList) != 1 ||
        SSL_CTX_set1_groups_list(made, rsaapi_wire::kTlsGroupList) != 1) {
        // The settings keep their ticket keys in the secure heap.
        if (made == nullptr && keyHeapExhausted(0)) {
            return refuse(static_cast<unsigned>(KeyFileProblem::heapExhausted),
                          std::string("cannot set up TLS: ") + kKeyHeapExhausted +
                              " (the TLS handshakes under way hold it)");
        }
        return refuse(TlsFilesProblem::setup, "cannot set up TLS: " + tlsReason());
    }
    // One exchange a connection: nothing to resume, and nothing to renegotiate.
    SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                                  SSL_OP_NO_TICKET);
    SSL_CTX_set_session_cache_mode(made, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(made, 0);
    static const unsigned char kSessionContext[] = "rsakeyd";
    SSL_CTX_set_session_id_context(made, kSessionContext, sizeof kSessionContext - 1);
    // Answers go out in pieces as the socket takes them; idle connections give back their buffers.
    SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_max_cert_list(made, kMaxClientCertificateBytes);
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_verify_depth(made, rsaapi_wire::kTlsVerifyDepth);
    // A client's certificate that is an authority's, or not meant for clients, is refused too.
    rsaapi_wire::requireLeafCertificates(made, rsaapi_wire::TlsPeerRole::client);

    std::string cause;
    SecretBytes certificateText;
    if (!readCertificateFile(files.certFile, "TLS certificate file", certificateText, cause) ||
        !useCertificateChain(made, certificateText, cause)) {
        return refuse(TlsFilesProblem::certificateFile, "cannot use the TLS certificate file " +
                                                            quoted(files.certFile) + ": " + cause);
    }
    PrivateKeyFile key = readPrivateKeyFile(files.keyFile, "TLS key file");
    if (key.problem != KeyFileProblem::none) {
        return refuse(static_cast<unsigned>(key.problem), std::move(key.reason));
    }
    if (X509_check_private_key(SSL_CTX_get0_certificate(made), key.key.get()) != 1) {
        return refuse(TlsFilesProblem::keyMismatch, "the TLS key file " + quoted(files.keyFile) +
                                                        " does not match the certificate in " +
                                                        quoted(files.certFile));
    }
    if (SSL_CTX_use_PrivateKey(made, key.key.get()) != 1 || SSL_CTX_check_private_key(made) != 1) {
        return refuse(TlsFilesProblem::keyMismatch,
                      "cannot use the TLS key file " + quoted(files.keyFile) + ": " + tlsReason());
    }
    // The authority alone decides which client certificates count; the system's store does not.
    SecretBytes authorityText;
    if (!readCertificateFile(files.caFile, "TLS authority file", authorityText, cause)) {
        return refuse(TlsFilesProblem::authorityFile,
                      "cannot use the TLS authority file " + quoted(files.caFile) + ": " + cause);
    }
    switch (useAuthority(made, authorityText, cause)) {
    case AuthorityLoad::loaded:
        break;
    case AuthorityLoad::failed:
        return refuse(TlsFilesProblem::authorityFile,
                      "cannot use the TLS authority file " + quoted(files.caFile) + ": " + cause);
    case AuthorityLoad::noCertificate:
        return refuse(TlsFilesProblem::authorityFile,
                      "the TLS authority file " + quoted(files.caFile) + " holds no certificate");
    }

    primeCertificates(made);

    TlsContextResult result;
    X509* certificate = SSL_CTX_get0_certificate(made);
    result.certificate = describeCertificate(certificate);
    if (X509_cmp_current_time(X509_get0_notBefore(certificate)) >= 0 ||
        X509_cmp_current_time(X509_get0_notAfter(certificate)) <= 0) {
        result.warning = "the TLS certificate in " + quoted(files.certFile) +
                         " is not valid now (" + result.certificate + "): clients will refuse it";
    }
    result.context = context;
    return result;
}

}  // namespace rsakeyd
