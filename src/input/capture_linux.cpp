#include "input/capture_linux.h"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "i18n/i18n.h"
#include "input/keymap.h"

namespace fv::input {

namespace {

constexpr size_t kRecordSize = 24;
constexpr size_t kReadSize = 64 * kRecordSize;

bool testBit(const uint8_t* bitmap, size_t len, int bit) {
  size_t byte = size_t(bit) / 8;
  return byte < len && (bitmap[byte] >> (bit % 8)) & 1;
}

}  // namespace

linuxCapture::linuxCapture(Sys& sys) : sys_(sys) {}

linuxCapture::~linuxCapture() { Stop(); }

std::unique_ptr<evdevDevice> linuxCapture::openEvdev(const std::string& path, Error* permErr) {
  int fd = -1;
  // Non-blocking so that the read task only ever waits in poll, where Stop can wake it.
  if (int e = sys_.Open(path, O_RDONLY | O_NONBLOCK, &fd)) {
    if (e == EACCES || e == EPERM) *permErr = SysError("open", path, e);
    return nullptr;
  }
  char name[eviocgnameLen] = {};
  sys_.Ioctl(fd, EVIOCGNAME(eviocgnameLen), uintptr_t(name));
  std::string n(name, eviocgnameLen);
  while (!n.empty() && n.back() == '\0') n.pop_back();
  if (n.find("ferrovane-kvm") != std::string::npos) {  // our own injection devices
    sys_.Close(fd);
    return nullptr;
  }
  uint8_t keys[keyBitmapLen] = {};
  uint8_t rels[relBitmapLen] = {};
  if (sys_.Ioctl(fd, EVIOCGBIT(EV_KEY, keyBitmapLen), uintptr_t(keys))) std::memset(keys, 0, sizeof keys);
  if (sys_.Ioctl(fd, EVIOCGBIT(EV_REL, relBitmapLen), uintptr_t(rels))) std::memset(rels, 0, sizeof rels);
  bool mouse = testBit(rels, sizeof rels, REL_X) && testBit(rels, sizeof rels, REL_Y) &&
               testBit(keys, sizeof keys, BTN_LEFT);
  bool keyboard = testBit(keys, sizeof keys, KEY_A) && testBit(keys, sizeof keys, KEY_SPACE);
  if (!mouse && !keyboard) {
    sys_.Close(fd);
    return nullptr;
  }
  auto d = std::make_unique<evdevDevice>();
  d->f = fd;
  d->path = path;
  d->name = std::move(n);
  d->hasHiRes = testBit(rels, sizeof rels, REL_WHEEL_HI_RES);
  return d;
}

Error linuxCapture::Start(EventQueue q) {
  events = q;
  Error permErr;
  std::lock_guard lk(mu);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  for (const auto& path : sys_.Glob("/dev/input/event*")) {
    auto d = openEvdev(path, &permErr);
    if (!d) continue;
    evdevDevice* raw = d.get();
    devs.push_back(std::move(d));
    wg.emplace_back([this, raw, wake = wakeFd_] { readLoop(raw, wake); });
  }
  if (!devs.empty()) return Error();
  if (permErr)
    return Errorf("%s: %w", i18n::Tf("kvm.capture.linux_no_perm", kUdevInstallCommand), permErr);
  return Error::New(i18n::T("kvm.capture.linux_no_device"));
}

void linuxCapture::readLoop(evdevDevice* d, int wake) {
  uint8_t buf[kReadSize];
  for (;;) {
    struct pollfd fds[2] = {{d->f, POLLIN, 0}, {wake, POLLIN, 0}};
    if (sys_.Poll(fds, wake >= 0 ? 2 : 1, -1) != 0) return;
    if (fds[1].revents) return;  // Stop
    if (!fds[0].revents) continue;
    size_t got = 0;
    int e = sys_.Read(d->f, buf, sizeof buf, &got);
    if (e == EAGAIN || e == EINTR) continue;
    if (e != 0 || got == 0) return;  // gone (unplugged) or closed
    // Whole records only; a trailing partial record is dropped.
    for (size_t off = 0; off + kRecordSize <= got; off += kRecordSize) {
      uint16_t type, code;
      int32_t value;
      std::memcpy(&type, buf + off + 16, 2);
      std::memcpy(&code, buf + off + 18, 2);
      std::memcpy(&value, buf + off + 20, 4);
      handle(*d, type, code, value);
    }
  }
}

void linuxCapture::emit(InputEvent ev) {
  ev.Seq = seq.fetch_add(1) + 1;
  // Never wait on a slow consumer: a full queue loses the event (its number is used up).
  if (events) events->try_send(ev);
}

void linuxCapture::handle(evdevDevice& d, uint16_t type, uint16_t code, int32_t value) {
  switch (type) {
    case EV_KEY: {
      if (value == 2) value = 1;  // auto-repeat goes out as another press
      InputEvent ev;
      if (auto b = EvdevToButton(code)) {
        ev.Type = EvMouseButton;
        ev.Button = *b;
      } else if (auto u = EvdevToHID(code)) {
        ev.Type = EvKey;
        ev.HIDUsage = *u;
      } else {
        return;
      }
      ev.Pressed = value != 0;
      emit(ev);
      return;
    }
    case EV_REL:
      switch (code) {
        case REL_X: d.pendDX += value; break;
        case REL_Y: d.pendDY += value; break;
        case REL_WHEEL: if (!d.hasHiRes) d.pendWheel += value; break;
        case REL_HWHEEL: if (!d.hasHiRes) d.pendHW += value; break;
        case REL_WHEEL_HI_RES: d.pendFineY += double(value) * 50 / 120; break;
        case REL_HWHEEL_HI_RES: d.pendFineX += double(value) * 50 / 120; break;
        default: break;
      }
      return;
    case EV_SYN: {
      if (code != SYN_REPORT) return;
      if (d.pendDX != 0 || d.pendDY != 0) {
        InputEvent ev;
        ev.Type = EvMouseMove;
        ev.DX = clampToI16(d.pendDX);
        ev.DY = clampToI16(d.pendDY);
        d.pendDX = d.pendDY = 0;
        emit(ev);
      }
      if (d.pendWheel != 0 || d.pendHW != 0) {
        InputEvent ev;
        ev.Type = EvScroll;
        ev.ScrollDX = clampToI16(d.pendHW);
        ev.ScrollDY = clampToI16(d.pendWheel);
        d.pendWheel = d.pendHW = 0;
        emit(ev);
      }
      double ix = std::trunc(d.pendFineX), iy = std::trunc(d.pendFineY);
      if (ix != 0 || iy != 0) {
        InputEvent ev;
        ev.Type = EvScrollFine;
        ev.ScrollDX = clampToI16(int64_t(ix));
        ev.ScrollDY = clampToI16(int64_t(iy));
        d.pendFineX -= ix;  // fractions carry over to later reports
        d.pendFineY -= iy;
        emit(ev);
      }
      return;
    }
    default:
      return;
  }
}

void linuxCapture::SetConsuming(bool on) {
  if (consuming.exchange(on) == on) return;
  std::lock_guard lk(mu);
  for (auto& d : devs) sys_.Ioctl(d->f, EVIOCGRAB, on ? 1 : 0);
}

Error linuxCapture::Stop() {
  SetConsuming(false);
  std::vector<std::unique_ptr<evdevDevice>> old;
  std::vector<std::thread> tasks;
  int wake;
  {
    std::lock_guard lk(mu);
    old.swap(devs);
    tasks.swap(wg);
    wake = wakeFd_;
    wakeFd_ = -1;
    if (wake >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
    }
  }
  // The read tasks are woken through the wake descriptor; the device files are closed once
  // nobody polls them any more, so a descriptor number is never reused under a reader.
  for (auto& t : tasks) t.join();
  for (auto& d : old) sys_.Close(d->f);
  if (wake >= 0) ::close(wake);
  return Error();
}

std::vector<std::string> linuxCapture::DeviceNames() {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  for (const auto& d : devs) out.push_back(d->name);
  return out;
}

Result<std::unique_ptr<CaptureBackend>> NewCaptureBackend() {
  return std::unique_ptr<CaptureBackend>(new linuxCapture());
}

}  // namespace fv::input
