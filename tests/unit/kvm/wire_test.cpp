/*
 * Checks the binary form of input events: a type byte, a big-endian 32-bit sequence number, then a
 * big-endian payload whose length depends on the type. Each case encodes a built event, compares
 * the bytes exactly and decodes them back to an equal event. Further tests cover unknown types,
 * trailing bytes, the pressed flag, and the error message for each frame that is too short or has
 * an unknown type.
 */
#include "kvm/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fv::kvm {
namespace {

using input::EvKey;
using input::EvMouseAbs;
using input::EvMouseButton;
using input::EvMouseMove;
using input::EvScroll;
using input::EvScrollFine;

// Builds a string from byte values so frames can be written as numbers; values above 127 become
// negative chars.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(char(b));
  return s;
}

// Only the type and sequence are set, so every other field keeps its default for equality checks.
InputEvent ev(EventType t, uint32_t seq) {
  InputEvent e;
  e.Type = t;
  e.Seq = seq;
  return e;
}

TEST(WireTest, EncodesEachTypeAndDecodesItBack) {
  InputEvent move = ev(EvMouseMove, 7);
  move.DX = -1;
  move.DY = 300;
  InputEvent key = ev(EvKey, 1);
  key.HIDUsage = 4;
  key.Pressed = true;
  InputEvent btn = ev(EvMouseButton, 0x01020304);
  btn.Button = input::BtnForward;
  btn.Pressed = true;
  InputEvent scroll = ev(EvScroll, 2);
  scroll.ScrollDX = -2;
  scroll.ScrollDY = 3;
  InputEvent fine = ev(EvScrollFine, 0xFFFFFFFF);
  fine.ScrollDX = 32767;
  fine.ScrollDY = -32768;
  InputEvent abs = ev(EvMouseAbs, 9);
  abs.AbsX = 65535;
  abs.AbsY = 0x1234;
  // For example, the move with seq 7 encodes its sequence as 00 00 00 07, DX -1 as FF FF and DY
  // 300 as 01 2C.
  struct Case {
    InputEvent in;
    std::string wire;
  } cases[] = {
      {move, bytes({0x00, 0, 0, 0, 0x07, 0xFF, 0xFF, 0x01, 0x2C})},
      {key, bytes({0x03, 0, 0, 0, 0x01, 0x00, 0x04, 0x01})},
      {btn, bytes({0x01, 1, 2, 3, 4, 0x04, 0x01})},
      {scroll, bytes({0x02, 0, 0, 0, 2, 0xFF, 0xFE, 0x00, 0x03})},
      {fine, bytes({0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0x80, 0x00})},
      {abs, bytes({0x04, 0, 0, 0, 9, 0xFF, 0xFF, 0x12, 0x34})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.in.Type));
    EXPECT_EQ(EncodeInput(c.in), c.wire);
    auto back = DecodeInput(c.wire);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(WireTest, UnknownTypeEncodesAsHeaderOnly) {
  // Type 7 has no payload form, so only the five-byte header is written and DX is dropped.
  InputEvent e = ev(EventType(7), 5);
  e.DX = 3;  // not carried
  EXPECT_EQ(EncodeInput(e), bytes({0x07, 0, 0, 0, 5}));
}

TEST(WireTest, DecodeLeavesUncarriedFieldsZeroAndIgnoresTrailingBytes) {
  // The trailing 0xAA after the move payload is ignored, and FF FB decodes to -5.
  auto r = DecodeInput(bytes({0x00, 0, 0, 0, 1, 0x00, 0x05, 0xFF, 0xFB, 0xAA}));
  ASSERT_TRUE(r.ok());
  InputEvent want = ev(EvMouseMove, 1);
  want.DX = 5;
  want.DY = -5;
  EXPECT_EQ(*r, want);

  // Any non-zero pressed byte is a press.
  auto p = DecodeInput(bytes({0x01, 0, 0, 0, 1, 0x00, 0x02}));
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->Pressed);
  auto k = DecodeInput(bytes({0x03, 0, 0, 0, 1, 0x00, 0x04, 0x00}));
  ASSERT_TRUE(k.ok());
  EXPECT_FALSE(k->Pressed);
}

TEST(WireTest, DecodeErrors) {
  // Frames shorter than the five-byte header report their length. A known type with too few
  // payload bytes names its type; fine scroll reports under the EvScroll name.
  struct Case {
    std::string body;
    std::string err;
  } cases[] = {
      {"", "kvm input 帧过短: 0"},
      {bytes({0x00, 0, 0, 0}), "kvm input 帧过短: 4"},
      {bytes({0x00, 0, 0, 0, 1, 0, 0, 0}), "kvm EvMouseMove 载荷过短"},
      {bytes({0x01, 0, 0, 0, 1, 0}), "kvm EvMouseButton 载荷过短"},
      {bytes({0x02, 0, 0, 0, 1, 0, 0, 0}), "kvm EvScroll 载荷过短"},
      {bytes({0x03, 0, 0, 0, 1, 0, 4}), "kvm EvKey 载荷过短"},
      {bytes({0x04, 0, 0, 0, 1}), "kvm EvMouseAbs 载荷过短"},
      {bytes({0x05, 0, 0, 0, 1, 0, 0}), "kvm EvScroll 载荷过短"},
      {bytes({0x09, 0, 0, 0, 1, 0, 0, 0, 0}), "kvm 未知事件类型: 9"},
      {bytes({0xFF, 0, 0, 0, 1}), "kvm 未知事件类型: 255"},
  };
  for (const auto& c : cases) {
    auto r = DecodeInput(c.body);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

}  // namespace
}  // namespace fv::kvm
