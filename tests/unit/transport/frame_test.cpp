// Frame format and Conn behaviour over in-memory streams and socketpairs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "helpers.h"
#include "testsupport.h"
#include "transport/client.h"
#include "transport/conn.h"

namespace fv::transport {
namespace {

using namespace std::chrono_literals;
using testing::MemStream;
using testing::RawFrame;
using testing::RawLen;

// The header text for `h` padded through device_name to exactly `size` bytes.
Header HeaderOfSize(size_t size) {
  Header h;
  h.Type = MsgHello;
  // base is the encoded header plus the text the device_name key adds. Filling DeviceName with
  // size - base 'n' bytes, which need no escaping, gives exactly size bytes. size must be at least
  // base.
  size_t base = EncodeHeader(h).size() + std::string(R"(,"device_name":"")").size();
  h.DeviceName.assign(size - base, 'n');
  return h;
}

TEST(TransportHeader, EncodesKeysInOrderAndLeavesOutEmptyFields) {
  Header h;
  h.Type = MsgFileChunk;
  h.FileIndex = 3;
  h.TransferID = "t1";
  h.Origin = "o<&>";
  h.Version = ProtocolVersion;
  h.Timestamp = -5;
  EXPECT_EQ(EncodeHeader(h),
            R"({"msg_type":"file_chunk","version":1,"origin":"o\u003c\u0026\u003e","timestamp":-5,"transfer_id":"t1","file_index":3})");
  // A default Header still encodes msg_type.
  EXPECT_EQ(EncodeHeader(Header{}), R"({"msg_type":""})");
}

TEST(TransportHeader, DecodeIgnoresUnknownKeysAndReplacesBadUTF8) {
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD), the unknown nested key is skipped, and an
  // absent version reads as 0.
  auto h = DecodeHeader("{\"msg_type\":\"ping\",\"extra\":{\"a\":[1,2]},\"device_name\":\"a\xff" "b\",\"body_len\":7}");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h->Type, "ping");
  EXPECT_EQ(h->DeviceName, "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(h->BodyLen, 7);
  EXPECT_EQ(h->Version, 0);

  for (const char* bad : {R"({"msg_type":5})", R"({"body_len":1.5})", R"({"body_len":"3"})",
                          R"({"version":18446744073709551615})", "[1]", "{", R"({"a":1} x)"}) {
    EXPECT_FALSE(DecodeHeader(bad).ok()) << bad;
  }
}

TEST(TransportFrame, RoundTripsEveryFieldAndBodySizes) {
  // The sizes straddle coalesceMax and span several writeChunks, so each way Send splits a frame
  // is exercised.
  for (size_t size : {size_t(0), size_t(1), coalesceMax, coalesceMax + 1, 3 * writeChunk + 5}) {
    auto [a, b] = testing::StreamPair();
    Conn tx(std::move(a)), rx(std::move(b));
    Message m;
    m.Header = Header{MsgFileChunk, "0123456789abcdef", "名前 \"q\"", 1, "text", "origin", 1700000000123, "sha256:x", 999, "tid", 4};
    m.Body.resize(size);
    for (size_t i = 0; i < size; i++) m.Body[i] = uint8_t(i * 7 + 1);
    // Send runs on its own thread so Receive can drain the stream while a large body is written.
    std::thread sender([&] { EXPECT_FALSE(tx.Send(m)); });
    auto got = rx.Receive();
    sender.join();
    ASSERT_TRUE(got.ok()) << got.error().message();
    Header want = m.Header;
    // Send fills BodyLen from the body size, so the expected header carries it too.
    want.BodyLen = int64_t(size);
    EXPECT_EQ(got->Header, want);
    EXPECT_TRUE(got->Body == m.Body) << "size " << size;
  }
}

// How Send splits a frame into writes: small bodies leave with the header in one write,
// larger ones follow in pieces of at most writeChunk.
TEST(TransportFrame, SendWritePattern) {
  struct Case {
    size_t body;
    std::vector<size_t> body_writes;  // sizes of the writes after the first
  } cases[] = {
      {0, {}},
      {coalesceMax, {}},
      {coalesceMax + 1, {coalesceMax + 1}},
      {2 * writeChunk + 1, {writeChunk, writeChunk, 1}},
  };
  for (const auto& c : cases) {
    auto mem = std::make_unique<MemStream>();
    MemStream* m = mem.get();
    Conn conn(std::move(mem));
    Message msg;
    msg.Header.Type = MsgClipUpdate;
    msg.Body.assign(c.body, 'x');
    ASSERT_FALSE(conn.Send(msg));
    auto writes = m->writes();
    ASSERT_EQ(writes.size(), 1 + c.body_writes.size()) << c.body;
    std::string head = c.body ? R"({"msg_type":"clip_update","body_len":)" + std::to_string(c.body) + "}"
                              : R"({"msg_type":"clip_update"})";
    // The first write is the 4-byte length plus the header, with the body included only when it is
    // coalesced. For example, coalesceMax + 1 leaves the header alone and the body as one later
    // write.
    size_t first = 4 + head.size() + (c.body_writes.empty() ? c.body : 0);
    EXPECT_EQ(writes[0].size(), first);
    EXPECT_EQ(writes[0].substr(0, 4 + head.size()), RawFrame(head));
    for (size_t i = 0; i < c.body_writes.size(); i++) EXPECT_EQ(writes[i + 1].size(), c.body_writes[i]);
  }
}

TEST(TransportFrame, HeaderOfMaxLengthPassesOneMoreFailsOnBothSides) {
  // Writer side.
  {
    auto mem = std::make_unique<MemStream>();
    MemStream* m = mem.get();
    Conn conn(std::move(mem));
    // Per the error texts, maxHeaderLen is 65536, so a header of exactly that size must be sent
    // and one byte more refused.
    Message ok{HeaderOfSize(maxHeaderLen), {}};
    ASSERT_EQ(EncodeHeader(ok.Header).size(), maxHeaderLen);
    EXPECT_FALSE(conn.Send(ok));
    EXPECT_EQ(m->written().size(), 4 + maxHeaderLen);

    Message big{HeaderOfSize(maxHeaderLen + 1), {}};
    Error e = conn.Send(big);
    EXPECT_EQ(e.message(), "transport: header too large 65537");
    // The refused frame adds no write; the single write is the accepted frame's.
    EXPECT_EQ(m->writes().size(), 1u) << "nothing written for a refused frame";

    // Reader side, fed the exact bytes.
    Conn rx(std::make_unique<MemStream>(m->written()));
    // Reading back the maximum-size frame shows the reader accepts the same limit the writer does.
    auto got = rx.Receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->Header, ok.Header);
  }
  std::string big_head = EncodeHeader(HeaderOfSize(maxHeaderLen + 1));
  // A hand-built frame skips the writer's check to show the reader also refuses 65537.
  Conn rx(std::make_unique<MemStream>(RawFrame(big_head)));
  auto got = rx.Receive();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "transport: invalid header length 65537");
}

// Malformed input ends in an error, never a crash or a wait.
TEST(TransportFrame, GarbledInputFails) {
  struct Case {
    std::string name, input, want_prefix;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"zero header length", RawLen(0) + "{}", "transport: invalid header length 0"},
      {"huge header length", RawLen(0xFFFFFFFF), "transport: invalid header length 4294967295"},
      {"short length", std::string("\0\0", 2), "unexpected EOF"},
      {"cut header", RawLen(20) + R"({"msg_type")", "unexpected EOF"},
      {"not json", RawFrame("hello there"), "transport: header parse failed: "},
      {"wrong type", RawFrame(R"({"msg_type":["x"]})"), "transport: header parse failed: "},
      {"negative body", RawFrame(R"({"msg_type":"x","body_len":-1})"), "transport: invalid body length -1"},
      {"cut body", RawFrame(R"({"msg_type":"x","body_len":10})", "12345"), "unexpected EOF"},
      {"cut big body", RawFrame(R"({"msg_type":"x","body_len":5000000})", std::string(3000000, 'b')), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t(1), size_t(7), size_t(1) << 20}) {
      // Each case is read in chunks of 1, 7 and 1 MiB bytes, so errors hold across partial reads.
      if (c.input.size() > 100000 && chunk < 4096) continue;  // byte-wise reads of megabytes add nothing
      Conn rx(std::make_unique<MemStream>(c.input, chunk));
      auto got = rx.Receive();
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind at position 0 is a prefix test on the message.
      EXPECT_EQ(got.error().message().rfind(c.want_prefix, 0), 0u)
          << c.name << ": " << got.error().message();
    }
  }
  // End of stream right at a frame boundary is a clean EOF.
  Conn rx(std::make_unique<MemStream>(RawFrame(R"({"msg_type":"ping"})")));
  ASSERT_TRUE(rx.Receive().ok());
  // EOF at a frame boundary gives ErrEOF, unlike the unexpected EOF inside a frame.
  EXPECT_TRUE(rx.Receive().error().is(ErrEOF()));
}

// A body_len over the limit is refused from the header alone: no body byte is ever sent, and
// the receive still fails at once instead of waiting for it.
TEST(TransportFrame, BodyLenOverLimitFailsBeforeReadingBody) {
  struct Case {
    int64_t max, announced;
    bool ok;
  } cases[] = {{262144, 262145, false}, {262144, 262144, true}, {maxBodyLen, maxBodyLen + 1, false}};
  for (const auto& c : cases) {
    auto [a, b] = testing::StreamPair();
    Stream* tx = a.get();
    Conn rx(std::move(b));
    rx.SetMaxBody(c.max);
    // With a 30-second read idle time, a receive that waited for the body would be slow. Finishing
    // under 10 seconds without a timeout error shows the header alone was refused.
    rx.SetIdleTimeouts(30s, 0s);
    std::string frame = RawFrame(R"({"msg_type":"pair","body_len":)" + std::to_string(c.announced) + "}");
    ASSERT_FALSE(tx->Write(frame.data(), frame.size(), kNoDeadline));
    // The receive is skipped here because a body within the limit is waited for and never comes.
    if (c.ok) continue;  // a body within the limit would be waited for
    auto t0 = Clock::now();
    auto got = rx.Receive();
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().is_timeout());
    EXPECT_EQ(got.error().message(), "transport: invalid body length " + std::to_string(c.announced));
    EXPECT_LT(Clock::now() - t0, 10s);
  }
}

TEST(TransportDeadline, SilentPeerTimesOutSteadyPeerDoesNot) {
  auto [a, b] = testing::StreamPair();
  Stream* tx = a.get();
  Conn rx(std::move(b));
  // The idle time limits each gap between arriving bytes, not the whole frame.
  rx.SetIdleTimeouts(1500ms, 0s);

  // One frame trickled in a few bytes at a time, each gap well within the idle time, the whole
  // far longer than it.
  std::string frame = RawFrame(R"({"msg_type":"ping"})", "");
  std::thread trickle([&, tx = tx] {
    for (size_t i = 0; i < frame.size(); i += 4) {
      std::this_thread::sleep_for(200ms);  // pacing the peer, not waiting for a result
      size_t n = std::min<size_t>(4, frame.size() - i);
      ASSERT_FALSE(tx->Write(frame.data() + i, n, kNoDeadline));
    }
  });
  auto got = rx.Receive();
  trickle.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Header.Type, MsgPing);

  // Now nothing arrives.
  rx.SetIdleTimeouts(300ms, 0s);
  auto t0 = Clock::now();
  auto silent = rx.Receive();
  ASSERT_FALSE(silent.ok());
  EXPECT_TRUE(silent.error().is_timeout()) << silent.error().message();
  // At least 300 ms passes, so the receive waited the full idle time before giving up.
  EXPECT_GE(Clock::now() - t0, 300ms);
}

TEST(TransportDeadline, WriteToStuckPeerTimesOut) {
  auto [a, b] = testing::StreamPair();  // b is never read
  Conn tx(std::move(a));
  // A 300 ms write idle time with an 8 MiB body to an unread peer makes a write stall and time
  // out.
  tx.SetIdleTimeouts(0s, 300ms);
  Message m;
  m.Header.Type = MsgFileChunk;
  m.Body.assign(8 << 20, 1);
  Error e = tx.Send(m);
  EXPECT_TRUE(e.is_timeout()) << e.message();
}

TEST(TransportConn, CloseFromAnotherThreadEndsBlockedReceive) {
  auto [a, b] = testing::StreamPair();
  auto rx = NewConn(std::move(b));
  std::atomic<bool> done{false};
  Error err;
  std::thread reader([&] {
    err = rx->Receive().error();
    done = true;
  });
  // Close from this thread must wake the reader blocked in Receive with ErrClosed.
  rx->Close();
  ASSERT_TRUE(fv::testing::WaitFor([&] { return done.load(); }));
  reader.join();
  EXPECT_TRUE(err.is(ErrClosed())) << err.message();
  EXPECT_FALSE(rx->PeerFingerprint().has_value());
}

// Several senders on one connection: every frame arrives whole, with its own body.
TEST(TransportConn, ConcurrentSendersNeverInterleave) {
  auto [a, b] = testing::StreamPair();
  auto tx = NewConn(std::move(a));
  Conn rx(std::move(b));
  constexpr int kSenders = 4, kFrames = 60;
  // The sizes mix coalesced, split and multi-chunk bodies, so a frame sent in several writes must
  // not let another sender's writes in between.
  const size_t sizes[] = {0, 100, coalesceMax, coalesceMax + 3, 300000};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; s++) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kFrames; i++) {
        Message m;
        m.Header.Type = MsgFileChunk;
        m.Header.Origin = std::to_string(s);
        m.Header.FileIndex = i;
        // The size index (s + i) % 5 and the fill byte 'a' + s let the receiver check each body
        // against its header.
        m.Body.assign(sizes[(s + i) % 5], uint8_t('a' + s));
        if (Error e = tx->Send(m)) ADD_FAILURE() << e.message();
      }
    });
  }
  std::map<int, int> next;
  for (int n = 0; n < kSenders * kFrames; n++) {
    auto got = rx.Receive();
    ASSERT_TRUE(got.ok()) << got.error().message();
    int s = std::stoi(got->Header.Origin);
    int i = int(got->Header.FileIndex);
    // Frames from different senders may interleave, but each sender's frames arrive in order.
    EXPECT_EQ(i, next[s]++) << "frames of one sender stay in order";
    ASSERT_EQ(got->Body.size(), sizes[(s + i) % 5]);
    EXPECT_TRUE(std::all_of(got->Body.begin(), got->Body.end(), [&](uint8_t c) { return c == 'a' + s; }));
  }
  for (auto& t : senders) t.join();
}

TEST(TransportBackoff, DoublesFromOneSecondUpToThirty) {
  const int want[] = {1, 2, 4, 8, 16, 30, 30};
  // Backoff(i) is 2^i seconds capped at 30: 2^5 = 32 becomes 30.
  for (int i = 0; i < 7; i++) EXPECT_EQ(Backoff(i), std::chrono::seconds(want[i])) << i;
  // Very large attempt counts such as 64 or 2^30 must still give 30 seconds.
  EXPECT_EQ(Backoff(64), 30s);
  EXPECT_EQ(Backoff(1 << 30), 30s);
}

}  // namespace
}  // namespace fv::transport
