/*
 * Accepts TCP connections on a dual-stack listener and hands each one, on its own detached thread,
 * to the caller's handler after an optional TLS server handshake. Listen opens the socket, reports
 * the bound port, then loops on accept4 until it fails; cancellation comes through a CancelHook
 * that shuts the listening socket down so the blocked accept returns. TuneTCP is applied to every
 * accepted and every dialed socket.
 */
#include "transport/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "i18n/i18n.h"
#include "transport/socket.h"

namespace fv::transport {

namespace detail {

void TuneTCP(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  // The same 15 s is both the idle time before the first probe and the gap between probes.
  int idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

}  // namespace detail

namespace {

// A listening socket on every local address: IPv6 with IPv4-mapped addresses when the host
// has IPv6, plain IPv4 otherwise. Returns the descriptor or the failed call's error.
Result<int> OpenListener(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return detail::SysError(Sprintf("listen tcp :%d: socket", port).c_str(), errno);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    // Clearing IPV6_V6ONLY lets the IPv6 socket also accept IPv4 clients as mapped addresses.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(uint16_t(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // op names the last call attempted, so the error tells bind and listen failures apart.
  const char* op = "bind";
  if (rc == 0) {
    rc = ::listen(fd, SOMAXCONN);
    op = "listen";
  }
  if (rc != 0) {
    int e = errno;
    ::close(fd);
    return detail::SysError(Sprintf("listen tcp :%d: %s", port, op).c_str(), e);
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // -1 when the address cannot be read.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void Serve(int fd, const Context& ctx, const TlsConfigPtr& tls, Clock::duration hs_timeout,
           const std::shared_ptr<OnConn>& onConn) {
  std::unique_ptr<Stream> stream;
  if (tls) {
    auto r = TlsHandshake(fd, tls, /*server=*/true, Clock::now() + hs_timeout, ctx);
    if (!r.ok()) return;  // refused or broken handshakes are dropped without a word
    stream = std::move(*r);
  } else {
    stream = NewSocketStream(fd);
  }
  (*onConn)(NewConn(std::move(stream)));
}

}  // namespace

Error Listen(const Context& ctx, int port, TlsConfigPtr tls, OnConn onConn, const ListenOptions& opts) {
  auto lf = OpenListener(port);
  if (!lf.ok()) return i18n::TErrorf("transport.listen_fail", port, lf.error());
  const int fd = *lf;
  if (opts.on_listening) opts.on_listening(BoundPort(fd));

  // Each connection thread holds a pointer to this one handler, so it lives until the last thread
  // ends.
  auto handler = std::make_shared<OnConn>(std::move(onConn));
  detail::CancelHook hook(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });
  Error result;
  while (true) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      int e = errno;
      // Interrupted calls and clients that reset before acceptance do not end the loop.
      if (e == EINTR || e == ECONNABORTED) continue;
      // After the hook's shutdown accept fails with some errno; checking the context reports that
      // as cancellation instead of an accept failure.
      if (ctx.done())
        result = ctx.err();
      else
        result = i18n::TErrorf("transport.accept_fail", detail::SysError("accept", e));
      break;
    }
    detail::TuneTCP(c);
    try {
      // std::thread copies its arguments, so each thread keeps its own context, TLS config and
      // descriptor; if no thread can start, the socket is closed and accepting goes on.
      std::thread(Serve, c, ctx, tls, opts.handshake_timeout, handler).detach();
    } catch (const std::system_error&) {
      ::close(c);
    }
  }
  // Disarming before closing keeps the hook from shutting down a descriptor number already closed
  // and reused.
  hook.Disarm();
  ::close(fd);
  return result;
}

}  // namespace fv::transport
