// Memory a receiver commits for a body: it follows the bytes that arrive, not the length a
// peer announces. Its own binary because it replaces the global operator new.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "helpers.h"
#include "transport/conn.h"

namespace {
// Only allocations made while this is set are measured, so setup work and the test framework do
// not count.
std::atomic<bool> g_track{false};
std::atomic<size_t> g_largest{0};

void* Allocate(size_t n) {
  if (g_track.load(std::memory_order_relaxed)) {
    size_t cur = g_largest.load();
    // Raises g_largest to n only when n is bigger. A failed compare_exchange_weak reloads cur, so
    // concurrent allocations still leave the maximum.
    while (n > cur && !g_largest.compare_exchange_weak(cur, n)) {
    }
  }
  // A zero-byte request asks malloc for 1 byte, so that new still gets a usable non-null pointer.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Replacing the global new and delete sends every allocation through Allocate. Each delete uses
// free to match malloc.
void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace fv::transport {
namespace {

using testing::MemStream;
using testing::RawFrame;

// Largest single allocation made while receiving one frame from `input`.
size_t LargestAllocation(const std::string& input, Result<Message>* out) {
  Conn rx(std::make_unique<MemStream>(input));
  // The maximum is reset before tracking starts, so the Conn built above is not measured.
  g_largest = 0;
  g_track = true;
  *out = rx.Receive();
  g_track = false;
  return g_largest;
}

TEST(TransportBodyMemory, FalseLengthAllocatesOnlyWhatArrives) {
  constexpr size_t MiB = 1 << 20;
  // The header announces 200 MiB but only 3 MiB follows. The receive must end in unexpected EOF,
  // having allocated at most 4 MiB.
  std::string frame = RawFrame(R"({"msg_type":"file_chunk","body_len":209715200})", std::string(3 * MiB, 'x'));
  Result<Message> got = Error::New("unset");
  size_t largest = LargestAllocation(frame, &got);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().is(ErrUnexpectedEOF())) << got.error().message();
  EXPECT_LE(largest, 4 * MiB) << "200 MiB announced, 3 MiB sent";
}

TEST(TransportBodyMemory, GrowthStopsAtTheAnnouncedLength) {
  constexpr size_t MiB = 1 << 20;
  const size_t len = 5 * MiB + 1;
  std::string frame = RawFrame(R"({"msg_type":"file_chunk","body_len":)" + std::to_string(len) + "}", std::string(len, 'y'));
  Result<Message> got = Error::New("unset");
  size_t largest = LargestAllocation(frame, &got);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Body.size(), len);
  EXPECT_EQ(got->Body.back(), 'y');
  // Capacity at most len shows buffer growth stops at the announced length. The odd size 5 MiB + 1
  // makes any growth past it visible.
  EXPECT_LE(got->Body.capacity(), len);
  EXPECT_LE(largest, len);
}

}  // namespace
}  // namespace fv::transport
