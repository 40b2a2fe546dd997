/*
 * Provides plain TCP for pairing with poll-based waits that a separate eventfd can interrupt.
 * Listener binds one dual-stack socket when IPv6 is available, and Accept loops over a
 * non-blocking accept4, polling both the listening socket and the eventfd that Close writes.
 * DialTCP resolves the address, then tries each result through ConnectOne under one shared
 * deadline; cancelling the context writes the wake eventfd. DeadlineStream narrows every read and
 * write deadline to one overall deadline. localIPv4s walks the interface list.
 */
#include "pairing/net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"

namespace fv::pairing {
namespace {

// Builds the error text as "op: <strerror text>" from a saved errno value, so callers must capture
// errno before any call that can overwrite it.
Error SysError(const char* op, int e) { return Error::New(Sprintf("%s: %s", op, std::strerror(e))); }

// Turns a deadline into a poll timeout: -1 waits forever, 0 means already expired, and anything
// larger is clamped to INT_MAX. Rounding up means a deadline 0.3 ms away gives 1, not an early 0.
int PollMillis(Deadline deadline) {
  if (deadline == transport::kNoDeadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void Wake(int fd) {
  uint64_t one = 1;
  // Adding 1 to the eventfd counter makes it readable. Nobody ever reads the counter back, so it
  // stays readable and every later poll on it returns at once.
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
}

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  // The last colon separates the port. "[::1]:80" gives host "::1" and port "80"; ":80" gives an
  // empty host.
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    // An unbracketed host that still contains a colon, such as "::1:80", is ambiguous and is
    // refused.
    return false;
  }
  host = std::string(h);
  port = std::string(addr.substr(colon + 1));
  // "host:" with an empty port is refused.
  return !port.empty();
}

// One connect attempt, waiting on the socket and the wake descriptor.
Result<int> ConnectOne(const addrinfo* ai, Deadline deadline, int wake) {
  // The socket is non-blocking so that connect returns EINPROGRESS and the wait can happen in
  // poll, which also watches the wake descriptor.
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      int e = errno;
      ::close(fd);
      return SysError("connect", e);
    }
    while (true) {
      // The timeout is recomputed on every pass, so retries after EINTR do not stretch the
      // deadline.
      int ms = PollMillis(deadline);
      if (ms == 0) {
        ::close(fd);
        return Error::Timeout("i/o timeout");
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      int r = ::poll(p, 2, ms);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        int e = errno;
        ::close(fd);
        return SysError("poll", e);
      }
      // The wake descriptor is checked before the socket, so cancellation wins even when the
      // connect finishes in the same poll.
      if (p[1].revents) {
        ::close(fd);
        return transport::ErrClosed();
      }
      if (p[0].revents) break;
    }
    // Readiness alone does not mean success. SO_ERROR holds the outcome of the asynchronous
    // connect, and 0 means connected.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      ::close(fd);
      return SysError("connect", soerr);
    }
  }
  // The descriptor stays non-blocking and passes to the caller.
  return fd;
}

// Each call's deadline is narrowed with std::min against the overall deadline fixed at
// construction.
class DeadlineStream : public Stream {
 public:
  DeadlineStream(std::unique_ptr<Stream> raw, Deadline d) : raw_(std::move(raw)), deadline_(d) {}
  Result<size_t> Read(void* p, size_t n, Deadline d) override {
    return raw_->Read(p, n, std::min(d, deadline_));
  }
  Error Write(const void* p, size_t n, Deadline d) override {
    return raw_->Write(p, n, std::min(d, deadline_));
  }
  void Close() override { raw_->Close(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }
  std::optional<std::string> PeerFingerprint() const override { return raw_->PeerFingerprint(); }

 private:
  std::unique_ptr<Stream> raw_;
  Deadline deadline_;
};

}  // namespace

Result<std::unique_ptr<Listener>> Listener::Listen(int port) {
  // IPv6 is tried first; only when an IPv6 socket cannot be created does the listener fall back to
  // IPv4.
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    ::close(fd);
    return Error::New(Sprintf("listen tcp :%d: %s", port, std::strerror(e)));
  }
  // getsockname reports the port actually bound, which matters when port 0 asked the system to
  // choose one.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                       : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return SysError("eventfd", e);
  }
  return std::unique_ptr<Listener>(new Listener(fd, wake, bound));
}

Listener::~Listener() {
  ::close(fd_);
  ::close(wake_);
}

void Listener::Close() {
  // exchange lets only the first call shut down and wake; every later call returns immediately.
  if (closed_.exchange(true)) return;
  // Stop listening now, so that a newer session can bind the same port before this one's
  // accepting thread has let go of the descriptor.
  ::shutdown(fd_, SHUT_RDWR);
  Wake(wake_);
}

Result<std::unique_ptr<Stream>> Listener::Accept(Deadline deadline) {
  while (true) {
    // closed_ is checked on every pass, so once Close has run, Accept returns ErrClosed even if it
    // woke for a pending connection.
    if (closed_.load()) return transport::ErrClosed();
    int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd >= 0) return transport::NewSocketStream(cfd);
    // These errno values mean no connection is pending yet, a signal arrived, or a client left
    // before it was accepted; all of them lead to another wait.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      return SysError("accept", errno);
    }
    int ms = PollMillis(deadline);
    if (ms == 0) return Error::Timeout(Sprintf("accept tcp [::]:%d: i/o timeout", port_));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, ms);
    // The poll result is otherwise ignored. After any wake-up, EINTR or time-out, the loop retries
    // accept4 and re-checks closed_; an expired deadline shows up as ms == 0 on the next pass.
    if (r < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, std::string_view addr,
                                        Clock::duration timeout) {
  const std::string where(addr);
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) {
    return Error::New(Sprintf("dial tcp %s: address %s: bad host:port", where, where));
  }
  if (ctx.done()) return Errorf("dial tcp %s: %w", where, ctx.err());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // An empty host passes nullptr. Without AI_PASSIVE, getaddrinfo then resolves to the loopback
  // address.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) {
    return Error::New(Sprintf("dial tcp %s: lookup %s: %s", where, host, gai_strerror(gai)));
  }
  // The wake descriptor is shared with the cancel callback, which may still be running when
  // this function returns; whoever lets go of it last closes it.
  struct WakeFd {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  // The shared_ptr captured by the cancel callback keeps the eventfd open until both this function
  // and the callback have released it.
  auto wake = std::make_shared<WakeFd>();
  if (wake->fd < 0) {
    ::freeaddrinfo(res);
    return SysError("eventfd", errno);
  }
  // One deadline covers every address tried, not each address separately.
  const Deadline deadline = Clock::now() + timeout;
  Result<int> fd = Error::New("no address");
  {
    // The cancel registration lives only for the connect loop.
    auto reg = ctx.on_cancel([wake] { Wake(wake->fd); });
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      fd = ConnectOne(ai, deadline, wake->fd);
      // The loop stops on success, cancellation or a time-out; any other failure moves on to the
      // next address, keeping the last error. When the lookup returns nothing, the error stays "no
      // address".
      if (fd.ok() || ctx.done() || fd.error().is_timeout()) break;
    }
  }
  ::freeaddrinfo(res);
  // Cancellation takes precedence even over a successful connect, whose socket is then closed.
  if (ctx.done()) {
    if (fd.ok()) ::close(*fd);
    return Errorf("dial tcp %s: %w", where, ctx.err());
  }
  if (!fd.ok()) return Errorf("dial tcp %s: %w", where, fd.error());
  return transport::NewSocketStream(*fd);
}

std::unique_ptr<Stream> WithDeadline(std::unique_ptr<Stream> raw, Deadline deadline) {
  return std::make_unique<DeadlineStream>(std::move(raw), deadline);
}

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::vector<std::string> localIPv4s() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    in_addr v4{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      // In an IPv4-mapped address (::ffff:a.b.c.d), the last four bytes hold the IPv4 address.
      std::memcpy(&v4, a6->s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;  // loopback
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v4, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace fv::pairing
