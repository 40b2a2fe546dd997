// This device's long-lived Ed25519 key and self-signed certificate (cert.pem, key.pem in the
// configuration directory). The fingerprint is the SHA-256 of the certificate's public-key info,
// so a certificate re-issued for the same key keeps it; the device id is its first 16 digits.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fv::identity {

inline constexpr std::string_view kCertFile = "cert.pem";
inline constexpr std::string_view kKeyFile = "key.pem";

// The certificate and private key in the form the TLS layer installs as its own
// (SSL_CTX_use_certificate / SSL_CTX_use_PrivateKey). Shared ownership: copies of an Identity
// refer to the same OpenSSL objects, which are freed with the last copy.
struct TLSCertificate {
  std::shared_ptr<X509> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

struct Identity {
  std::string DeviceID;     // first 16 characters of Fingerprint
  std::string Fingerprint;  // 64 lower-case hex digits
  TLSCertificate TLSCert;

  // The parsed certificate (the one in TLSCert).
  X509* cert() const { return TLSCert.Certificate.get(); }
};

// Returns the identity kept in dir, creating the key and certificate first when cert.pem does
// not exist. A damaged or unmatched pair is an error and is never replaced.
Result<Identity> Load(const std::string& dir);

// SHA-256 over the DER-encoded SubjectPublicKeyInfo of cert, as 64 lower-case hex digits
// ("" only if the key cannot be encoded).
std::string FingerprintOf(const X509* cert);

// Makes a fresh key pair and certificate and writes cert.pem, then key.pem (bits 0600).
Error generate(const std::string& certPath, const std::string& keyPath);

// Writes one PEM block of the given type holding der to path, created with perm or truncated.
Error writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t perm);

}  // namespace fv::identity
