// A TLS client's stream on the key server: the handshake (the server's side of it, within the
// connection's deadline like everything else), then the request and the answer as TLS records.
// The client's certificate must chain to the server's authority; the subject policy then decides
// whether the verified subject may have the key. Used on the event loop's thread only.
#ifndef RSAKEYD_TLS_STREAM_H
#define RSAKEYD_TLS_STREAM_H

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "access.h"
#include "openssl_holders.h"
#include "peer_stream.h"

namespace rsakeyd {

class TlsPeerStream : public PeerStream {
public:
    // Takes the accepted TCP socket, from the client at `address` (as records name it) of
    // `source` (see PeerStream::source). Null, with the socket closed, when TLS cannot be set up
    // for it (no memory). The policy must outlive the stream.
    static std::unique_ptr<TlsPeerStream> make(ACE_HANDLE socket, std::string address,
                                               std::string source, SSL_CTX* context,
                                               const SubjectPolicy& policy);
    ~TlsPeerStream() override;

    ACE_HANDLE handle() const override { return m_socket; }
    Io establish() override;
    bool allowed() const override { return m_allowed; }
    std::string source() const override { return m_source; }
    std::string describePeer() const override;
    Io receive(char* bytes, std::size_t capacity, std::size_t& received) override;
    Io send(const char* bytes, std::size_t size, std::size_t& sent) override;
    void finish() override;
    std::string refusal() const override { return m_refusal; }
    std::string failure() const override { return m_failure; }

private:
    enum class Subject { unknown, none, unverified, verified };

    TlsPeerStream(ACE_HANDLE socket, std::string address, std::string source,
                  std::unique_ptr<SSL, rsaapi_wire::SslFree> ssl, const SubjectPolicy& policy);

    // After a call that returned `result`: what it waits for, or why it ended.
    Io outcomeOf(int result);
    // Reads the subject of the certificate the handshake verified.
    void readSubject();
    // The TLS library's verification callback: notes the subject of the client's certificate
    // before it is judged, and leaves the judgement as it is.
    static int noteCertificate(int verified, X509_STORE_CTX* store);

    ACE_HANDLE m_socket;
    std::string m_address;
    std::string m_source;
    std::unique_ptr<SSL, rsaapi_wire::SslFree> m_ssl;
    const SubjectPolicy& m_policy;
    Subject m_subject = Subject::unknown;
    CertificateIdentity m_identity;
    bool m_allowed = false;
    std::string m_failure;
    std::string m_refusal;
};

}  // namespace rsakeyd

#endif  // RSAKEYD_TLS_STREAM_H
