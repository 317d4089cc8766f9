// What both ends of a TLS route accept, in one place: the channel's TLS transport and the key
// server's listener set up their contexts from these, so the two can never drift apart.
#ifndef RSAAPI_WIRE_TLS_POLICY_H
#define RSAAPI_WIRE_TLS_POLICY_H

namespace rsaapi_wire {

// TLS 1.2 (OpenSSL's TLS1_2_VERSION) or later: SSL 3, TLS 1.0 and TLS 1.1 are refused.
constexpr int kTlsMinimumVersion = 0x0303;

// The TLS 1.2 cipher suites: ephemeral elliptic-curve key exchange with an AEAD cipher only, so
// no RSA key exchange, no CBC, RC4, 3DES or NULL ciphers and no anonymous suites. TLS 1.3 keeps
// OpenSSL's default suites, which are all of that kind.
constexpr const char* kTls12CipherList = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL:!PSK";

// The key-exchange groups, offered and accepted, in order of preference: the elliptic curves
// X25519, P-256 and P-384 alone. No finite-field groups (ffdhe2048 to ffdhe8192), whose
// exchanges cost a server up to hundreds of milliseconds each for a peer that spends nothing,
// and no P-521 or X448, which cost several times as much for no need of ours.
constexpr const char* kTlsGroupList = "X25519:P-256:P-384";

// The verification depth of a peer's chain: the leaf, intermediates, and the authority.
constexpr int kTlsVerifyDepth = 4;

}  // namespace rsaapi_wire

#endif  // RSAAPI_WIRE_TLS_POLICY_H
