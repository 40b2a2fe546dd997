/*
 * Checks the KVM wire layer over a real Unix socket pair. Hello messages encode to fixed JSON and
 * decode leniently. A channel sends input, hello and control frames whose headers carry only a
 * type and a body length. The frames arrive in send order, and closing the sending channel makes
 * the receiver's next Recv fail.
 */
#include "kvm/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kvm/wire.h"
#include "transport/stream.h"

namespace fv::kvm {
namespace {

// Two framed connections joined by a socket pair; raw reads one side's bytes directly.
struct Pair {
  std::shared_ptr<transport::Conn> a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = transport::NewConn(transport::NewSocketStream(fds[0]));
    b = transport::NewConn(transport::NewSocketStream(fds[1]));
  }
};

// Copies the body bytes into a string so a frame can be compared as text.
std::string body(const transport::Message& m) { return std::string(m.Body.begin(), m.Body.end()); }

TEST(HelloTest, JsonIsByteExactAndParsesBack) {
  Hello h{2560, 1440, true, true};
  EXPECT_EQ(EncodeHello(h), R"({"w":2560,"h":1440,"abs":true,"fine":true})");
  // A default Hello still writes every key, as zeros and false, in the same fixed order.
  EXPECT_EQ(EncodeHello(Hello{}), R"({"w":0,"h":0,"abs":false,"fine":false})");
  auto back = DecodeHello(EncodeHello(h));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, h);
  // Key order and unknown keys don't matter, and missing flags come back false.
  auto partial = DecodeHello(R"({"h":1080,"w":1920,"extra":[1]})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(*partial, (Hello{1920, 1080, false, false}));
  // Empty text, broken JSON, an array, and a wrong type for a field are all errors, and so is a
  // non-integer width.
  for (const char* bad : {"", "{", "[1]", R"({"w":"1920"})", R"({"abs":1})", R"({"w":19.5})"})
    EXPECT_FALSE(DecodeHello(bad).ok()) << bad;
}

TEST(ChannelTest, FramesCarryOnlyTheirTypeAndBody) {
  Pair p;
  Channel tx = NewChannel(p.a);
  Channel rx(p.b);

  InputEvent ev;
  ev.Type = input::EvKey;
  ev.HIDUsage = 4;
  ev.Pressed = true;
  ev.Seq = 1;
  // The send methods return an Error that tests false on success.
  ASSERT_FALSE(tx.SendInput(ev));
  ASSERT_FALSE(tx.SendHello(Hello{2560, 1440, true, true}));
  ASSERT_FALSE(tx.SendControl(transport::MsgKVMEnter));

  auto in = rx.Recv();
  ASSERT_TRUE(in.ok()) << in.error().message();
  // Only Type and BodyLen are set, so every other header field must keep its default.
  transport::Header want;
  want.Type = "kvm_input";
  want.BodyLen = 8;
  EXPECT_EQ(in->Header, want);
  EXPECT_EQ(body(*in), std::string("\x03\x00\x00\x00\x01\x00\x04\x01", 8));
  auto decoded = DecodeInput(in->Body);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, ev);

  auto hello = rx.Recv();
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Header.Type, "kvm_hello");
  EXPECT_EQ(body(*hello), R"({"w":2560,"h":1440,"abs":true,"fine":true})");

  auto enter = rx.Recv();
  ASSERT_TRUE(enter.ok());
  transport::Header bare;
  bare.Type = "kvm_enter";
  EXPECT_EQ(enter->Header, bare);
  EXPECT_TRUE(enter->Body.empty());

  // Closing one end ends the other's receive.
  tx.Close();
  EXPECT_FALSE(rx.Recv().ok());
}

}  // namespace
}  // namespace fv::kvm
