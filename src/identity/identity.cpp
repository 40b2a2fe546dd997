/*
 * Gives the device a persistent Ed25519 TLS identity. Load calls generate when the certificate
 * file does not exist; generate writes a self-signed certificate and a PKCS#8 key as PEM files.
 * Load then reads both files back through LoadKeyPair, which decodes the PEM blocks and checks
 * that the key matches the first certificate. The fingerprint is the lower-case hex SHA-256 of the
 * certificate's DER-encoded public key, and the device ID is its first 16 hex digits. OpenSSL
 * objects live in unique_ptr aliases with free-function deleters until Load hands them over as
 * shared_ptr.
 */
#include "identity/identity.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/util.h"

namespace fv::identity {

namespace {

// Wraps an OpenSSL free function as a stateless deleter, so the unique_ptr aliases below carry no
// stored function pointer.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

// The first queued OpenSSL error as text, prefixed with what we were doing; clears the queue.
Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  // Keeps only the oldest code and drops the rest of the queue, so stale entries cannot attach
  // themselves to a later, unrelated failure.
  ERR_clear_error();
  // An empty queue (code 0) yields the description alone.
  if (code == 0) return Error::New(std::string(what));
  char buf[256];
  // The text is truncated to fit the 256-byte buffer, terminator included.
  ERR_error_string_n(code, buf, sizeof buf);
  return Error::New(std::string(what) + ": " + buf);
}

struct PEMBlock {
  std::string type;
  std::string der;
};

// All PEM blocks of data, in order. Text around and between blocks is skipped.
std::vector<PEMBlock> DecodePEM(std::string_view data) {
  std::vector<PEMBlock> blocks;
  // The memory BIO reads data in place, so data must outlive the loop below.
  BIOPtr bio(BIO_new_mem_buf(data.data(), int(data.size())));
  if (!bio) return blocks;
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long len = 0;
    // Returns 1 for each block found. name is the word after BEGIN (such as "CERTIFICATE"), and
    // der is the base64-decoded body.
    if (PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) break;
    blocks.push_back({name, std::string(reinterpret_cast<char*>(der), size_t(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the loop always ends on "no start line"
  return blocks;
}

Result<X509Ptr> ParseCertificateDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past the bytes it consumed, and the check below uses that to detect
  // leftover bytes.
  X509Ptr cert(d2i_X509(nullptr, &p, long(der.size())));
  if (!cert) return SSLError("x509: malformed certificate");
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error::New("x509: trailing data after the certificate");
  }
  return cert;
}

struct Pair {
  std::string leafDER;
  PKeyPtr key;
};

// Reads cert.pem and key.pem, decodes their blocks and checks that the key belongs to the
// first certificate.
Result<Pair> LoadKeyPair(const std::string& certPath, const std::string& keyPath) {
  auto certData = ReadFile(certPath);
  if (!certData.ok()) return certData.error();
  auto keyData = ReadFile(keyPath);
  if (!keyData.ok()) return keyData.error();

  std::string leaf;
  bool found = false;
  // Only the first CERTIFICATE block counts; any further blocks in the file are ignored.
  for (auto& b : DecodePEM(*certData)) {
    if (b.type == "CERTIFICATE") {
      leaf = std::move(b.der);
      found = true;
      break;
    }
  }
  if (!found) return Errorf("no CERTIFICATE block in %s", certPath);

  PKeyPtr key;
  for (auto& b : DecodePEM(*keyData)) {
    // Accepts "PRIVATE KEY" and typed forms such as "EC PRIVATE KEY"; d2i_AutoPrivateKey works out
    // the encoding. Only the first matching block is tried.
    if (b.type == "PRIVATE KEY" || HasSuffix(b.type, " PRIVATE KEY")) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(b.der.data());
      key.reset(d2i_AutoPrivateKey(nullptr, &p, long(b.der.size())));
      if (!key) return SSLError("failed to parse private key");
      break;
    }
  }
  if (!key) return Errorf("no PRIVATE KEY block in %s", keyPath);

  auto cert = ParseCertificateDER(leaf);
  if (!cert.ok()) return cert.error();
  // A mismatch clears whatever the check queued, so a later SSLError does not report it.
  if (X509_check_private_key(cert->get(), key.get()) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match public key");
  }
  return Pair{std::move(leaf), std::move(key)};
}

Error AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both subject and issuer, as a self-signed certificate needs, so extension
  // values that refer to the issuer resolve against it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // -1 appends the extension at the end of the certificate's list.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SSLError("x509: adding extension");
  return {};
}

// The same local wall-clock time `years` calendar years later.
time_t AddYears(time_t t, int years) {
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_year += years;
  // -1 lets mktime choose daylight saving for the new date. A 29 February start plus ten years
  // lands in a non-leap year, so mktime normalizes it to 1 March.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

}  // namespace

std::string FingerprintOf(const X509* cert) {
  if (!cert) return {};
  unsigned char* der = nullptr;
  // Only the SubjectPublicKeyInfo is hashed, so a certificate reissued for the same key keeps the
  // same fingerprint.
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) {
    ERR_clear_error();
    return {};
  }
  auto sum = Sha256(der, size_t(n));
  OPENSSL_free(der);
  // Gives 64 hex digits on success and an empty string for a null certificate or a failed
  // encoding; Load treats the empty string as an error.
  return HexLower(sum.data(), sum.size());
}

Error writePEM(const std::string& path, std::string_view type, std::string_view der, mode_t perm) {
  BIOPtr mem(BIO_new(BIO_s_mem()));
  if (!mem) return SSLError("pem: out of memory");
  std::string name(type);
  // The header is empty, so the output is just the BEGIN and END lines around the base64 body.
  if (PEM_write_bio(mem.get(), name.c_str(), "",
                    reinterpret_cast<const unsigned char*>(der.data()), long(der.size())) <= 0) {
    return SSLError("pem: encoding");
  }
  char* text = nullptr;
  // text is still owned by mem, and it is read below before mem is freed at return.
  long len = BIO_get_mem_data(mem.get(), &text);

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return ErrnoError("open", path, errno);
  // A file that already existed keeps its old bits on open; a key must not stay readable.
  Error err;
  if (::fchmod(fd, perm) != 0) err = ErrnoError("chmod", path, errno);
  // Loops because write may take fewer bytes than asked; on EINTR it retries without advancing
  // off.
  for (long off = 0; !err && off < len;) {
    ssize_t n = ::write(fd, text + off, size_t(len - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = ErrnoError("write", path, errno);
      break;
    }
    off += n;
  }
  ::close(fd);
  return err;
}

Error generate(const std::string& certPath, const std::string& keyPath) {
  PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return SSLError("ed25519: key generation");

  // 16 random bytes, read as an unsigned big-endian number, give a non-negative serial of up to
  // 128 bits.
  uint8_t serialBytes[16];
  if (Error err = RandomBytes(serialBytes, sizeof serialBytes)) return err;
  BNPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial) return SSLError("x509: serial number");

  X509Ptr cert(X509_new());
  if (!cert) return SSLError("x509: out of memory");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return SSLError("x509: serial number");
  }

  X509_NAME* name = X509_get_subject_name(cert.get());
  // Every device gets CN=ferrovane as both subject and issuer; devices are told apart by their key
  // fingerprint, not by this name.
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("ferrovane"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return SSLError("x509: subject");
  }

  time_t now = ::time(nullptr);
  // notBefore is set one hour in the past, so a peer whose clock runs slightly behind still
  // accepts a freshly made certificate. notAfter is ten calendar years ahead, via AddYears.
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), AddYears(now, 10))) {
    return SSLError("x509: validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SSLError("x509: public key");

  // Key usage restricts the key to signing. Extended key usage allows both the TLS server and
  // client roles, so one certificate serves either end. CA:FALSE stops it from vouching for other
  // certificates.
  if (Error err = AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature")) return err;
  if (Error err = AddExtension(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) return err;
  if (Error err = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE")) return err;

  // Ed25519 signs the message itself: no separate digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return SSLError("x509: signing");

  unsigned char* certDER = nullptr;
  int certLen = i2d_X509(cert.get(), &certDER);
  if (certLen <= 0) return SSLError("x509: encoding");
  std::string certBytes(reinterpret_cast<char*>(certDER), size_t(certLen));
  OPENSSL_free(certDER);

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return SSLError("pkcs8: encoding");
  unsigned char* keyDER = nullptr;
  int keyLen = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &keyDER);
  if (keyLen <= 0) return SSLError("pkcs8: encoding");
  std::string keyBytes(reinterpret_cast<char*>(keyDER), size_t(keyLen));
  // Wipes the DER buffer before freeing it; the copy in keyBytes is wiped after both files are
  // written.
  OPENSSL_cleanse(keyDER, size_t(keyLen));
  OPENSSL_free(keyDER);

  // The certificate is written first. If the key write then fails, the next Load finds the
  // certificate, skips generation and fails in LoadKeyPair instead of generating a new identity.
  Error err = writePEM(certPath, "CERTIFICATE", certBytes, 0600);
  if (!err) err = writePEM(keyPath, "PRIVATE KEY", keyBytes, 0600);
  OPENSSL_cleanse(keyBytes.data(), keyBytes.size());
  return err;
}

Result<Identity> Load(const std::string& dir) {
  const std::string certPath = JoinPath(dir, kCertFile);
  const std::string keyPath = JoinPath(dir, kKeyFile);

  // Only a missing certificate means "first start"; anything else must be looked at by a human.
  struct stat st {};
  // Any other stat failure, such as EACCES, skips generation; LoadKeyPair then fails on reading
  // the file and returns that error.
  if (::stat(certPath.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error err = generate(certPath, keyPath)) return err;
  }

  auto pair = LoadKeyPair(certPath, keyPath);
  if (!pair.ok()) return Errorf("加载证书失败: %w", pair.error());

  // LoadKeyPair already parsed this DER but returned only the bytes, so it is parsed again here to
  // get an X509 object.
  auto cert = ParseCertificateDER(pair->leafDER);
  if (!cert.ok()) return Errorf("解析证书失败: %w", cert.error());

  Identity id;
  id.Fingerprint = FingerprintOf(cert->get());
  if (id.Fingerprint.empty()) return Errorf("解析证书失败: %w", SSLError("x509: public key"));
  // The first 16 of the 64 hex digits, which is the leading 64 bits of the hash.
  id.DeviceID = id.Fingerprint.substr(0, 16);
  // release moves ownership out of the unique_ptrs into shared_ptrs that free with the matching
  // OpenSSL functions.
  id.TLSCert.Certificate = std::shared_ptr<X509>(cert->release(), X509_free);
  id.TLSCert.PrivateKey = std::shared_ptr<EVP_PKEY>(pair->key.release(), EVP_PKEY_free);
  return id;
}

}  // namespace fv::identity
