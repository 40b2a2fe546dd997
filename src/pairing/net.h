// Plain TCP for pairing connections: a listener that hands out exactly the connections it is
// asked for under a deadline, a dialer with a connect time-out, and a stream wrapper that puts
// one overall deadline on a whole protocol run.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transport/stream.h"

namespace fv::pairing {

using transport::Deadline;
using transport::Stream;

class Listener {
 public:
  // Listens on every local address (IPv6 and IPv4) at `port`; 0 picks a free port.
  static Result<std::unique_ptr<Listener>> Listen(int port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts one connection. Fails with a time-out error when the deadline passes first, and
  // with transport::ErrClosed once Close has been called.
  Result<std::unique_ptr<Stream>> Accept(Deadline deadline);
  // Stops the listener; safe from any thread and more than once. A blocked Accept returns.
  void Close();
  // The bound port.
  int port() const { return port_; }

 private:
  Listener(int fd, int wake, int port) : fd_(fd), wake_(wake), port_(port) {}
  int fd_;
  int wake_;  // eventfd written by Close
  int port_;
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" ("[v6]:port") within `timeout`; cancelling ctx aborts the attempt.
Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, std::string_view addr,
                                        Clock::duration timeout);

// A stream whose every read and write also ends at `deadline` (with a time-out error).
std::unique_ptr<Stream> WithDeadline(std::unique_ptr<Stream> raw, Deadline deadline);

// "host:port", or "[host]:port" when the host contains ':' (an IPv6 address).
std::string JoinHostPort(std::string_view host, int port);

// Every non-loopback IPv4 address of every interface, dotted, in the order the system lists
// them (IPv4-mapped IPv6 addresses count as IPv4); empty when the interfaces cannot be read.
std::vector<std::string> localIPv4s();

}  // namespace fv::pairing
