// Cancellation scopes. A Context is cheap to copy (it shares state). Cancelling a context
// cancels all contexts derived from it. on_cancel() callbacks are how blocked I/O is woken
// (for example shutting down a socket).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.h"

namespace fv {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

class Context;
using CancelFunc = std::function<void()>;

// Error values returned by Context::err().
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded" (is_timeout)

class Context {
 public:
  // A context that is never cancelled unless a derived one is made with WithCancel.
  static Context Background();

  bool done() const;
  // Why the context ended, or no error while it runs.
  Error err() const;

  // Blocks until cancelled. wait_for returns true when cancelled within d.
  void wait() const;
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;

  // Sleeps for d; returns false when the context was cancelled first.
  bool sleep(Clock::duration d) const { return !wait_for(d); }

  // Registers fn to run once when the context is cancelled (at once when it already is).
  // The returned handle unregisters on destruction; keep it alive as long as fn must be called.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

}  // namespace fv
