// What both ends of a TLS route accept, in one place: the channel's TLS transport and the key
// server's listener set up their contexts from these, so the two can never drift apart.
#ifndef PLATFORM_COMMAND_TLS_POLICY_H
#define PLATFORM_COMMAND_TLS_POLICY_H

namespace platform_command {

// TLS 1.2 (OpenSSL's TLS1_2_VERSION) or later: SSL 3, TLS 1.0 and TLS 1.1 are refused.
constexpr int kTlsMinimumVersion = 0x0303;

// The TLS 1.2 cipher suites: ephemeral elliptic-curve key exchange with an AEAD cipher only, so
// no RSA key exchange, no CBC, RC4, 3DES or NULL ciphers and no anonymous suites. TLS 1.3 keeps
// OpenSSL's default suites, which are all of that kind.
constexpr const char* kTls12CipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!PSK";

// The verification depth of a peer's chain: the leaf, intermediates, and the authority.
constexpr int kTlsVerifyDepth = 4;

}  // namespace platform_command

#endif  // PLATFORM_COMMAND_TLS_POLICY_H
