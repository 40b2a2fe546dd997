// Chan<T>: a bounded queue between tasks. Producers use try_send and never wait on a slow
// consumer; consumers wait with a context and/or a deadline. close() wakes every waiter.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace fv {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : s_(std::make_shared<S>()) { s_->cap = capacity; }

  // Queues v when there is room; false when full or closed.
  bool try_send(T v) {
    std::lock_guard lk(s_->mu);
    if (s_->closed || s_->q.size() >= s_->cap) return false;
    s_->q.push_back(std::move(v));
    s_->cv.notify_one();
    return true;
  }

  // Waits for room; false when the context ends or the channel closes first.
  bool send(T v, const Context& ctx) {
    auto reg = ctx.on_cancel([s = s_] { std::lock_guard lk(s->mu); s->cv.notify_all(); });
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || ctx.done() || s_->q.size() < s_->cap; });
    if (s_->closed || ctx.done()) return false;
    s_->q.push_back(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    return pop_locked();
  }

  // Waits for an item until the context ends, the deadline passes or the channel is closed
  // and drained; nullopt in those cases.
  std::optional<T> recv(const Context& ctx) { return recv_until(ctx, Clock::time_point::max()); }
  std::optional<T> recv_for(const Context& ctx, Clock::duration d) {
    return recv_until(ctx, Clock::now() + d);
  }
  std::optional<T> recv_until(const Context& ctx, Clock::time_point deadline) {
    auto reg = ctx.on_cancel([s = s_] { std::lock_guard lk(s->mu); s->cv.notify_all(); });
    std::unique_lock lk(s_->mu);
    auto ready = [&] { return !s_->q.empty() || s_->closed || ctx.done(); };
    if (deadline == Clock::time_point::max())
      s_->cv.wait(lk, ready);
    else
      s_->cv.wait_until(lk, deadline, ready);
    if (ctx.done()) return std::nullopt;
    return pop_locked();
  }

  void close() {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }
  size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->q.size();
  }
  size_t capacity() const { return s_->cap; }

 private:
  struct S {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<T> q;
    size_t cap = 0;
    bool closed = false;
  };
  std::optional<T> pop_locked() {
    if (s_->q.empty()) return std::nullopt;
    T v = std::move(s_->q.front());
    s_->q.pop_front();
    s_->cv.notify_all();
    return v;
  }
  std::shared_ptr<S> s_;
};

}  // namespace fv
