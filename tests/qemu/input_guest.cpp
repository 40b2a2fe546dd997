// Runs inside a QEMU guest with a real kernel (evdev and uinput loaded): creates the
// injection devices and reads back what they declare and emit, and captures a test keyboard
// and mouse made through uinput. Prints one line per check and exits non-zero on any failure.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest_check.h"
#include "input/capture_linux.h"
#include "input/inject_linux.h"

using namespace fv::input;
using namespace std::chrono_literals;
using guest::findNode;
using guest::nameOf;

namespace {

// A raw evdev record without its timestamp, so that captured streams compare with == against
// expected lists.
struct Ev {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};

// Renders records as "(type,code,value)" one after another, for failure messages.
std::string describe(const std::vector<Ev>& evs) {
  std::string s;
  for (const auto& e : evs) s += "(" + std::to_string(e.type) + "," + std::to_string(e.code) + "," + std::to_string(e.value) + ")";
  return s;
}

// Reads an EVIOCGBIT-style bit mask: bit 10 is bit 2 of byte 1. The buffer must reach byte bit/8.
bool testBit(const uint8_t* b, int bit) { return (b[bit / 8] >> (bit % 8)) & 1; }

// Reads events from fd until n non-SYN... records (all types kept) arrived or 3 s passed.
std::vector<Ev> readEvents(int fd, size_t n, int timeoutMs = 3000) {
  std::vector<Ev> out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Every record counts toward n, SYN_REPORT included, so a key press with its report is n = 2.
  // One read can return up to 16 records, so out may end with more than n.
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    // A poll timeout or error ends the wait early, returning whatever arrived so far.
    if (poll(&p, 1, int(left)) <= 0) break;
    struct input_event ev[16];
    ssize_t r = read(fd, ev, sizeof ev);
    if (r <= 0) continue;
    for (size_t i = 0; i < size_t(r) / sizeof ev[0]; i++) out.push_back({ev[i].type, ev[i].code, ev[i].value});
  }
  return out;
}

// Discards anything already queued, waiting at most 100 ms, so stale records do not show up in the
// next readEvents.
void drain(int fd) { readEvents(fd, 1000, 100); }

// A test device that takes a list of events.
class TestDevice : public guest::TestDevice {
 public:
  using guest::TestDevice::TestDevice;
  // Writes the records exactly as listed; emit adds no SYN_REPORT, so each group must carry kSyn
  // itself.
  void send(const std::vector<Ev>& evs) {
    for (const auto& e : evs) emit(e.type, e.code, e.value);
  }
};

const Ev kSyn{EV_SYN, SYN_REPORT, 0};


// Waits up to 3 s on the queue; Seq is zeroed on what arrives before callers compare it with
// hand-built events.
std::optional<InputEvent> next(EventQueue& q, std::chrono::milliseconds wait = 3000ms) {
  auto ev = q.recv_for(fv::Context::Background(), wait);
  if (ev) ev->Seq = 0;
  return ev;
}

// "nothing" when next timed out.
std::string show(const std::optional<InputEvent>& e) {
  if (!e) return "nothing";
  char b[128];
  std::snprintf(b, sizeof b, "type=%d dx=%d dy=%d btn=%d pressed=%d hid=%d sdx=%d sdy=%d", int(e->Type), e->DX, e->DY,
                e->Button, e->Pressed, e->HIDUsage, e->ScrollDX, e->ScrollDY);
  return b;
}

// Starts the injector, finds its pointer and keyboard nodes by name, checks the capabilities and
// IDs they declare, then checks the raw records each injected event produces, ReleaseAll, and that
// Stop removes the nodes.
void testInjection() {
  std::printf("== injection\n");
  linuxInject inj;
  fv::Error err = inj.Start();
  CHECK(!err, "%s", err.message().c_str());
  if (err) return;
  std::string ptrNode = findNode("ferrovane-kvm-pointer");
  std::string kbdNode = findNode("ferrovane-kvm-keyboard");
  CHECK(!ptrNode.empty(), "pointer node not found");
  CHECK(!kbdNode.empty(), "keyboard node not found");
  // Every later step reads from both nodes, so the test stops here without them.
  if (ptrNode.empty() || kbdNode.empty()) return;
  int p = open(ptrNode.c_str(), O_RDONLY | O_NONBLOCK);
  int k = open(kbdNode.c_str(), O_RDONLY | O_NONBLOCK);

  // The key buffer holds one bit per code up to KEY_MAX; eight bytes cover every ABS, REL and
  // property bit tested below.
  uint8_t evbits[4] = {}, keys[KEY_MAX / 8 + 1] = {}, abs[8] = {}, rel[8] = {}, props[8] = {};
  ioctl(p, EVIOCGBIT(0, sizeof evbits), evbits);
  ioctl(p, EVIOCGBIT(EV_KEY, sizeof keys), keys);
  ioctl(p, EVIOCGBIT(EV_ABS, sizeof abs), abs);
  ioctl(p, EVIOCGBIT(EV_REL, sizeof rel), rel);
  ioctl(p, EVIOCGPROP(sizeof props), props);
  CHECK(testBit(evbits, EV_KEY) && testBit(evbits, EV_ABS) && testBit(evbits, EV_REL), "pointer event types");
  bool buttons = true;
  // Every button from BTN_LEFT through BTN_EXTRA must be declared.
  for (int b = BTN_LEFT; b <= BTN_EXTRA; b++) buttons = buttons && testBit(keys, b);
  CHECK(buttons && !testBit(keys, BTN_TASK) && !testBit(keys, KEY_A), "pointer buttons");
  CHECK(testBit(abs, ABS_X) && testBit(abs, ABS_Y) && !testBit(abs, ABS_Z), "pointer axes");
  CHECK(testBit(rel, REL_WHEEL) && testBit(rel, REL_HWHEEL) && testBit(rel, REL_WHEEL_HI_RES) &&
            testBit(rel, REL_HWHEEL_HI_RES) && !testBit(rel, REL_X) && !testBit(rel, REL_Y),
        "pointer wheels");
  CHECK(testBit(props, INPUT_PROP_POINTER), "pointer property");
  struct input_absinfo ax = {}, ay = {};
  ioctl(p, EVIOCGABS(ABS_X), &ax);
  ioctl(p, EVIOCGABS(ABS_Y), &ay);
  CHECK(ax.minimum == 0 && ax.maximum == 65535 && ay.minimum == 0 && ay.maximum == 65535,
        "x %d..%d y %d..%d", ax.minimum, ax.maximum, ay.minimum, ay.maximum);
  struct input_id id = {};
  ioctl(p, EVIOCGID, &id);
  CHECK(id.bustype == BUS_USB && id.vendor == 0x1209 && id.product == 1 && id.version == 1,
        "id %04x:%04x:%04x v%d", id.bustype, id.vendor, id.product, id.version);

  uint8_t kevbits[4] = {}, kkeys[KEY_MAX / 8 + 1] = {};
  ioctl(k, EVIOCGBIT(0, sizeof kevbits), kevbits);
  ioctl(k, EVIOCGBIT(EV_KEY, sizeof kkeys), kkeys);
  bool all = true;
  // The keyboard must declare each code from 1 to 255 and nothing from 256 on.
  for (int c = 1; c <= 255; c++) all = all && testBit(kkeys, c);
  CHECK(all && !testBit(kkeys, 256) && !testBit(kevbits, EV_ABS) && !testBit(kevbits, EV_REL), "keyboard keys 1..255 only");
  ioctl(k, EVIOCGID, &id);
  CHECK(id.product == 2 && id.vendor == 0x1209, "keyboard id %04x:%04x", id.vendor, id.product);

  // Empties both nodes so only records written by the following Inject calls are read.
  drain(p);
  drain(k);
  // HID usage 4 is expected to appear on the keyboard node as KEY_A followed by a report.
  CHECK(!inj.Inject(KeyEvent(4, true)), "inject key");
  auto got = readEvents(k, 2);
  CHECK((got == std::vector<Ev>{{EV_KEY, KEY_A, 1}, kSyn}), "%s", describe(got).c_str());

  InputEvent a;
  a.Type = EvMouseAbs;
  a.AbsX = 1000;
  a.AbsY = 2000;
  CHECK(!inj.Inject(a), "inject abs");
  got = readEvents(p, 3);
  CHECK((got == std::vector<Ev>{{EV_ABS, ABS_X, 1000}, {EV_ABS, ABS_Y, 2000}, kSyn}), "%s", describe(got).c_str());

  InputEvent b;
  b.Type = EvMouseButton;
  b.Button = BtnRight;
  b.Pressed = true;
  CHECK(!inj.Inject(b), "inject button");
  got = readEvents(p, 2);
  CHECK((got == std::vector<Ev>{{EV_KEY, BTN_RIGHT, 1}, kSyn}), "%s", describe(got).c_str());

  InputEvent f;
  f.Type = EvScrollFine;
  f.ScrollDY = 50;
  CHECK(!inj.Inject(f), "inject fine scroll");
  got = readEvents(p, 3);
  // A fine scroll of 50 is expected as a high-resolution step of 120 followed by one whole wheel
  // notch, in a single report.
  CHECK((got == std::vector<Ev>{{EV_REL, REL_WHEEL_HI_RES, 120}, {EV_REL, REL_WHEEL, 1}, kSyn}), "%s", describe(got).c_str());

  CHECK(!inj.ReleaseAll(), "release all");
  got = readEvents(k, 2);
  // ReleaseAll is expected to release only what is still held: A on the keyboard and the right
  // button on the pointer.
  CHECK((got == std::vector<Ev>{{EV_KEY, KEY_A, 0}, kSyn}), "keyboard after ReleaseAll: %s", describe(got).c_str());
  got = readEvents(p, 2);
  CHECK((got == std::vector<Ev>{{EV_KEY, BTN_RIGHT, 0}, kSyn}), "pointer after ReleaseAll: %s", describe(got).c_str());
  CHECK(!inj.ReleaseAll(), "second release all");
  got = readEvents(k, 1, 300);
  // A second ReleaseAll with nothing held must write nothing; 300 ms is long enough to see a stray
  // record.
  CHECK(got.empty(), "second ReleaseAll wrote %s", describe(got).c_str());

  close(p);
  close(k);
  inj.Stop();
  // Polls up to 60 times at 50 ms, about 3 s, for every node whose name contains "ferrovane-kvm"
  // to disappear.
  bool gone = false;
  for (int i = 0; i < 60 && !gone; i++) {
    gone = true;
    for (const auto& path : RealSys().Glob("/dev/input/event*")) {
      int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      if (nameOf(fd).find("ferrovane-kvm") != std::string::npos) gone = false;
      close(fd);
    }
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  CHECK(gone, "the virtual devices outlive Stop");
}

// Builds a test keyboard and mouse through uinput, runs capture beside live injection devices, and
// checks which devices are captured, the events produced, that injected input is not captured,
// exclusive consuming, and how quickly Stop returns.
void testCapture() {
  std::printf("== capture\n");
  TestDevice kbd("guest-test-keyboard", {{UI_SET_EVBIT, EV_KEY}, {UI_SET_KEYBIT, KEY_A}, {UI_SET_KEYBIT, KEY_B},
                                         {UI_SET_KEYBIT, KEY_C}, {UI_SET_KEYBIT, KEY_D}, {UI_SET_KEYBIT, KEY_SPACE}});
  TestDevice mouse("guest-test-mouse", {{UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_REL}, {UI_SET_KEYBIT, BTN_LEFT},
                                        {UI_SET_KEYBIT, BTN_RIGHT}, {UI_SET_RELBIT, REL_X}, {UI_SET_RELBIT, REL_Y},
                                        {UI_SET_RELBIT, REL_WHEEL}});
  CHECK(kbd.ok() && mouse.ok(), "test devices");
  std::string kbdNode = findNode("guest-test-keyboard");
  CHECK(!kbdNode.empty() && !findNode("guest-test-mouse").empty(), "test device nodes");
  // Our own virtual devices are present too and must be left alone.
  linuxInject inj;
  CHECK(!inj.Start(), "injection devices for the capture test");
  CHECK(!findNode("ferrovane-kvm-keyboard").empty(), "ferrovane keyboard node");

  EventQueue q(512);
  linuxCapture cap;
  fv::Error err = cap.Start(q);
  CHECK(!err, "%s", err.message().c_str());
  auto names = cap.DeviceNames();
  std::string joined;
  bool ours = false, kb = false, ms = false;
  for (const auto& n : names) {
    joined += "[" + n + "]";
    ours = ours || n.find("ferrovane-kvm") != std::string::npos;
    kb = kb || n == "guest-test-keyboard";
    ms = ms || n == "guest-test-mouse";
  }
  // Both test devices must be captured and the injector's own devices skipped.
  CHECK(kb && ms && !ours, "captured %s", joined.c_str());

  kbd.send({{EV_KEY, KEY_A, 1}, kSyn, {EV_KEY, KEY_A, 0}, kSyn});
  auto e1 = next(q), e2 = next(q);
  CHECK(e1 == KeyEvent(4, true), "%s", show(e1).c_str());
  CHECK(e2 == KeyEvent(4, false), "%s", show(e2).c_str());

  // REL_X and REL_Y in one report are expected to merge into one move event; the button and the
  // wheel each arrive as their own event.
  mouse.send({{EV_REL, REL_X, 5}, {EV_REL, REL_Y, -3}, kSyn, {EV_KEY, BTN_LEFT, 1}, kSyn, {EV_REL, REL_WHEEL, -1}, kSyn});
  InputEvent mv;
  mv.Type = EvMouseMove;
  mv.DX = 5;
  mv.DY = -3;
  InputEvent bt;
  bt.Type = EvMouseButton;
  bt.Button = BtnLeft;
  bt.Pressed = true;
  InputEvent sc;
  sc.Type = EvScroll;
  sc.ScrollDY = -1;
  auto m1 = next(q), m2 = next(q), m3 = next(q);
  CHECK(m1 == mv, "%s", show(m1).c_str());
  CHECK(m2 == bt, "%s", show(m2).c_str());
  CHECK(m3 == sc, "%s", show(m3).c_str());
  mouse.send({{EV_KEY, BTN_LEFT, 0}, kSyn});
  // Discards the left-button release so it cannot shift the events checked below.
  next(q);

  // What we inject ourselves is not captured: the next event is the test keyboard's.
  inj.Inject(KeyEvent(5, true));
  // Usages 5 and 6 are expected as B and C on injection; the next captured event must be the test
  // keyboard's Space, usage 44.
  inj.Inject(KeyEvent(5, false));
  kbd.send({{EV_KEY, KEY_SPACE, 1}, kSyn});
  auto e3 = next(q);
  CHECK(e3 == KeyEvent(44, true), "after injecting B: %s", show(e3).c_str());
  kbd.send({{EV_KEY, KEY_SPACE, 0}, kSyn});
  // Discards the Space release.
  next(q);

  // While consuming, a second reader of the node receives nothing.
  int other = open(kbdNode.c_str(), O_RDONLY | O_NONBLOCK);
  CHECK(other >= 0, "second reader");
  drain(other);
  cap.SetConsuming(true);
  // Enabling twice exercises a repeated call; capture must keep delivering events as before.
  cap.SetConsuming(true);
  kbd.send({{EV_KEY, KEY_C, 1}, kSyn, {EV_KEY, KEY_C, 0}, kSyn});
  auto c1 = next(q), c2 = next(q);
  CHECK(c1 == KeyEvent(6, true) && c2 == KeyEvent(6, false), "%s / %s", show(c1).c_str(), show(c2).c_str());
  auto seen = readEvents(other, 1, 500);
  // While consuming, the second reader must see no record within 500 ms.
  CHECK(seen.empty(), "second reader got %s while grabbed", describe(seen).c_str());
  cap.SetConsuming(false);
  kbd.send({{EV_KEY, KEY_D, 1}, kSyn});
  auto d1 = next(q);
  CHECK(d1 == KeyEvent(7, true), "%s", show(d1).c_str());
  seen = readEvents(other, 2);
  // After consuming ends, the second reader receives the raw D press and its report again.
  CHECK((seen == std::vector<Ev>{{EV_KEY, KEY_D, 1}, kSyn}), "second reader after release: %s", describe(seen).c_str());
  // Releases D so no key stays down after the test.
  kbd.send({{EV_KEY, KEY_D, 0}, kSyn});
  close(other);

  auto t0 = std::chrono::steady_clock::now();
  CHECK(!cap.Stop(), "stop");
  auto ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Stop must return within 2 s.
  CHECK(ms_ < 2000, "Stop took %lld ms", (long long)ms_);
  inj.Stop();
}

}  // namespace

int main() {
  // Line buffering makes each check line appear as soon as it is printed, even if the guest stops
  // mid-run.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  testInjection();
  testCapture();
  std::printf("%d failure(s)\n", guest::failures);
  // The exit status is non-zero when any CHECK failed.
  return guest::failures == 0 ? 0 : 1;
}
