// The input event record shared by capture, the wire and injection, and the two backend
// interfaces: capture (this machine's keyboard and mouse drive a peer) and injection (a peer
// drives this machine).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace fv::input {

enum class EventType : uint8_t {
  EvMouseMove = 0,    // relative pointer motion
  EvMouseButton = 1,  // a mouse button went down or up
  EvScroll = 2,       // wheel motion in whole notches
  EvKey = 3,          // a key went down or up
  EvMouseAbs = 4,     // absolute pointer position on the target screen
  EvScrollFine = 5,   // wheel motion in fine units (50 per notch)
};
inline constexpr EventType EvMouseMove = EventType::EvMouseMove;
inline constexpr EventType EvMouseButton = EventType::EvMouseButton;
inline constexpr EventType EvScroll = EventType::EvScroll;
inline constexpr EventType EvKey = EventType::EvKey;
inline constexpr EventType EvMouseAbs = EventType::EvMouseAbs;
inline constexpr EventType EvScrollFine = EventType::EvScrollFine;

// Button numbers as they travel on the wire.
inline constexpr uint8_t BtnLeft = 0;
inline constexpr uint8_t BtnRight = 1;
inline constexpr uint8_t BtnMiddle = 2;
inline constexpr uint8_t BtnBack = 3;
inline constexpr uint8_t BtnForward = 4;

// One keyboard/mouse event. Fields a type does not use stay zero.
struct InputEvent {
  EventType Type = EvMouseMove;
  int16_t DX = 0;         // EvMouseMove: device counts, positive to the right
  int16_t DY = 0;         // EvMouseMove: positive downwards
  uint16_t AbsX = 0;      // EvMouseAbs: 0 = left edge, 65535 = right edge
  uint16_t AbsY = 0;      // EvMouseAbs: 0 = top, 65535 = bottom
  uint8_t Button = 0;     // EvMouseButton: BtnLeft ... BtnForward
  bool Pressed = false;   // EvMouseButton, EvKey
  int16_t ScrollDX = 0;   // EvScroll, EvScrollFine: positive = right
  int16_t ScrollDY = 0;   // EvScroll, EvScrollFine: positive = away from the user
  uint16_t HIDUsage = 0;  // EvKey: USB HID usage (consumer page with hidConsumerFlag)
  uint32_t Seq = 0;       // set by the capture backend; 0 for synthesised events

  bool operator==(const InputEvent&) const = default;
};

// Shorthands for building events (controllers, tests).
inline InputEvent MoveEvent(int16_t dx, int16_t dy) {
  InputEvent e;
  e.Type = EvMouseMove;
  e.DX = dx;
  e.DY = dy;
  return e;
}
inline InputEvent ScrollEvent(EventType t, int16_t dx, int16_t dy) {
  InputEvent e;
  e.Type = t;
  e.ScrollDX = dx;
  e.ScrollDY = dy;
  return e;
}
inline InputEvent KeyEvent(uint16_t usage, bool pressed) {
  InputEvent e;
  e.Type = EvKey;
  e.HIDUsage = usage;
  e.Pressed = pressed;
  return e;
}
inline InputEvent ButtonEvent(uint8_t button, bool pressed) {
  InputEvent e;
  e.Type = EvMouseButton;
  e.Button = button;
  e.Pressed = pressed;
  return e;
}

// The send end of the capture queue. Chan shares its state, so copies talk to one queue.
using EventQueue = Chan<InputEvent>;

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};

// Reads the local keyboard and mouse. Coordinates are real pixels.
class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  virtual void AttachCursor() = 0;
  virtual Point CursorPos() = 0;
  virtual void DetachCursor() = 0;
  virtual bool HealthOK() = 0;
  virtual void RepinCursor(double x, double y) = 0;
  virtual void SetConsuming(bool on) = 0;
  virtual Error Start(EventQueue events) = 0;
  virtual Error Stop() = 0;
  virtual bool TracksCursor() = 0;
  virtual void WarpCursor(double x, double y) = 0;
};

// Drives this machine from a peer's events.
class InjectBackend {
 public:
  virtual ~InjectBackend() = default;
  virtual Error Inject(const InputEvent& ev) = 0;
  virtual Error ReleaseAll() = 0;
  struct Size {
    int width = 0;
    int height = 0;
    bool absolute = false;
  };
  virtual Size ScreenSize() = 0;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// The platform backends (Linux: evdev capture, uinput injection).
Result<std::unique_ptr<CaptureBackend>> NewCaptureBackend();
Result<std::unique_ptr<InjectBackend>> NewInjectBackend();

// The local display area in real pixels.
struct Bounds {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  bool operator==(const Bounds&) const = default;
};
struct DisplayRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DisplayRect&) const = default;
};

// Display geometry from the detected screen size (1920x1080 when nothing is detected).
Bounds DisplayBoundsUnion();
Point MainDisplayCenter();
std::vector<DisplayRect> DisplayList();

}  // namespace fv::input
