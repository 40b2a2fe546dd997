// Serving framed connections on a TCP port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "transport/conn.h"
#include "transport/tls.h"

namespace fv::transport {

struct ListenOptions {
  // Limit for the server side of each TLS handshake.
  Clock::duration handshake_timeout = std::chrono::seconds(10);
  // Called once with the bound port before the first accept (useful with port 0).
  std::function<void(int port)> on_listening;
};

// Owns one accepted connection; returns when done with it.
using OnConn = std::function<void(std::shared_ptr<Conn>)>;

// Serves TCP on every local address (IPv6 and IPv4) at `port` until `ctx` is cancelled or
// accepting fails, and returns why it stopped: the context's error after cancellation, the
// transport.listen_fail text when the port cannot be bound, transport.accept_fail otherwise.
// Each connection gets its own detached thread that runs the TLS handshake (when `tls` is set;
// failures are dropped silently) and then `onConn`. Those threads may outlive this call, so
// `onConn` must own or share everything it uses.
Error Listen(const Context& ctx, int port, TlsConfigPtr tls, OnConn onConn,
             const ListenOptions& opts = {});

}  // namespace fv::transport
