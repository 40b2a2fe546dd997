/*
 * Implements cancellable contexts. Each Context shares a State holding the cancellation error, a
 * condition variable for waiters and a map of callbacks keyed by id. Cancelling sets the error
 * once, wakes waiters, then runs the callbacks outside the lock; a Registration removes its
 * callback and waits if that callback is running on another thread. WithCancel links a child to
 * its parent through such a registration, and WithDeadline adds a detached thread that cancels the
 * context at the deadline.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace fv {

const Error& ErrCanceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e = Error::Timeout("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once when cancelled
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback running right now (0: none) and the thread running it, so that unregistering
  // can wait for it to finish instead of letting it touch an object being destroyed.
  uint64_t running = 0;
  std::thread::id runner;
  Registration parent_reg;  // our registration on the parent

  bool done() {
    std::lock_guard lk(mu);
    return bool(err);
  }

  void cancel(const Error& why) {
    std::unique_lock lk(mu);
    // Only the first cancel takes effect, so a deadline firing after an explicit cancel cannot
    // replace the first reason.
    if (err) return;
    err = why;
    cv.notify_all();
    // Callbacks run one at a time outside the lock; one unregistered meanwhile never runs.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      uint64_t id = it->first;
      auto fn = std::move(it->second);
      callbacks.erase(it);
      running = id;
      runner = std::this_thread::get_id();
      lk.unlock();
      fn();
      lk.lock();
      running = 0;
      cv.notify_all();
    }
  }
};

Context Context::Background() {
  static const auto bg = std::make_shared<State>();
  return Context(bg);
}

// A Context with no state counts as never done; wait, wait_until and on_cancel need a context that
// has state.
bool Context::done() const { return s_ && s_->done(); }

Error Context::err() const {
  if (!s_) return Error();
  std::lock_guard lk(s_->mu);
  return s_->err;
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return bool(s_->err); });
}

bool Context::wait_for(Clock::duration d) const { return wait_until(Clock::now() + d); }

bool Context::wait_until(Clock::time_point t) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return bool(s_->err); });
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (auto sp = state_.lock()) {
    auto st = std::static_pointer_cast<State>(sp);
    std::unique_lock lk(st->mu);
    st->callbacks.erase(id_);
    // A callback that unregisters itself during cancel runs on the runner thread, where waiting
    // would never return, so only other threads wait.
    if (st->runner != std::this_thread::get_id())
      st->cv.wait(lk, [&] { return st->running != id_; });
  }
  state_.reset();
  id_ = 0;
}

Context::Registration Context::on_cancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::unique_lock lk(s_->mu);
    // On an already cancelled context the callback runs at once on the caller's thread and the
    // returned Registration is empty.
    if (!s_->err) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      reg.state_ = s_;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  std::weak_ptr<Context::State> weak = st;
  Context child(st);
  // A parent that is already cancelled passes its own error on, so the child of a timed-out parent
  // also reports a deadline error.
  Error perr = parent.err();
  if (perr) {
    st->cancel(perr);
  } else {
    std::weak_ptr<Context::State> pweak = parent.s_;
    // The callback holds only weak pointers, so the parent's map does not keep the child alive;
    // parent_reg unregisters it when the child state is destroyed.
    st->parent_reg = parent.on_cancel([weak, pweak] {
      auto s = weak.lock();
      if (!s) return;
      Error why = ErrCanceled();
      if (auto p = pweak.lock()) {
        std::lock_guard lk(p->mu);
        if (p->err) why = p->err;
      }
      s->cancel(why);
    });
  }
  CancelFunc cancel = [st] { st->cancel(ErrCanceled()); };
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Context::State> weak = ctx.s_;
  // One waiter thread per deadline; it ends as soon as the context ends either way.
  std::thread([weak, deadline] {
    auto st = weak.lock();
    if (!st) return;
    std::unique_lock lk(st->mu);
    // True means the context ended before the deadline, and the thread exits without cancelling.
    bool ended = st->cv.wait_until(lk, deadline, [&] { return bool(st->err); });
    lk.unlock();
    if (!ended) st->cancel(ErrDeadlineExceeded());
  }).detach();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace fv
