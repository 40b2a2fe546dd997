// Test helpers for the transport: in-memory streams, Ed25519 identities, child processes.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/stream.h"
#include "transport/tls.h"

namespace fv::transport::testing {

// A stream that reads from a fixed byte string (at most `chunk` bytes per Read) and records
// every Write call.
class MemStream : public Stream {
 public:
  explicit MemStream(std::string input = {}, size_t chunk = 1 << 20) : in_(std::move(input)), chunk_(chunk) {}

  Result<size_t> Read(void* p, size_t n, Deadline) override {
    if (closed_) return ErrClosed();
    if (pos_ >= in_.size()) return ErrEOF();
    size_t k = std::min({n, chunk_, in_.size() - pos_});
    std::memcpy(p, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Write(const void* p, size_t n, Deadline) override {
    std::lock_guard lk(mu_);
    writes_.emplace_back(static_cast<const char*>(p), n);
    return {};
  }
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "mem:0"; }

  size_t consumed() const { return pos_; }
  std::vector<std::string> writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::string written() const {
    std::string all;
    for (auto& w : writes()) all += w;
    return all;
  }

 private:
  std::string in_;
  size_t chunk_;
  size_t pos_ = 0;
  bool closed_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// A frame's bytes: the 4-byte big-endian length, the header text and the body.
inline std::string RawFrame(const std::string& head, const std::string& body = {}) {
  uint32_t n = uint32_t(head.size());
  std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  return out + head + body;
}
inline std::string RawLen(uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

// A pair of connected plain streams over a Unix socketpair.
inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> StreamPair() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  return {NewSocketStream(sv[0]), NewSocketStream(sv[1])};
}

// An Ed25519 key with a self-signed certificate, as a device identity would hold them.
struct TestIdentity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
  std::string fp;

  static TestIdentity Make(const std::string& cn = "ferrovane-test") {
    TestIdentity id;
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    id.key.reset(k, EVP_PKEY_free);
    X509* c = X509_new();
    id.cert.reset(c, X509_free);
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, k);
    X509_sign(c, k, nullptr);
    id.fp = SpkiFingerprint(c);
    return id;
  }

  TlsConfigPtr Config(TrustFunc trusts) const {
    auto r = MutualTLS(cert.get(), key.get(), std::move(trusts));
    if (!r.ok()) std::abort();
    return *r;
  }

  // Writes cert.pem and key.pem into dir; returns {cert path, key path}.
  std::pair<std::string, std::string> WritePem(const std::string& dir, const std::string& stem) const {
    std::string cp = dir + "/" + stem + "-cert.pem", kp = dir + "/" + stem + "-key.pem";
    FILE* f = std::fopen(cp.c_str(), "w");
    PEM_write_X509(f, cert.get());
    std::fclose(f);
    f = std::fopen(kp.c_str(), "w");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return {cp, kp};
  }
};

inline TrustFunc TrustOnly(std::string fp) {
  return [fp](const std::string& got) { return got == fp; };
}

// A child process running `sh -c cmd` with stdin from `in_path` and stdout+stderr to
// `out_path`. Killed (process group) on destruction.
class Child {
 public:
  Child(const std::string& cmd, const std::string& in_path, const std::string& out_path) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      FILE* in = std::freopen(in_path.c_str(), "r", stdin);
      FILE* out = std::freopen(out_path.c_str(), "w", stdout);
      if (!in || !out) _exit(127);
      dup2(1, 2);
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // True once the process has ended; its status in *status.
  bool Exited(int* status = nullptr) {
    if (exited_) {
      if (status) *status = status_;
      return true;
    }
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (status) *status = status_;
      return true;
    }
    return false;
  }
  void Kill() {
    if (pid_ > 0 && !exited_) kill(-pid_, SIGKILL);
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace fv::transport::testing
