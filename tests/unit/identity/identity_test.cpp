#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "base/fs.h"
#include "base/util.h"
#include "testsupport.h"

namespace fv::identity {
namespace {

using fv::testing::RunCommand;
using fv::testing::TempDir;

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? r.value() : std::string("<missing>");
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

Identity MustLoad(const std::string& dir) {
  auto id = Load(dir);
  EXPECT_TRUE(id.ok()) << id.error().message();
  return id.ok() ? *id : Identity{};
}

bool HaveOpenSSL() { return RunCommand("command -v openssl >/dev/null 2>&1") == 0; }

TEST(Identity, CreatedOnceAndReloadedUnchanged) {
  TempDir dir;
  Identity first = MustLoad(dir.path());
  EXPECT_EQ(Mode(dir.file("cert.pem")), 0600u);
  EXPECT_EQ(Mode(dir.file("key.pem")), 0600u);
  EXPECT_EQ(first.Fingerprint.size(), 64u);
  EXPECT_TRUE(IsLowerHex(first.Fingerprint));
  EXPECT_EQ(first.DeviceID, first.Fingerprint.substr(0, 16));
  EXPECT_EQ(FingerprintOf(first.cert()), first.Fingerprint);

  std::string cert = Slurp(dir.file("cert.pem"));
  std::string key = Slurp(dir.file("key.pem"));
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);

  Identity second = MustLoad(dir.path());
  EXPECT_EQ(second.Fingerprint, first.Fingerprint);
  EXPECT_EQ(second.DeviceID, first.DeviceID);
  EXPECT_EQ(Slurp(dir.file("cert.pem")), cert);
  EXPECT_EQ(Slurp(dir.file("key.pem")), key);

  // A different directory is a different device.
  TempDir other;
  EXPECT_NE(MustLoad(other.path()).Fingerprint, first.Fingerprint);
}

TEST(Identity, FingerprintMatchesOpenSSLOverPublicKeyInfo) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "openssl command not installed";
  TempDir dir;
  Identity id = MustLoad(dir.path());
  std::string out;
  ASSERT_EQ(RunCommand("openssl x509 -in '" + dir.file("cert.pem") +
                           "' -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum",
                       &out),
            0);
  EXPECT_EQ(out.substr(0, 64), id.Fingerprint);

  // Not the hash of the whole certificate.
  std::string whole;
  ASSERT_EQ(RunCommand("openssl x509 -in '" + dir.file("cert.pem") + "' -outform DER | sha256sum",
                       &whole),
            0);
  EXPECT_NE(whole.substr(0, 64), id.Fingerprint);
}

TEST(Identity, ReissuedCertificateForSameKeyKeepsFingerprint) {
  if (!HaveOpenSSL()) GTEST_SKIP() << "openssl command not installed";
  TempDir dir;
  Identity id = MustLoad(dir.path());
  std::string before = Slurp(dir.file("cert.pem"));
  ASSERT_EQ(RunCommand("openssl req -new -x509 -key '" + dir.file("key.pem") +
                       "' -subj /CN=reissued -days 2 -out '" + dir.file("cert.pem") +
                       "' 2>/dev/null"),
            0);
  ASSERT_NE(Slurp(dir.file("cert.pem")), before);
  Identity again = MustLoad(dir.path());
  EXPECT_EQ(again.Fingerprint, id.Fingerprint);
  EXPECT_EQ(again.DeviceID, id.DeviceID);
}

TEST(Identity, CertificateFields) {
  TempDir dir;
  time_t created = ::time(nullptr);
  Identity id = MustLoad(dir.path());
  X509* c = id.cert();
  ASSERT_NE(c, nullptr);

  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(c);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[64] = {};
  ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn), 0);
  EXPECT_STREQ(cn, "ferrovane");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(c)), 0);

  // Self-signed with its own Ed25519 key.
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(c)), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_verify(c, X509_get0_pubkey(c)), 1);

  // Valid from one hour before creation to ten calendar years after.
  int days = 0, secs = 0;
  ASN1_TIME* created_at = ASN1_TIME_set(nullptr, created);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, created_at, X509_get0_notBefore(c)), 1);
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, -3600, 5);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, created_at, X509_get0_notAfter(c)), 1);
  EXPECT_TRUE(days == 3652 || days == 3653) << days;
  struct tm after {};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(c), &after), 1);
  struct tm now_tm {};
  gmtime_r(&created, &now_tm);
  EXPECT_EQ(after.tm_year, now_tm.tm_year + 10);
  ASN1_TIME_free(created_at);

  // Key usage: digital signature only; extended: server then client authentication;
  // basic constraints present, not a CA.
  EXPECT_EQ(X509_get_key_usage(c), uint32_t(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extension_flags(c) & (EXFLAG_BCONS | EXFLAG_CA), uint32_t(EXFLAG_BCONS));
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(c, NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 1)), NID_client_auth);
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);

  // Serial number is non-negative and at most 128 bits; a second device gets another.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(bn));
  EXPECT_LE(BN_num_bits(bn), 128);
  TempDir other;
  Identity id2 = MustLoad(other.path());
  EXPECT_NE(ASN1_INTEGER_cmp(serial, X509_get0_serialNumber(id2.cert())), 0);
  BN_free(bn);
}

TEST(Identity, UsableAsTLSCertificate) {
  TempDir dir;
  Identity id = MustLoad(dir.path());
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx, id.TLSCert.Certificate.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx, id.TLSCert.PrivateKey.get()), 1);
  EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1);
  SSL_CTX_free(ctx);
  // The context held its own references; the identity's objects are still usable.
  EXPECT_EQ(FingerprintOf(id.cert()), id.Fingerprint);
}

TEST(Identity, DamagedFilesFailAndAreNotReplaced) {
  TempDir good;
  MustLoad(good.path());
  const std::string goodCert = Slurp(good.file("cert.pem"));
  const std::string goodKey = Slurp(good.file("key.pem"));
  TempDir other;
  MustLoad(other.path());
  const std::string otherKey = Slurp(other.file("key.pem"));

  struct Case {
    const char* name;
    std::string cert;
    std::optional<std::string> key;  // nullopt: key.pem missing
  };
  const Case cases[] = {
      {"key missing", goodCert, std::nullopt},
      {"cert garbage", "garbage\n", goodKey},
      {"cert empty", "", goodKey},
      {"cert block with bad content",
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", goodKey},
      {"cert truncated", goodCert.substr(0, goodCert.size() / 2), goodKey},
      {"key of another device", goodCert, otherKey},
      {"key garbage", goodCert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
      {"key holds a certificate", goodCert, goodCert},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    ASSERT_FALSE(WriteFile(dir.file("cert.pem"), tc.cert));
    if (tc.key) {
      ASSERT_FALSE(WriteFile(dir.file("key.pem"), *tc.key));
    }
    auto id = Load(dir.path());
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().message().rfind("加载证书失败: ", 0), 0u) << id.error().message();
    EXPECT_EQ(Slurp(dir.file("cert.pem")), tc.cert);
    if (tc.key) {
      EXPECT_EQ(Slurp(dir.file("key.pem")), *tc.key);
    } else {
      EXPECT_FALSE(FileExists(dir.file("key.pem")));
    }
  }
}

TEST(Identity, MissingCertReplacesOldKey) {
  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.file("key.pem"), "old key", 0644));
  Identity id = MustLoad(dir.path());
  EXPECT_NE(Slurp(dir.file("key.pem")), "old key");
  EXPECT_EQ(Mode(dir.file("key.pem")), 0600u);
  EXPECT_EQ(MustLoad(dir.path()).Fingerprint, id.Fingerprint);
}

TEST(Identity, GenerateStopsWhenCertCannotBeWritten) {
  TempDir dir;
  auto id = Load(dir.file("missing"));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(IsNotExist(id.error()));
  EXPECT_FALSE(FileExists(dir.file("missing")));
}

}  // namespace
}  // namespace fv::identity
