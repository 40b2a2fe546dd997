/*
 * Provides the shared error values, socket-address formatting, the CancelHook and Socket helpers,
 * and the plain-TCP Stream built on them. SocketStream calls recv and send without blocking and,
 * when they would block, waits in Socket::Wait, which polls until the caller's deadline. Close
 * goes through Socket::Shutdown, which sets the closed flag and shuts the descriptor down, so a
 * reader or writer blocked in poll wakes and reports ErrClosed.
 */
#include "transport/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "base/format.h"
#include "transport/socket.h"

namespace fv::transport {

// Each of these returns the same static object on every call.
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

std::string FormatSockaddr(const void* p, size_t len) {
  const auto* sa = static_cast<const sockaddr*>(p);
  char host[INET6_ADDRSTRLEN] = {};
  if (len >= sizeof(sockaddr_in) && sa->sa_family == AF_INET) {
    const auto* in = static_cast<const sockaddr_in*>(p);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  if (len >= sizeof(sockaddr_in6) && sa->sa_family == AF_INET6) {
    const auto* in6 = static_cast<const sockaddr_in6*>(p);
    int port = ntohs(in6->sin6_port);
    // IPv4 clients of the dual-stack listener arrive as mapped IPv6 addresses and are printed as
    // plain IPv4 from the last four bytes.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return Sprintf("%s:%d", host, port);
    }
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    std::string h = host;
    // A link-local scope is appended as %name, or as %index when the interface has no name, e.g.
    // "[fe80::1%eth0]:22".
    if (in6->sin6_scope_id != 0) {
      char ifname[IF_NAMESIZE] = {};
      if (if_indextoname(in6->sin6_scope_id, ifname))
        h += std::string("%") + ifname;
      else
        h += Sprintf("%%%d", in6->sin6_scope_id);
    }
    return Sprintf("[%s]:%d", h, port);
  }
  // Other families, or a length too short for the family, give an empty string.
  return "";
}

namespace detail {

CancelHook::CancelHook(const Context& ctx, std::function<void()> fn) : s_(std::make_shared<State>()) {
  s_->fn = std::move(fn);
  // The lambda holds its own reference to the state, so a callback that runs after the hook is
  // gone still finds a live mutex and flag.
  reg_ = ctx.on_cancel([s = s_] {
    std::lock_guard lk(s->mu);
    if (s->armed) s->fn();
  });
}

void CancelHook::Disarm() {
  // The registration is dropped first; taking the mutex then waits for a callback already inside
  // fn, and afterwards fn never runs again.
  reg_.reset();
  std::lock_guard lk(s_->mu);
  s_->armed = false;
}

Error SysError(const char* op, int err) { return Error::New(Sprintf("%s: %s", op, std::strerror(err))); }

Socket::Socket(int fd) : fd_(fd) {
  int fl = fcntl(fd_, F_GETFL);
  if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = FormatSockaddr(&ss, len);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::Shutdown() {
  // The flag is set before the shutdown, so a poll woken by it sees closed and returns ErrClosed
  // instead of retrying.
  closed_.store(true, std::memory_order_release);
  ::shutdown(fd_, SHUT_RDWR);
}

Error Socket::Wait(short events, Deadline deadline, const char* op) const {
  while (true) {
    if (closed()) return ErrClosed();
    int timeout = -1;
    if (deadline != kNoDeadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Error::Timeout(Sprintf("%s: i/o timeout", op));
      timeout = left > INT_MAX ? INT_MAX : int(left);
    }
    pollfd pfd{fd_, events, 0};
    int r = ::poll(&pfd, 1, timeout);
    // r == 0 is a poll time-out and loops back, where the deadline check returns the time-out
    // error; EINTR loops too.
    if (r > 0) return closed() ? ErrClosed() : Error();
    if (r < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

}  // namespace detail

namespace {

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : sock_(fd) {}

  Result<size_t> Read(void* p, size_t n, Deadline deadline) override {
    while (true) {
      if (sock_.closed()) return ErrClosed();
      ssize_t r = ::recv(sock_.fd(), p, n, 0);
      if (r > 0) return size_t(r);
      // A shutdown from Close also makes recv return 0, so the closed flag decides between
      // ErrClosed and a peer's EOF.
      if (r == 0) return sock_.closed() ? ErrClosed() : ErrEOF();
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return sock_.closed() ? ErrClosed() : detail::SysError("read", errno);
      if (Error e = sock_.Wait(POLLIN, deadline, "read")) return e;
    }
  }

  Error Write(const void* p, size_t n, Deadline deadline) override {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      if (sock_.closed()) return ErrClosed();
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
      ssize_t r = ::send(sock_.fd(), c, n, MSG_NOSIGNAL);
      if (r > 0) {
        c += r;
        n -= size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        return sock_.closed() ? ErrClosed() : detail::SysError("write", errno);
      if (Error e = sock_.Wait(POLLOUT, deadline, "write")) return e;
    }
    return {};
  }

  void Close() override { sock_.Shutdown(); }
  std::string RemoteAddr() const override { return sock_.remote(); }

 private:
  detail::Socket sock_;
};

}  // namespace

std::unique_ptr<Stream> NewSocketStream(int fd) { return std::make_unique<SocketStream>(fd); }

}  // namespace fv::transport
