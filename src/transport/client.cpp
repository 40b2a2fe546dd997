/*
 * Dials a TCP address under one deadline and the context's cancellation, then optionally runs the
 * client side of the TLS handshake. Dial splits and resolves the address and hands each result in
 * turn to ConnectOne, which starts a non-blocking connect and polls both the socket and an
 * eventfd. A CancelHook writes to that eventfd on cancellation, so a poll in progress wakes at
 * once. Backoff stands apart and only maps an attempt number to a capped wait.
 */
#include "transport/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "base/format.h"
#include "transport/socket.h"

namespace fv::transport {

namespace {

// Splits at the last colon: "[fe80::1]:443" gives host "fe80::1" and port "443", while "a:b:80" is
// refused. The port must be 1 to 5 decimal digits no greater than 65535; an empty host is
// accepted.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  else if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  if (port.empty() || port.size() > 5) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return std::stoi(port) <= 65535;
}

// Connects one address before the deadline; the eventfd wakes the wait on cancellation.
Result<int> ConnectOne(const addrinfo* ai, Deadline deadline, int wake) {
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return detail::SysError("socket", errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    int e = errno;
    ::close(fd);
    return detail::SysError("connect", e);
  }
  while (true) {
    // Rounded up, so 0.3 ms left still polls for 1 ms instead of 0; the clock is re-read after
    // every EINTR.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      ::close(fd);
      return Error::Timeout("i/o timeout");
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, left > INT_MAX ? INT_MAX : int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      return detail::SysError("poll", e);
    }
    if (p[1].revents) {
      ::close(fd);
      return ErrClosed();  // the caller reports the cancellation
    }
    if (p[0].revents) break;
  }
  // POLLOUT only says the connect finished; SO_ERROR tells whether it succeeded.
  int soerr = 0;
  socklen_t len = sizeof soerr;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
  if (soerr != 0) {
    ::close(fd);
    return detail::SysError("connect", soerr);
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, TlsConfigPtr tls,
                                   const DialOptions& opts) {
  const std::string where(addr);
  std::string host, port;
  if (!SplitHostPort(addr, host, port))
    return Error::New(Sprintf("dial tcp %s: address %s: bad host:port", where, where));
  if (ctx.done()) return Errorf("dial tcp %s: %w", where, ctx.err());

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  // An empty host passes null, which getaddrinfo resolves to a loopback address.
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    hints.ai_flags = AI_NUMERICSERV;  // loopback-only hosts have no "configured" address
    gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  }
  if (gai != 0) return Error::New(Sprintf("dial tcp %s: lookup %s: %s", where, host, gai_strerror(gai)));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    freeaddrinfo(res);
    return detail::SysError("eventfd", errno);
  }
  // One deadline covers every resolved address, so a slow first address uses up time meant for the
  // rest.
  const Deadline deadline = Clock::now() + opts.connect_timeout;
  Result<int> fd = Error::New("no address");
  {
    // The eventfd is never read, so once written it stays readable and every later ConnectOne
    // returns at once. The hook's scope ends before the eventfd is closed, and Disarm waits out a
    // running callback, so the write never reaches a closed descriptor.
    detail::CancelHook hook(ctx, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      fd = ConnectOne(ai, deadline, wake);
      // A time-out ends the loop because the shared deadline has passed for every remaining
      // address; other errors move on, and the last one is reported.
      if (fd.ok() || ctx.done() || fd.error().is_timeout()) break;
    }
  }
  ::close(wake);
  freeaddrinfo(res);
  // Cancellation wins even over a connect that just succeeded; that descriptor is closed.
  if (ctx.done()) {
    if (fd.ok()) ::close(*fd);
    return Errorf("dial tcp %s: %w", where, ctx.err());
  }
  if (!fd.ok()) {
    if (fd.error().is_timeout()) return Error::Timeout(Sprintf("dial tcp %s: i/o timeout", where));
    return Errorf("dial tcp %s: %w", where, fd.error());
  }
  detail::TuneTCP(*fd);

  if (!tls) return NewConn(NewSocketStream(*fd));
  auto s = TlsHandshake(*fd, std::move(tls), /*server=*/false, Clock::now() + opts.handshake_timeout, ctx);
  if (!s.ok()) return s.error();
  return NewConn(std::move(*s));
}

std::chrono::milliseconds Backoff(int attempt) {
  using std::chrono::seconds;
  if (attempt < 0) attempt = 0;
  // Attempts 0 to 4 give 1, 2, 4, 8 and 16 s; a negative attempt counts as 0.
  if (attempt >= 5) return seconds(30);  // 2^5 s is already past the cap
  return seconds(int64_t(1) << attempt);
}

}  // namespace fv::transport
