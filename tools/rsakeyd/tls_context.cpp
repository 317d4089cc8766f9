#include "tls_context.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>
#include <utility>

#include "keyd_limits.h"
#include "message_text.h"
#include "tls_leaf.h"
#include "tls_policy.h"

namespace rsakeyd {
namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// The reason of the first error in the thread's OpenSSL queue.
std::string tlsReason()
{
    const unsigned long error = ERR_peek_error();
    if (error != 0 && ERR_GET_LIB(error) == ERR_LIB_SYS) {
        return std::strerror(ERR_GET_REASON(error));  // a file that cannot be opened, for one
    }
    const char* reason = error != 0 ? ERR_reason_error_string(error) : nullptr;
    return reason != nullptr ? reason : "no reason given";
}

// What OpenSSL prints for the certificate: its subject and the end of its validity.
std::string describeCertificate(X509* certificate)
{
    const std::unique_ptr<BIO, BioFree> text(BIO_new(BIO_s_mem()));
    if (!text || X509_NAME_print_ex(text.get(), X509_get_subject_name(certificate), 0,
                                    XN_FLAG_RFC2253) < 0 ||
        BIO_puts(text.get(), ", valid until ") <= 0 ||
        ASN1_TIME_print(text.get(), X509_get0_notAfter(certificate)) != 1) {
        return "(cannot be shown)";
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(text.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

TlsContextResult refuse(std::string reason, KeyFileProblem problem = KeyFileProblem::none)
{
    TlsContextResult result;
    result.problem = problem;
    result.reason = std::move(reason);
    return result;
}

}  // namespace

TlsContextResult makeTlsContext(const TlsFiles& files)
{
    const ErrorQueueClear clearErrors;
    const std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX* const made = context.get();
    if (made == nullptr ||
        SSL_CTX_set_min_proto_version(made, platform_command::kTlsMinimumVersion) != 1 ||
        SSL_CTX_set_cipher_list(made, platform_command::kTls12CipherList) != 1) {
        return refuse("cannot set up TLS: " + tlsReason());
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
    SSL_CTX_set_verify_depth(made, platform_command::kTlsVerifyDepth);
    // A client's certificate that is an authority's, or not meant for clients, is refused too.
    platform_command::requireLeafCertificates(made, platform_command::TlsPeerRole::client);

    if (SSL_CTX_use_certificate_chain_file(made, files.certFile.c_str()) != 1) {
        return refuse("cannot use the TLS certificate file " + quoted(files.certFile) + ": " +
                      tlsReason());
    }
    PrivateKeyFile key = readPrivateKeyFile(files.keyFile, "TLS key file");
    if (key.problem != KeyFileProblem::none) {
        return refuse(std::move(key.reason), key.problem);
    }
    if (X509_check_private_key(SSL_CTX_get0_certificate(made), key.key.get()) != 1) {
        return refuse("the TLS key file " + quoted(files.keyFile) +
                      " does not match the certificate in " + quoted(files.certFile));
    }
    if (SSL_CTX_use_PrivateKey(made, key.key.get()) != 1 || SSL_CTX_check_private_key(made) != 1) {
        return refuse("cannot use the TLS key file " + quoted(files.keyFile) + ": " + tlsReason());
    }
    // The authority alone decides which client certificates count; the system's store does not.
    if (SSL_CTX_load_verify_locations(made, files.caFile.c_str(), nullptr) != 1) {
        return refuse("cannot use the TLS authority file " + quoted(files.caFile) + ": " +
                      tlsReason());
    }
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.caFile.c_str());
    if (names == nullptr) {
        return refuse("the TLS authority file " + quoted(files.caFile) + " holds no certificate");
    }
    SSL_CTX_set_client_CA_list(made, names);  // the context owns the names from here on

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
