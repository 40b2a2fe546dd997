// Internal: the descriptor owner shared by the plain and the TLS stream.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

#include "base/error.h"
#include "transport/stream.h"

namespace fv::transport::detail {

class Socket {
 public:
  explicit Socket(int fd);  // takes ownership, sets O_NONBLOCK
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  // Marks the socket closed; later calls fail with ErrClosed.
  void MarkClosed() { closed_.store(true, std::memory_order_release); }
  // Marks the socket closed and shuts both directions down, which wakes every poll on it.
  void Shutdown();
  // Waits until the descriptor is ready for `events` (POLLIN/POLLOUT), the deadline passes
  // (a time-out error) or the socket is closed (ErrClosed).
  Error Wait(short events, Deadline deadline, const char* op) const;
  const std::string& remote() const { return remote_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::string remote_;
};

// Runs fn when ctx is cancelled, until disarmed. Unlike a bare registration, Disarm() also
// waits out a callback that is already running, so fn may touch objects that die right after.
class CancelHook {
 public:
  CancelHook(const Context& ctx, std::function<void()> fn);
  ~CancelHook() { Disarm(); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  void Disarm();

 private:
  struct State {
    std::mutex mu;
    bool armed = true;
    std::function<void()> fn;
  };
  std::shared_ptr<State> s_;
  Context::Registration reg_;
};

// TCP options for every connection: no Nagle delay, keep-alive probes after 15 s of silence.
void TuneTCP(int fd);

// An error for a failed system call: "<op>: <strerror>".
Error SysError(const char* op, int err);

}  // namespace fv::transport::detail
