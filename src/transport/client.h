// Dialing framed connections, and the reconnection back-off.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/conn.h"
#include "transport/tls.h"

namespace fv::transport {

struct DialOptions {
  Clock::duration connect_timeout = std::chrono::seconds(5);
  Clock::duration handshake_timeout = std::chrono::seconds(10);
};

// Connects to `addr` ("host:port", "[v6]:port") and, when `tls` is set, completes the client
// side of the handshake. A server whose fingerprint is not trusted fails with the
// tls.untrusted_fp text. With TLS 1.3 a client refused by the server only learns it on its
// first Receive.
Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view addr, TlsConfigPtr tls,
                                   const DialOptions& opts = {});

// The wait before reconnection attempt `attempt` (0 is the first wait): 1 s, 2 s, 4 s, 8 s,
// 16 s, then 30 s.
std::chrono::milliseconds Backoff(int attempt);

}  // namespace fv::transport
