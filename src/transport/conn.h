// A framed connection: a stream of frames, each a 4-byte big-endian header length, a compact
// JSON header and an optional body of the header's body_len bytes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "transport/message.h"
#include "transport/stream.h"

namespace fv::transport {

class Conn {
 public:
  // Wraps a stream: no idle timeouts, bodies up to maxBodyLen.
  explicit Conn(std::unique_ptr<Stream> raw);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sets both idle timeouts; 0 or less means none. `read` bounds the silence a Receive waits
  // through (refreshed whenever bytes arrive), `write` each single write. May be called at any
  // time, also while other threads send or receive.
  void SetIdleTimeouts(Clock::duration read, Clock::duration write);
  // The largest body Receive accepts. Call before the first Receive.
  void SetMaxBody(int64_t n);

  // Writes one frame (Header.BodyLen is set from the body). Safe from several threads at once:
  // each frame goes out whole under the write lock. After an error the frame may be cut short
  // on the wire and the connection must be closed.
  Error Send(const Message& msg);
  // Reads one frame. One receiving thread per connection. After an error the position in the
  // stream is lost and the connection must be closed. ErrEOF when the peer closed between
  // frames.
  Result<Message> Receive();

  // For TLS: the fingerprint of the peer's certificate; nullopt for plain TCP.
  std::optional<std::string> PeerFingerprint() const { return raw_->PeerFingerprint(); }
  // The peer's "host:port" ("[v6]:port").
  std::string RemoteAddr() const { return raw_->RemoteAddr(); }
  // Closes the stream from any thread; a blocked Receive or Send returns with an error.
  void Close() { raw_->Close(); }

  Stream& raw() { return *raw_; }

 private:
  Deadline ReadDeadline() const;
  // Reads exactly n bytes through the buffer; ErrUnexpectedEOF when the stream ends midway.
  Error ReadFull(uint8_t* dst, size_t n);
  Error Fill();

  std::unique_ptr<Stream> raw_;
  // Receive side (one thread).
  std::array<uint8_t, 4096> rbuf_{};
  size_t rpos_ = 0, rend_ = 0;
  std::atomic<int64_t> read_idle_ns_{0};
  std::atomic<int64_t> max_body_{maxBodyLen};
  // Send side. The write idle time is atomic rather than under wmu_, so that changing it never
  // waits for a send that is stuck on a silent peer.
  std::mutex wmu_;
  std::atomic<int64_t> write_idle_ns_{0};
};

// Wraps a stream in a shared connection (reader, writer and pinger threads share one).
std::shared_ptr<Conn> NewConn(std::unique_ptr<Stream> raw);

}  // namespace fv::transport
