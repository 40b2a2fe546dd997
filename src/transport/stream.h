// The byte stream under a framed connection: plain TCP (pairing) or TLS (sync, keyboard/mouse).
//
// Streams sit on non-blocking sockets and wait with poll, so that one thread may read while
// others write, every call can carry its own deadline, and Close() from any thread wakes a
// blocked call at once.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace fv::transport {

using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The peer closed the stream at a frame boundary.
const Error& ErrEOF();                // "EOF"
// The stream ended in the middle of something that had started to arrive.
const Error& ErrUnexpectedEOF();      // "unexpected EOF"
// This side closed the stream.
const Error& ErrClosed();             // "use of closed network connection"

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most n bytes. Fails with ErrEOF at the end of the stream, with a
  // time-out error (is_timeout) when the deadline passes first, with ErrClosed after Close.
  // One reader at a time.
  virtual Result<size_t> Read(void* p, size_t n, Deadline deadline) = 0;
  // Writes all n bytes or fails (a time-out when the deadline passes first). Callers serialise
  // their writes; a write may run while another thread reads.
  virtual Error Write(const void* p, size_t n, Deadline deadline) = 0;
  // Shuts the stream down; safe from any thread and more than once. Blocked calls return.
  // The descriptor itself is released when the stream is destroyed.
  virtual void Close() = 0;

  // "host:port", IPv6 hosts in square brackets; "" when unknown.
  virtual std::string RemoteAddr() const = 0;
  // For TLS: the fingerprint of the peer's certificate once the handshake is done.
  virtual std::optional<std::string> PeerFingerprint() const { return std::nullopt; }
};

// Takes ownership of a connected stream socket (TCP or a Unix socketpair) and returns a plain
// stream on it. The socket is switched to non-blocking mode.
std::unique_ptr<Stream> NewSocketStream(int fd);

// "host:port" of a socket address, IPv4-mapped IPv6 addresses shown as IPv4.
std::string FormatSockaddr(const void* sa, size_t len);

}  // namespace fv::transport
