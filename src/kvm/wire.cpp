/*
 * Turns an InputEvent into its compact frame body and back again. Both directions use one header:
 * a type byte, then the 32-bit sequence number as two big-endian 16-bit halves. After the header
 * comes a fixed payload chosen by the type. put16 and get16 do all the multi-byte work, so the two
 * switches must list the same types with the same field order.
 */
#include "kvm/wire.h"

#include "base/format.h"

namespace fv::kvm {

namespace {

void put16(std::string& b, uint16_t v) {
  b.push_back(char(v >> 8));
  b.push_back(char(v & 0xff));
}

uint16_t get16(std::string_view b, size_t off) {
  return uint16_t((uint8_t(b[off]) << 8) | uint8_t(b[off + 1]));
}

}  // namespace

Error errShort(std::string_view name) { return Errorf("kvm %s 载荷过短", name); }

std::string EncodeInput(const InputEvent& ev) {
  std::string b;
  // Nine bytes is the largest frame: five header bytes plus the four of a move, scroll or absolute
  // payload.
  b.reserve(9);
  b.push_back(char(ev.Type));
  put16(b, uint16_t(ev.Seq >> 16));
  put16(b, uint16_t(ev.Seq));
  // A type that no case handles encodes as the bare 5-byte header.
  switch (ev.Type) {
    case input::EvMouseMove:
      // Signed deltas travel as two's complement. DX = -3 becomes 0xFFFD, sent as FF FD, and the
      // int16_t cast in DecodeInput turns it back into -3.
      put16(b, uint16_t(ev.DX));
      put16(b, uint16_t(ev.DY));
      break;
    case input::EvMouseButton:
      b.push_back(char(ev.Button));
      b.push_back(ev.Pressed ? 1 : 0);
      break;
    case input::EvScroll:
    case input::EvScrollFine:
      put16(b, uint16_t(ev.ScrollDX));
      put16(b, uint16_t(ev.ScrollDY));
      break;
    case input::EvKey:
      put16(b, ev.HIDUsage);
      b.push_back(ev.Pressed ? 1 : 0);
      break;
    case input::EvMouseAbs:
      put16(b, ev.AbsX);
      put16(b, ev.AbsY);
      break;
  }
  return b;
}

Result<InputEvent> DecodeInput(std::string_view b) {
  // Bytes beyond what a type's payload needs are ignored, so a longer frame still decodes.
  if (b.size() < 5) return Errorf("kvm input 帧过短: %d", b.size());
  InputEvent ev;
  uint8_t type = uint8_t(b[0]);
  ev.Type = EventType(type);
  ev.Seq = (uint32_t(get16(b, 1)) << 16) | get16(b, 3);
  std::string_view p = b.substr(5);
  switch (ev.Type) {
    case input::EvMouseMove:
      if (p.size() < 4) return errShort("EvMouseMove");
      ev.DX = int16_t(get16(p, 0));
      ev.DY = int16_t(get16(p, 2));
      return ev;
    case input::EvMouseButton:
      if (p.size() < 2) return errShort("EvMouseButton");
      ev.Button = uint8_t(p[0]);
      ev.Pressed = p[1] != 0;
      return ev;
    case input::EvScroll:
    case input::EvScrollFine:
      if (p.size() < 4) return errShort("EvScroll");
      ev.ScrollDX = int16_t(get16(p, 0));
      ev.ScrollDY = int16_t(get16(p, 2));
      return ev;
    case input::EvKey:
      if (p.size() < 3) return errShort("EvKey");
      ev.HIDUsage = get16(p, 0);
      ev.Pressed = p[2] != 0;
      return ev;
    case input::EvMouseAbs:
      if (p.size() < 4) return errShort("EvMouseAbs");
      ev.AbsX = get16(p, 0);
      ev.AbsY = get16(p, 2);
      return ev;
  }
  // Reached only for a type byte that no case above handles.
  return Errorf("kvm 未知事件类型: %d", type);
}

}  // namespace fv::kvm
