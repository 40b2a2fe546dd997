/*
 * Implements the TLS stream over a non-blocking socket with OpenSSL. TlsHandshake builds a
 * TlsStream, Init attaches an SSL object and a socket BIO that writes with send(MSG_NOSIGNAL), and
 * Handshake drives SSL_do_handshake through the same Op loop that Read and Write use. Op holds mu_
 * only around each OpenSSL call and polls the socket outside it, so a reader and a writer can
 * interleave and Close can still grab the lock briefly. MutualTLS installs VerifyPeer as the
 * certificate verify callback. It accepts a peer on the leaf's SPKI fingerprint alone and, when it
 * refuses one, leaves a readable reason on the stream through the SSL app data.
 */
#include "transport/tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "transport/socket.h"

namespace fv::transport {

namespace {

constexpr char kServerName[] = "ferrovane";

// Error text of the first queued OpenSSL error, or a fallback.
std::string OpenSSLReason(unsigned long code, const char* fallback) {
  // A zero code means nothing was queued. Otherwise the short reason string is preferred, and the
  // fully formatted error text is used when the code has no registered reason.
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer is gone. This
// method is the socket BIO with send(MSG_NOSIGNAL) for writing, so a dead peer is an error.
int SendNoSignal(BIO* b, const char* in, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  // Retry flags are cleared first so a want-write left from an earlier call does not survive a
  // send that succeeds.
  BIO_clear_retry_flags(b);
  ssize_t r;
  do {
    // EINTR is retried here, so an interrupted send never reaches OpenSSL as a failure.
    r = ::send(fd, in, size_t(len), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  // EAGAIN sets the retry flag so OpenSSL reports SSL_ERROR_WANT_WRITE and Op polls for POLLOUT.
  // Any other negative result keeps no retry flag and surfaces as SSL_ERROR_SYSCALL with errno
  // intact.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(b);
  return int(r);
}

const BIO_METHOD* SocketMethod() {
  // Built once, on first use, even with concurrent callers. A null result from BIO_meth_new stays
  // null for the life of the process, and Init then reports "BIO_new failed".
  static BIO_METHOD* method = [] {
    const BIO_METHOD* base = BIO_s_socket();
    // A fresh type index with the source/sink and descriptor flags. Every operation except write
    // is borrowed from OpenSSL's socket BIO.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "ferrovane socket");
    if (!m) return m;
    BIO_meth_set_write(m, SendNoSignal);
    BIO_meth_set_read(m, BIO_meth_get_read(base));
    BIO_meth_set_puts(m, BIO_meth_get_puts(base));
    // Borrowing ctrl keeps BIO_set_fd and BIO_get_fd working, which Init and SendNoSignal rely on.
    BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
    BIO_meth_set_create(m, BIO_meth_get_create(base));
    BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
    return m;
  }();
  return method;
}

class TlsStream final : public Stream {
 public:
  // sock_ takes over the descriptor at once, so it is released when the stream is destroyed,
  // whatever happens after.
  TlsStream(int fd, TlsConfigPtr conf) : sock_(fd), conf_(std::move(conf)) {}
  ~TlsStream() override {
    if (ssl_) SSL_free(ssl_);
  }

  // Must run before Handshake. If it fails after SSL_new, ssl_ is already set and the destructor
  // frees it.
  Error Init(bool server) {
    ssl_ = SSL_new(conf_->ssl_ctx());
    if (!ssl_) return Error::New("tls: " + OpenSSLReason(ERR_get_error(), "SSL_new failed"));
    // Lets VerifyPeer reach this stream from the SSL object and record why a peer was refused.
    SSL_set_app_data(ssl_, this);
    const BIO_METHOD* method = SocketMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (!bio) return Error::New("tls: " + OpenSSLReason(ERR_get_error(), "BIO_new failed"));
    // BIO_NOCLOSE: freeing ssl_ frees the BIO but leaves the descriptor to sock_.
    BIO_set_fd(bio, sock_.fd(), BIO_NOCLOSE);
    // One BIO serves both directions, and SSL_set_bio takes it over, so it is never freed
    // separately.
    SSL_set_bio(ssl_, bio, bio);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      // The client always sends the same fixed server name; nothing on either side checks it.
      SSL_set_tlsext_host_name(ssl_, kServerName);
    }
    return {};
  }

  Error Handshake(Deadline deadline, const Context& ctx) {
    {
      // The hook ties cancellation of ctx to shutting the socket down, which makes a poll waiting
      // inside Op return. The inner scope removes the hook before the certificate is read.
      detail::CancelHook hook(ctx, [this] { sock_.Shutdown(); });
      auto r = Op([this](size_t*) { return SSL_do_handshake(ssl_); }, deadline, "tls handshake");
      if (!r.ok()) {
        // A refusal recorded by VerifyPeer wins over OpenSSL's generic verify failure. After that,
        // cancellation wins over whatever error the shut socket produced.
        if (!verify_error_.empty()) return Error::New(verify_error_);
        if (ctx.done()) return ctx.err();
        return r.error();
      }
    }
    // A cancellation that arrives just after a successful handshake still fails the call.
    if (ctx.done()) return ctx.err();
    // The verify callback has already vetted the certificate; a peer that sent none ends here.
    X509* peer = SSL_get0_peer_certificate(ssl_);
    if (!peer) return Error::New(i18n::T("tls.no_peer_cert"));
    // Written once, before the stream is handed out, so PeerFingerprint reads it without the lock.
    peer_fp_ = SpkiFingerprint(peer);
    return {};
  }

  Result<size_t> Read(void* p, size_t n, Deadline deadline) override {
    // A zero-length read returns 0 without calling OpenSSL, because Op counts only a positive
    // return as success.
    if (n == 0) return size_t(0);
    return Op([&](size_t* got) { return SSL_read_ex(ssl_, p, n, got); }, deadline, "read");
  }

  Error Write(const void* p, size_t n, Deadline deadline) override {
    const char* c = static_cast<const char*>(p);
    // Loops because partial-write mode lets one SSL_write_ex accept fewer bytes than asked. For
    // example, 20000 bytes may go out as 16384 and then 3616.
    while (n > 0) {
      auto r = Op([&](size_t* put) { return SSL_write_ex(ssl_, c, n, put); }, deadline, "write");
      if (!r.ok()) return r.error();
      c += *r;
      n -= *r;
    }
    return {};
  }

  void Close() override {
    // Later calls return here. Only the first one marks the socket, sends the alert and shuts the
    // socket down.
    if (sock_.closed()) return;
    // Marking first makes every Op loop return ErrClosed on its next pass, instead of retrying.
    sock_.MarkClosed();
    // Say goodbye when nobody is inside OpenSSL right now; the alert goes out only if the
    // socket buffer takes it at once.
    if (mu_.try_lock()) {
      // close_notify is sent only after a completed handshake. Its result is ignored, and its
      // queued errors are dropped so they do not show up in a later call on this thread.
      if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
      ERR_clear_error();
      mu_.unlock();
    }
    // Wakes any poll in Op. The descriptor itself stays open until destruction.
    sock_.Shutdown();
  }

  std::string RemoteAddr() const override { return sock_.remote(); }
  std::optional<std::string> PeerFingerprint() const override {
    // Empty until a handshake has succeeded.
    if (peer_fp_.empty()) return std::nullopt;
    return peer_fp_;
  }

  // Called by the verify callback, inside SSL_do_handshake (so under mu_).
  void SetVerifyError(std::string msg) { verify_error_ = std::move(msg); }

 private:
  // Runs one non-blocking OpenSSL call under the SSL lock and waits outside it for whatever
  // the call needs, until it succeeds, fails, the deadline passes or the stream is closed.
  template <class F>
  Result<size_t> Op(F&& f, Deadline deadline, const char* op) {
    while (true) {
      // Checked at the top of every pass, so a Close between waits ends the loop.
      if (sock_.closed()) return ErrClosed();
      int ssl_err;
      unsigned long code = 0;
      int sys_errno = 0;
      {
        std::lock_guard lk(mu_);
        // The queue and errno are cleared first, so what is read after the call belongs to this
        // call alone.
        ERR_clear_error();
        errno = 0;
        size_t n = 0;
        int ret = f(&n);
        // For SSL_do_handshake, the 1 it returns counts as success, and n stays 0.
        if (ret > 0) return n;
        ssl_err = SSL_get_error(ssl_, ret);
        // errno and the first queued error are captured while still under the lock, before another
        // thread's OpenSSL call can overwrite them.
        sys_errno = errno;
        code = ERR_get_error();
        ERR_clear_error();
      }
      // The wait happens with the lock released, so a write can proceed while a read waits for
      // input.
      switch (ssl_err) {
        case SSL_ERROR_WANT_READ:
          // The direction to wait for comes from OpenSSL, not from the operation: a read may need
          // to write, and a handshake or a write may need to read.
          if (Error e = sock_.Wait(POLLIN, deadline, op)) return e;
          continue;
        case SSL_ERROR_WANT_WRITE:
          if (Error e = sock_.Wait(POLLOUT, deadline, op)) return e;
          continue;
        case SSL_ERROR_ZERO_RETURN:
          // The peer's close_notify is a clean end. Seen after our own Close, it counts as closed.
          return sock_.closed() ? ErrClosed() : ErrEOF();
        case SSL_ERROR_SYSCALL:
          if (sock_.closed()) return ErrClosed();
          // No queued error and no errno is treated as a plain end of stream.
          if (code == 0 && sys_errno == 0) return ErrEOF();
          // A system error with errno set, such as a reset connection, is reported as that error.
          if (code == 0) return detail::SysError(op, sys_errno);
          return Error::New(Sprintf("%s: tls: %s", op, OpenSSLReason(code, "error")));
        default:
          if (sock_.closed()) return ErrClosed();
          return Error::New(Sprintf("%s: tls: %s", op, OpenSSLReason(code, "protocol error")));
      }
    }
  }

  detail::Socket sock_;
  TlsConfigPtr conf_;
  SSL* ssl_ = nullptr;
  // Serialises every call into ssl_. It is never held while waiting on the socket.
  std::mutex mu_;
  // Set by VerifyPeer during the handshake and read by Handshake after the handshake failed.
  std::string verify_error_;
  std::string peer_fp_;
};

// Replaces chain verification: any chain is fine, only the leaf's key fingerprint counts.
int VerifyPeer(X509_STORE_CTX* store, void* arg) {
  // arg is the TlsConfig that MutualTLS registered. It lives as long as any stream holds conf_.
  const auto* conf = static_cast<const TlsConfig*>(arg);
  // The SSL object comes from the store's ex-data slot and the stream from its app data. If either
  // is missing, the reason text is simply not recorded.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* stream = ssl ? static_cast<TlsStream*>(SSL_get_app_data(ssl)) : nullptr;
  // Only the leaf certificate is examined; any intermediates are ignored.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) {
    if (stream) stream->SetVerifyError(i18n::T("tls.no_peer_cert"));
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::string fp = SpkiFingerprint(leaf);
  // An empty fingerprint (the key could not be encoded) is refused without asking the trust
  // function.
  if (!fp.empty() && conf->Trusts(fp)) {
    // X509_V_OK plus a return of 1 accepts the peer, with no chain or host-name checks.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  // The refusal names the first 12 hex digits of the fingerprint.
  if (stream) stream->SetVerifyError(i18n::Tf("tls.untrusted_fp", fp.substr(0, 12)));
  // Returning 0 with SSL_VERIFY_PEER set aborts the handshake, and OpenSSL sends the peer an
  // alert.
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

}  // namespace

TlsConfig::~TlsConfig() {
  // ctx_ is null when SSL_CTX_new failed in MutualTLS.
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string SpkiFingerprint(const X509* cert) {
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(cert);
  if (!pub) return "";
  unsigned char* der = nullptr;
  // With *der null, i2d allocates the DER buffer itself; it is freed below with OPENSSL_free.
  int len = i2d_X509_PUBKEY(pub, &der);
  // A failed encoding gives the empty string, which VerifyPeer refuses.
  if (len <= 0) return "";
  auto sum = Sha256(der, size_t(len));
  OPENSSL_free(der);
  return HexLower(sum.data(), sum.size());
}

Result<TlsConfigPtr> MutualTLS(X509* cert, EVP_PKEY* key, TrustFunc trusts) {
  if (!cert || !key) return Error::New("tls: certificate and key are required");
  // Built with new because the constructor is private and only MutualTLS is a friend; make_shared
  // could not reach it.
  std::shared_ptr<TlsConfig> conf(new TlsConfig());
  conf->trusts_ = std::move(trusts);
  auto fail = [](const char* what) {
    return Error::New(Sprintf("tls: %s: %s", what, OpenSSLReason(ERR_get_error(), "error")));
  };
  // Clearing the queue makes fail report the error of the call that just failed, not an older one.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return fail("SSL_CTX_new");
  // Stored immediately so the destructor frees the context on any later failure.
  conf->ctx_ = ctx;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) return fail("min version");
  if (SSL_CTX_use_certificate(ctx, cert) != 1) return fail("certificate");
  if (SSL_CTX_use_PrivateKey(ctx, key) != 1) return fail("private key");
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("key does not match certificate");
  // No tickets and no session cache: every connection runs a full handshake, so VerifyPeer sees
  // every peer. SSL_OP_IGNORE_UNEXPECTED_EOF makes a bare EOF read as SSL_ERROR_ZERO_RETURN, which
  // Op turns into ErrEOF.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Partial writes let Write's loop advance. A moving buffer allows a retried write to pass a
  // different pointer for the same bytes.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Peers are verified on both sides, and a server refuses a client that sends no certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // This callback replaces OpenSSL's chain verification entirely. conf.get() is stored as a raw
  // pointer and stays valid while the config lives.
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPeer, conf.get());
  return TlsConfigPtr(std::move(conf));
}

Result<std::unique_ptr<Stream>> TlsHandshake(int fd, TlsConfigPtr conf, bool server,
                                             Deadline deadline, const Context& ctx) {
  // The stream owns the descriptor from here on, so even an Init failure releases it when s goes
  // out of scope.
  auto s = std::make_unique<TlsStream>(fd, std::move(conf));
  if (Error e = s->Init(server)) return e;
  if (Error e = s->Handshake(deadline, ctx)) {
    // Close sends close_notify only when the handshake had finished. Destroying s then releases
    // the descriptor.
    s->Close();
    return e;
  }
  return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace fv::transport
