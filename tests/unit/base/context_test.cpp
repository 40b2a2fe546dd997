/*
 * Exercises base's cancellation contexts and bounded channel. It covers cancel trees built by
 * WithCancel and WithTimeout, on_cancel callbacks and the Registration handles that keep them
 * hooked, and Chan's non-blocking try_send/try_recv beside the waiting recv and recv_for. Those
 * waiting calls return empty once the channel is closed and drained, the context ends or the wait
 * runs out. Where a cancel fires on another thread, results are read through atomics or after
 * join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/context.h"

using namespace std::chrono_literals;

namespace fv {
namespace {

TEST(Context, CancelPropagatesToChildrenAndCallbacks) {
  // WithCancel returns the derived context with its cancel function; the child's own cancel stays
  // unused here, so only the parent's cancel can end it.
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  std::atomic<int> fired{0};
  // reg has to stay alive to the end of the test, because dropping a Registration unhooks its
  // callback before any cancel.
  auto reg = child.on_cancel([&] { fired++; });
  EXPECT_FALSE(child.done());
  cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrCanceled()));
  EXPECT_EQ(fired.load(), 1);
  // The second cancel finds the tree already ended, so fired stays at 1.
  cancel();  // idempotent
  EXPECT_EQ(fired.load(), 1);
  // Registering on an ended context runs at once.
  auto late = child.on_cancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.done());
  // Ending a child does not travel upward; the parent is still live here and is cancelled on its
  // own afterwards.
  EXPECT_FALSE(parent.done());
  cancel();
}

TEST(Context, DeadlineEndsWithTimeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // wait_for reports true once the context has ended; 5s is far beyond the 20ms deadline, so false
  // means the deadline never fired.
  EXPECT_TRUE(ctx.wait_for(5s));
  // A deadline ends with a timeout error, whereas cancel gives ErrCanceled.
  EXPECT_TRUE(ctx.err().is_timeout());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  {
    // The registration is destroyed at the closing brace, before cancel, so the callback is gone
    // when the context ends.
    auto reg = ctx.on_cancel([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

TEST(Chan, BoundedTrySendNeverBlocks) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  // At capacity 2 the third try_send fails at once instead of waiting for room.
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(*ch.try_recv(), 1);
  EXPECT_TRUE(ch.try_send(3));
  ch.close();
  // After close new sends fail, but values already queued are still received in FIFO order.
  EXPECT_FALSE(ch.try_send(4));
  auto ctx = Context::Background();
  EXPECT_EQ(*ch.recv(ctx), 2);
  EXPECT_EQ(*ch.recv(ctx), 3);
  EXPECT_FALSE(ch.recv(ctx).has_value());  // closed and drained
}

TEST(Chan, RecvWakesOnCancelAndDeadline) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Nothing is queued and ctx is live, so recv_for returns empty after 10ms.
  EXPECT_FALSE(ch.recv_for(ctx, 10ms).has_value());
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // recv has no deadline of its own; only the cancel from t, about 20ms later, wakes it, and it
  // returns empty.
  EXPECT_FALSE(ch.recv(ctx).has_value());
  t.join();
}

TEST(Chan, RecvGetsValueFromAnotherThread) {
  Chan<std::string> ch(4);
  std::thread t([&] { ch.try_send("hello"); });
  auto v = ch.recv_for(Context::Background(), 5s);
  t.join();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "hello");
}

}  // namespace
}  // namespace fv

namespace fv {
namespace {

TEST(Context, UnregisterWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = std::make_unique<Context::Registration>(ctx.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread t([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // reset destroys the Registration while the callback sleeps on t; the destructor must wait for
  // it, so finished is already true here.
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  t.join();
}

}  // namespace
}  // namespace fv
