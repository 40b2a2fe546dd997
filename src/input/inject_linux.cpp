/*
 * Drives injection through two uinput devices that Start creates. createPointer and createKeyboard
 * each open /dev/uinput, declare capabilities with ioctls, write the device record built by
 * uinputUserDev and then issue UI_DEV_CREATE. Inject turns each wire event into 24-byte event
 * records through emit and ends each group with a SYN_REPORT from syn. Held keys (by Linux code)
 * and buttons (by wire number) are tracked under mu, so ReleaseAll can send the matching releases;
 * Stop calls it before destroying both devices. Fine scrolling carries remainders per axis between
 * calls.
 */
#include "input/inject_linux.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/util.h"
#include "input/keymap.h"

namespace fv::input {

namespace {

constexpr const char* kUinputPath = "/dev/uinput";
constexpr uint16_t kVendor = 0x1209;

// Copies v's bytes in machine order to offset off; the caller must keep off + sizeof v within b.
template <class T>
void put(std::string& b, size_t off, T v) {
  std::memcpy(&b[off], &v, sizeof v);
}

}  // namespace

// Fields sit at the offsets of struct uinput_user_dev: the name in the first UINPUT_MAX_NAME_SIZE
// bytes, the input_id words at 80..87, the effect count at 88, then the absmax array from 92
// indexed by axis code; absmin, absfuzz and absflat stay zero.
std::string uinputUserDev(const std::string& name, uint16_t product, int32_t maxX, int32_t maxY) {
  std::string b(kUinputUserDevSize, '\0');
  // The name is cut short enough to leave at least one zero byte after it.
  std::memcpy(&b[0], name.data(), std::min<size_t>(name.size(), UINPUT_MAX_NAME_SIZE - 1));
  put<uint16_t>(b, 80, BUS_USB);
  put<uint16_t>(b, 82, kVendor);
  put<uint16_t>(b, 84, product);
  put<uint16_t>(b, 86, 1);
  put<uint32_t>(b, 88, 0);  // force-feedback effects
  put<int32_t>(b, 92 + 4 * ABS_X, maxX);
  put<int32_t>(b, 92 + 4 * ABS_Y, maxY);
  return b;
}

linuxInject::linuxInject(Sys& sys, InjectTiming timing) : sys_(sys), timing_(timing) {}

linuxInject::~linuxInject() { Stop(); }

Error linuxInject::createPointer(int32_t maxX, int32_t maxY, int* out) {
  int fd = -1;
  if (int e = sys_.Open(kUinputPath, O_WRONLY, &fd)) return SysError("open", kUinputPath, e);
  struct Req {
    unsigned long request;
    int arg;
  };
  const Req reqs[] = {
      {UI_SET_PROPBIT, INPUT_PROP_POINTER},
      {UI_SET_EVBIT, EV_SYN}, {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_ABS}, {UI_SET_EVBIT, EV_REL},
      {UI_SET_KEYBIT, BTN_LEFT}, {UI_SET_KEYBIT, BTN_RIGHT}, {UI_SET_KEYBIT, BTN_MIDDLE},
      {UI_SET_KEYBIT, BTN_SIDE}, {UI_SET_KEYBIT, BTN_EXTRA},
      {UI_SET_ABSBIT, ABS_X}, {UI_SET_ABSBIT, ABS_Y},
      {UI_SET_RELBIT, REL_WHEEL}, {UI_SET_RELBIT, REL_HWHEEL},
      {UI_SET_RELBIT, REL_WHEEL_HI_RES}, {UI_SET_RELBIT, REL_HWHEEL_HI_RES},
  };
  // Every request is issued; the first failure is the one reported.
  Error first;
  for (const auto& r : reqs) {
    int e = sys_.Ioctl(fd, r.request, uintptr_t(r.arg));
    if (e && !first) first = SysError("ioctl", kUinputPath, e);
  }
  if (first) {
    sys_.Close(fd);
    return first;
  }
  // The record has to follow the capability ioctls and precede UI_DEV_CREATE, which builds the
  // device from both.
  if (Error err = writeRecord(fd, uinputUserDev(kPointerName, 1, maxX, maxY))) {
    sys_.Close(fd);
    return err;
  }
  if (int e = sys_.Ioctl(fd, UI_DEV_CREATE, 0)) {
    sys_.Close(fd);
    return SysError("ioctl UI_DEV_CREATE", kUinputPath, e);
  }
  *out = fd;
  return Error();
}

Error linuxInject::createKeyboard(int* out) {
  int fd = -1;
  if (int e = sys_.Open(kUinputPath, O_WRONLY, &fd)) return SysError("open", kUinputPath, e);
  auto ioctl = [&](unsigned long req, int arg) -> Error {
    if (int e = sys_.Ioctl(fd, req, uintptr_t(arg))) return SysError("ioctl", kUinputPath, e);
    return Error();
  };
  Error err = ioctl(UI_SET_EVBIT, EV_SYN);
  if (!err) err = ioctl(UI_SET_EVBIT, EV_KEY);
  // Declares every key code from 1 to 255; unlike createPointer, this chain stops at the first
  // failed ioctl.
  for (int code = 1; code <= 255 && !err; code++) err = ioctl(UI_SET_KEYBIT, code);
  if (!err) err = writeRecord(fd, uinputUserDev(kKeyboardName, 2, 0, 0));
  if (!err) {
    if (int e = sys_.Ioctl(fd, UI_DEV_CREATE, 0)) err = SysError("ioctl UI_DEV_CREATE", kUinputPath, e);
  }
  if (err) {
    sys_.Close(fd);
    return err;
  }
  *out = fd;
  return Error();
}

Error linuxInject::Start() {
  auto [w, h] = detectScreenSize(sys_);
  screenW = w;
  screenH = h;
  int p = -1;
  if (Error err = createPointer(absMaxRange, absMaxRange, &p))
    return Errorf("创建 uinput 绝对指针失败(/dev/uinput 可写?): %w", err);
  int k = -1;
  // ptr and kbd are assigned only once both devices exist, so a failed Start leaves them
  // unchanged; the pointer descriptor is closed here so it is not left open.
  if (Error err = createKeyboard(&k)) {
    sys_.Close(p);
    return Errorf("创建 uinput 键盘失败: %w", err);
  }
  ptr = p;
  kbd = k;
  // A zero or negative settle skips the wait.
  if (timing_.settle.count() > 0) std::this_thread::sleep_for(timing_.settle);
  return Error();
}

Error linuxInject::Stop() {
  // Releases go out first, while both devices still exist; descriptors already at -1 are skipped,
  // so Stop after a failed Start or a second Stop (the destructor calls it) closes nothing.
  ReleaseAll();
  for (int* fd : {&ptr, &kbd}) {
    if (*fd < 0) continue;
    sys_.Ioctl(*fd, UI_DEV_DESTROY, 0);
    sys_.Close(*fd);
    *fd = -1;
  }
  return Error();
}

Error linuxInject::writeRecord(int fd, const std::string& rec) {
  size_t n = 0;
  if (int e = sys_.Write(fd, rec.data(), rec.size(), &n)) return SysError("write", kUinputPath, e);
  // A short write is reported as EIO.
  if (n != rec.size()) return SysError("write", kUinputPath, EIO);
  return Error();
}

Error linuxInject::emit(int fd, uint16_t type, uint16_t code, int32_t value) {
  // struct input_event on 64-bit: 16 bytes of time stamp (left zero), type, code, value.
  char rec[24] = {};
  std::memcpy(rec + 16, &type, 2);
  std::memcpy(rec + 18, &code, 2);
  std::memcpy(rec + 20, &value, 4);
  size_t n = 0;
  if (int e = sys_.Write(fd, rec, sizeof rec, &n)) return SysError("write", kUinputPath, e);
  if (n != sizeof rec) return SysError("write", kUinputPath, EIO);
  return Error();
}

Error linuxInject::syn(int fd) { return emit(fd, EV_SYN, SYN_REPORT, 0); }

void linuxInject::injectFine(int16_t delta, double& rem, int32_t& click, uint16_t hiCode,
                             uint16_t code, int fd, bool* wrote) {
  // 120 high-resolution units per notch against 50 fine units per notch.
  double a = double(delta) * 2.4 + rem;
  // Fine units become high-resolution units at 2.4 each, and the fraction is carried in rem. For
  // delta 1 three times: 2.4 gives 2 (rem 0.4), 2.8 gives 2 (rem 0.8), 3.2 gives 3 (rem about
  // 0.2).
  double units = std::trunc(a);
  rem = a - units;
  if (units == 0) return;
  emit(fd, EV_REL, hiCode, int32_t(units));
  *wrote = true;
  // click gathers high-resolution units; each full 120 becomes one classic notch and is taken off
  // with its sign, e.g. click -130 gives n = -1 and leaves -10.
  click += int32_t(units);
  int32_t n = click / 120;  // C++ division truncates toward zero
  if (n != 0) {
    emit(fd, EV_REL, code, n);
    click -= n * 120;
  }
}

Error linuxInject::Inject(const InputEvent& ev) {
  switch (ev.Type) {
    case EvMouseMove:
      return Error();  // we only ever ask for absolute positions
    case EvMouseAbs:
      emit(ptr, EV_ABS, ABS_X, ev.AbsX);
      emit(ptr, EV_ABS, ABS_Y, ev.AbsY);
      return syn(ptr);
    case EvMouseButton: {
      auto code = ButtonToEvdev(ev.Button);
      if (!code) return Error();
      emit(ptr, EV_KEY, *code, ev.Pressed ? 1 : 0);
      if (Error err = syn(ptr)) return err;
      // The held set changes only after syn succeeds; buttons are kept by wire number.
      std::lock_guard lk(mu);
      if (ev.Pressed)
        pressedBtns.insert(ev.Button);
      else
        pressedBtns.erase(ev.Button);
      return Error();
    }
    case EvKey: {
      // Keys are kept by Linux code, so ReleaseAll can release them without mapping back; usages
      // without a mapping are dropped silently.
      auto code = HIDToEvdev(ev.HIDUsage);
      if (!code) return Error();
      emit(kbd, EV_KEY, *code, ev.Pressed ? 1 : 0);
      if (Error err = syn(kbd)) return err;
      std::lock_guard lk(mu);
      if (ev.Pressed)
        pressedKeys.insert(*code);
      else
        pressedKeys.erase(*code);
      return Error();
    }
    case EvScroll:
      if (ev.ScrollDY != 0) {
        // Each notch is sent both as a classic wheel step and as 120 high-resolution units.
        emit(ptr, EV_REL, REL_WHEEL, ev.ScrollDY);
        emit(ptr, EV_REL, REL_WHEEL_HI_RES, int32_t(ev.ScrollDY) * 120);
      }
      if (ev.ScrollDX != 0) {
        emit(ptr, EV_REL, REL_HWHEEL, ev.ScrollDX);
        emit(ptr, EV_REL, REL_HWHEEL_HI_RES, int32_t(ev.ScrollDX) * 120);
      }
      return syn(ptr);
    case EvScrollFine: {
      bool wrote = false;
      if (ev.ScrollDY != 0)
        injectFine(ev.ScrollDY, fineRemY, fineClickY, REL_WHEEL_HI_RES, REL_WHEEL, ptr, &wrote);
      if (ev.ScrollDX != 0)
        injectFine(ev.ScrollDX, fineRemX, fineClickX, REL_HWHEEL_HI_RES, REL_HWHEEL, ptr, &wrote);
      // A SYN_REPORT goes out only when injectFine emitted something, so deltas too small for one
      // unit produce no empty report.
      if (wrote) return syn(ptr);
      return Error();
    }
  }
  return Error();
}

Error linuxInject::ReleaseAll() {
  std::set<uint16_t> keys;
  std::set<uint8_t> btns;
  {
    std::lock_guard lk(mu);
    // The held sets are swapped out under mu and released outside it, so they are already empty
    // when the releases are written.
    keys.swap(pressedKeys);
    btns.swap(pressedBtns);
  }
  for (uint16_t code : keys) {
    emit(kbd, EV_KEY, code, 0);
    syn(kbd);
  }
  for (uint8_t b : btns) {
    if (auto code = ButtonToEvdev(b)) {
      emit(ptr, EV_KEY, *code, 0);
      syn(ptr);
    }
  }
  return Error();
}

std::set<uint16_t> linuxInject::PressedKeys() const {
  std::lock_guard lk(mu);
  return pressedKeys;
}

std::set<uint8_t> linuxInject::PressedButtons() const {
  std::lock_guard lk(mu);
  return pressedBtns;
}

// Uses the real system layer and the default settle time.
Result<std::unique_ptr<InjectBackend>> NewInjectBackend() {
  return std::unique_ptr<InjectBackend>(new linuxInject());
}

}  // namespace fv::input
