// Mutual TLS 1.3 whose only acceptance rule is the peer's key fingerprint.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "transport/stream.h"

namespace fv::transport {

// Decides whether a peer fingerprint (64 lower-case hex digits) is trusted. Called inside the
// handshake, on the handshaking thread.
using TrustFunc = std::function<bool(const std::string& fp)>;

// The TLS configuration shared by every listening and dialing call. Immutable once made.
class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  SSL_CTX* ssl_ctx() const { return ctx_; }
  bool Trusts(const std::string& fp) const { return trusts_ && trusts_(fp); }

 private:
  friend Result<std::shared_ptr<const TlsConfig>> MutualTLS(X509*, EVP_PKEY*, TrustFunc);
  TlsConfig() = default;
  SSL_CTX* ctx_ = nullptr;
  TrustFunc trusts_;
};
using TlsConfigPtr = std::shared_ptr<const TlsConfig>;

// The configuration for both sides: `cert` and `key` (this device's Ed25519 certificate and its
// key; both are referenced, not taken over) as the only certificate, TLS 1.3 only, a client
// certificate required, no chain or host-name checks, no session tickets, server name
// "ferrovane" sent by the client, and on both sides a check inside the handshake that the
// peer's fingerprint satisfies `trusts` (a refused peer gets an alert).
Result<TlsConfigPtr> MutualTLS(X509* cert, EVP_PKEY* key, TrustFunc trusts);

// SHA-256 over the DER SubjectPublicKeyInfo of `cert`, as 64 lower-case hex digits.
std::string SpkiFingerprint(const X509* cert);

// Runs one side of the handshake on a connected socket, which it takes over (closed on
// failure). Fails at `deadline` or when `ctx` is cancelled. A peer refused by the trust check
// gives the tls.untrusted_fp text.
Result<std::unique_ptr<Stream>> TlsHandshake(int fd, TlsConfigPtr conf, bool server,
                                             Deadline deadline, const Context& ctx);

}  // namespace fv::transport
