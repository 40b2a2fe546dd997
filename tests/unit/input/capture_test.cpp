/*
 * Exercises the Linux evdev capture against FakeSys, a scripted device tree whose records, byte
 * pushes, unplugs, open errors and ioctl log stand in for the kernel. Each test registers devices,
 * starts a linuxCapture on an EventQueue, pushes raw input records and reads back translated
 * InputEvents with their sequence numbers. The tests check which nodes are opened and which are
 * ignored, and how reports are summed, clamped and split. They also cover the exclusive grab, the
 * Start/Stop lifecycle, non-blocking behaviour on a full queue, and the wording of start errors.
 */
#include "input/capture_linux.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>

#include "i18n/i18n.h"
#include "input/fake_sys.h"
#include "input/keymap.h"
#include "testsupport.h"

namespace fv::input {
namespace {

using Rec = FakeSys::Record;
using namespace std::chrono_literals;

// Closes a report: capture emits summed motion and scroll only when this record arrives, while
// buttons and keys need no report.
const Rec kSyn{EV_SYN, SYN_REPORT, 0};

// Qualifies as a keyboard: the OpensOnly test rejects a key-only device that lacks KEY_SPACE.
// KEY_SYSRQ is included because the key table has no HID code for it.
const FakeSys::Evdev kKeyboard{"AT Translated Set 2 keyboard", {KEY_ESC, KEY_A, KEY_B, KEY_Z, KEY_SPACE, KEY_SYSRQ}, {}};
const FakeSys::Evdev kMouse{"Test Mouse", {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA},
                            {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL}};
// Has both wheel resolutions, so capture uses the high-resolution axes and ignores REL_WHEEL and
// REL_HWHEEL.
const FakeSys::Evdev kHiResMouse{"Hi-Res Mouse", {BTN_LEFT, BTN_RIGHT},
                                 {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL, REL_WHEEL_HI_RES, REL_HWHEEL_HI_RES}};


class CaptureTest : public ::testing::Test {
 protected:
  // Pins the language so the English error texts in StartErrors match exactly.
  void SetUp() override { i18n::SetCurrent("en"); }

  // Receives n events (failing the test on a time-out) with their sequence numbers cleared.
  std::vector<InputEvent> recv(size_t n, std::vector<uint32_t>* seqs = nullptr) {
    std::vector<InputEvent> out;
    while (out.size() < n) {
      // The 10 s limit only guards against a hang; a passing test returns as soon as the events
      // arrive.
      auto ev = q.recv_for(Context::Background(), 10s);
      if (!ev) {
        ADD_FAILURE() << "timed out after " << out.size() << " of " << n << " events";
        break;
      }
      if (seqs) seqs->push_back(ev->Seq);
      // Sequence numbers are zeroed so whole events can be compared with values built by
      // MoveEvent, KeyEvent and the other helpers, which carry no sequence.
      ev->Seq = 0;
      out.push_back(*ev);
    }
    return out;
  }

  FakeSys sys;
  // 512 slots is far more than any test produces, so nothing here is dropped for lack of room.
  EventQueue q{512};
};

TEST_F(CaptureTest, OpensOnlyRealKeyboardsAndMice) {
  sys.AddEvdev("/dev/input/event0", kKeyboard);
  sys.AddEvdev("/dev/input/event1", kMouse);
  // Its name is the injector's pointer name, so capture skips it even though its capabilities
  // would qualify.
  sys.AddEvdev("/dev/input/event2", {"ferrovane-kvm-pointer", {BTN_LEFT, BTN_RIGHT}, {REL_X, REL_Y, REL_WHEEL}});
  // BTN_TOUCH marks a touchpad, which is rejected although it has BTN_LEFT.
  sys.AddEvdev("/dev/input/event3", {"SynPS/2 Synaptics TouchPad", {BTN_LEFT, BTN_TOUCH}, {}});
  sys.AddEvdev("/dev/input/event4", {"Motion without buttons", {}, {REL_X, REL_Y}});
  sys.AddEvdev("/dev/input/event5", {"Keypad lacking space", {KEY_A, KEY_B}, {}});
  sys.AddEvdev("/dev/input/event6", {"Power Button", {KEY_POWER}, {}});
  linuxCapture cap(sys);
  // Start returns an Error that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(cap.Start(q));
  EXPECT_EQ(cap.DeviceNames(), (std::vector<std::string>{kKeyboard.name, kMouse.name}));
  for (int i = 2; i <= 6; i++) {
    std::string p = "/dev/input/event" + std::to_string(i);
    EXPECT_FALSE(sys.IsOpen(p)) << p;
  }
  // Our own pointer is dropped on its name, before its capabilities are even asked for.
  auto own = sys.IoctlsOn("/dev/input/event2");
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(_IOC_NR(own[0].request), _IOC_NR(EVIOCGNAME(0)));
  // A 256-byte name buffer is the only request made on the rejected node.
  EXPECT_EQ(_IOC_SIZE(own[0].request), 256u);
  // Evdev capture sees only relative motion, so it reports no cursor tracking and its cursor
  // position stays at the origin.
  EXPECT_FALSE(cap.TracksCursor());
  EXPECT_TRUE(cap.HealthOK());
  EXPECT_EQ(cap.CursorPos(), (Point{0, 0}));
  ASSERT_FALSE(cap.Stop());
  EXPECT_FALSE(sys.IsOpen("/dev/input/event0"));
  EXPECT_FALSE(sys.IsOpen("/dev/input/event1"));
}

// Table of record sequences and the events they must produce. Scroll helpers take (type,
// horizontal, vertical); fine scroll is in 1/50 of a notch. The high-resolution axis has 120 per
// notch, so 120 becomes 50 and 30 becomes 12.5, and the half carries into the next report, giving
// 12, 13, 12. Auto-repeat (value 2) is emitted as a press, and HID 4 is KEY_A.
TEST_F(CaptureTest, ReportsBecomeInputEvents) {
  struct Case {
    const char* name;
    FakeSys::Evdev dev;
    std::vector<std::vector<Rec>> reads;
    std::vector<InputEvent> want;
  } cases[] = {
      {"motion is summed per report", kMouse,
       {{{EV_REL, REL_X, 3}, {EV_REL, REL_X, 4}, {EV_REL, REL_Y, -2}, kSyn}},
       {MoveEvent(7, -2)}},
      {"motion is clamped to 16 bits", kMouse,
       {{{EV_REL, REL_X, 100000}, {EV_REL, REL_Y, -100000}, kSyn}},
       {MoveEvent(32767, -32768)}},
      {"a report split over two reads", kMouse,
       {{{EV_REL, REL_X, 1}}, {{EV_REL, REL_X, 1}, kSyn}},
       {MoveEvent(2, 0)}},
      {"motion before wheel within one report", kMouse,
       {{{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_HWHEEL, -2}, {EV_REL, REL_Y, 5}, kSyn}},
       {MoveEvent(0, 5), ScrollEvent(EvScroll, -2, 1)}},
      {"the legacy wheel is ignored when the high-resolution one exists", kHiResMouse,
       {{{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_WHEEL_HI_RES, 120}, kSyn}},
       {ScrollEvent(EvScrollFine, 0, 50)}},
      {"fine fractions carry over", kHiResMouse,
       {{{EV_REL, REL_WHEEL_HI_RES, 30}, kSyn},
        {{EV_REL, REL_WHEEL_HI_RES, 30}, kSyn},
        {{EV_REL, REL_WHEEL_HI_RES, 30}, kSyn}},
       {ScrollEvent(EvScrollFine, 0, 12), ScrollEvent(EvScrollFine, 0, 13), ScrollEvent(EvScrollFine, 0, 12)}},
      {"horizontal fine scroll to the left", kHiResMouse,
       {{{EV_REL, REL_HWHEEL_HI_RES, -240}, kSyn}},
       {ScrollEvent(EvScrollFine, -100, 0)}},
      {"buttons go out at once", kMouse,
       {{{EV_KEY, BTN_SIDE, 1}}, {{EV_KEY, BTN_SIDE, 0}, {EV_KEY, BTN_LEFT, 1}, kSyn}},
       {ButtonEvent(BtnBack, true), ButtonEvent(BtnBack, false), ButtonEvent(BtnLeft, true)}},
      {"auto-repeat counts as further presses", kKeyboard,
       {{{EV_KEY, KEY_A, 1}, kSyn}, {{EV_KEY, KEY_A, 2}, kSyn}, {{EV_KEY, KEY_A, 2}, kSyn},
        {{EV_KEY, KEY_A, 0}, kSyn}},
       {KeyEvent(4, true), KeyEvent(4, true), KeyEvent(4, true), KeyEvent(4, false)}},
      {"keys missing from the table produce nothing", kKeyboard,
       {{{EV_KEY, KEY_SYSRQ, 1}, kSyn, {EV_KEY, KEY_SYSRQ, 0}, {EV_MSC, 4, 458822}, kSyn}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh FakeSys, queue and capture, so carried fractions and sequence numbers
    // start over.
    FakeSys s;
    s.AddEvdev("/dev/input/event0", c.dev);
    EventQueue events(64);
    linuxCapture cap(s);
    ASSERT_FALSE(cap.Start(events));
    for (const auto& r : c.reads) ASSERT_TRUE(s.Push("/dev/input/event0", r));
    // A press after the case marks the end of what it produced.
    uint16_t mcode = uint16_t(c.dev.keys[0]);
    ASSERT_TRUE(s.Push("/dev/input/event0", {{EV_KEY, mcode, 1}, kSyn}));
    // Cases that expect nothing, such as the SYSRQ one, would otherwise pass without waiting,
    // because the loop would stop at zero events.
    InputEvent marker = mcode >= BTN_LEFT ? ButtonEvent(uint8_t(mcode - BTN_LEFT), true)
                                          : KeyEvent(*EvdevToHID(mcode), true);
    std::vector<InputEvent> got;
    std::vector<uint32_t> seqs;
    while (got.size() < c.want.size() + 1) {
      auto ev = events.recv_for(Context::Background(), 10s);
      ASSERT_TRUE(ev) << "timed out";
      seqs.push_back(ev->Seq);
      ev->Seq = 0;
      got.push_back(*ev);
    }
    EXPECT_EQ(got.back(), marker);
    got.pop_back();
    EXPECT_EQ(got, c.want);
    // Numbering starts at 1 after Start and rises by one per emitted event, the marker included.
    for (size_t i = 0; i < seqs.size(); i++) EXPECT_EQ(seqs[i], i + 1);
    cap.Stop();
  }
}

TEST_F(CaptureTest, DevicesShareOneSequenceAndSurviveAnUnplug) {
  sys.AddEvdev("/dev/input/event0", kKeyboard);
  sys.AddEvdev("/dev/input/event1", kMouse);
  linuxCapture cap(sys);
  ASSERT_FALSE(cap.Start(q));
  // No SYN record follows: a button press is emitted without waiting for the report to close.
  ASSERT_TRUE(sys.Push("/dev/input/event1", {{EV_KEY, BTN_RIGHT, 1}}));
  std::vector<uint32_t> seqs;
  EXPECT_EQ(recv(1, &seqs), std::vector<InputEvent>{ButtonEvent(BtnRight, true)});
  ASSERT_TRUE(sys.Push("/dev/input/event0", {{EV_KEY, KEY_B, 1}, kSyn}));
  EXPECT_EQ(recv(1, &seqs), std::vector<InputEvent>{KeyEvent(5, true)});
  // Both devices draw from one counter, so the mouse event gets 1 and the keyboard event gets 2.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2}));

  // After the mouse is removed, the keyboard's reader keeps delivering.
  sys.Unplug("/dev/input/event1");
  ASSERT_TRUE(sys.Push("/dev/input/event0", {{EV_KEY, KEY_B, 0}, kSyn}));
  EXPECT_EQ(recv(1), std::vector<InputEvent>{KeyEvent(5, false)});

  // A trailing partial record is dropped; the next read starts clean.
  std::string bytes = FakeSys::EncodeRecord({EV_KEY, KEY_Z, 1}) + std::string(10, '\x01');
  ASSERT_TRUE(sys.PushBytes("/dev/input/event0", bytes));
  // HID 29 is KEY_Z. The 10 stray bytes after the full record are discarded, so the release pushed
  // next decodes normally.
  EXPECT_EQ(recv(1), std::vector<InputEvent>{KeyEvent(29, true)});
  ASSERT_TRUE(sys.Push("/dev/input/event0", {{EV_KEY, KEY_Z, 0}}));
  EXPECT_EQ(recv(1), std::vector<InputEvent>{KeyEvent(29, false)});
  ASSERT_FALSE(cap.Stop());
}

TEST_F(CaptureTest, ConsumingGrabsOnceAndStopReleases) {
  sys.AddEvdev("/dev/input/event0", kKeyboard);
  sys.AddEvdev("/dev/input/event1", kMouse);
  linuxCapture cap(sys);
  ASSERT_FALSE(cap.Start(q));
  // Collects the EVIOCGRAB arguments issued on a node: 1 takes the grab and 0 releases it.
  auto grabs = [&](const std::string& path) {
    std::vector<uintptr_t> out;
    for (const auto& c : sys.IoctlsOn(path))
      if (c.request == EVIOCGRAB) out.push_back(c.arg);
    return out;
  };
  cap.SetConsuming(false);  // already off: nothing to do
  EXPECT_TRUE(grabs("/dev/input/event0").empty());
  cap.SetConsuming(true);
  // A repeated request for the same state issues no second grab.
  cap.SetConsuming(true);
  EXPECT_EQ(grabs("/dev/input/event0"), std::vector<uintptr_t>{1});
  EXPECT_EQ(grabs("/dev/input/event1"), std::vector<uintptr_t>{1});
  ASSERT_FALSE(cap.Stop());
  // Stop releases the grab before closing each node.
  EXPECT_EQ(grabs("/dev/input/event0"), (std::vector<uintptr_t>{1, 0}));
  EXPECT_EQ(grabs("/dev/input/event1"), (std::vector<uintptr_t>{1, 0}));
  EXPECT_FALSE(sys.IsOpen("/dev/input/event0"));

  // Started again, it picks the devices up anew.
  ASSERT_FALSE(cap.Start(q));
  // Start opens the node again, making it the second open in total, and the following press shows
  // the new reader is live.
  EXPECT_EQ(sys.OpenCount("/dev/input/event0"), 2);
  ASSERT_TRUE(sys.Push("/dev/input/event0", {{EV_KEY, KEY_ESC, 1}}));
  EXPECT_EQ(recv(1), std::vector<InputEvent>{KeyEvent(41, true)});
}

TEST_F(CaptureTest, FullQueueDropsEventsWithoutBlocking) {
  sys.AddEvdev("/dev/input/event0", kKeyboard);
  EventQueue small(2);
  linuxCapture cap(sys);
  ASSERT_FALSE(cap.Start(small));
  evdevDevice dev;
  // handle is called directly with a blank device, so no FakeSys read is involved. The queue holds
  // 2 events; the other 3 are dropped, and the call still returns.
  for (int i = 0; i < 5; i++) cap.handle(dev, EV_KEY, KEY_A, 1);  // returns although 3 find no room
  EXPECT_EQ(small.size(), 2u);
  EXPECT_EQ(small.try_recv()->Seq, 1u);
  EXPECT_EQ(small.try_recv()->Seq, 2u);
  cap.handle(dev, EV_KEY, KEY_A, 0);
  auto next = small.try_recv();
  ASSERT_TRUE(next);
  // Five presses consumed numbers 1 to 5 whether or not they were queued, so the release is 6.
  EXPECT_EQ(next->Seq, 6u);  // the dropped events used up their numbers
  EXPECT_FALSE(next->Pressed);
}

TEST_F(CaptureTest, StartErrors) {
  {
    // With no devices registered, Start fails with the generic not-found message.
    linuxCapture cap(sys);
    Error err = cap.Start(q);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "No capturable keyboard / mouse devices found");
  }
  sys.AddEvdev("/dev/input/event0", {"Power Button", {KEY_POWER}, {}});
  // Nodes that fail to open never show up in DeviceNames. EACCES and EPERM count as permission
  // errors, and the message names the last of them, event3.
  sys.SetOpenError("/dev/input/event1", EACCES);
  sys.SetOpenError("/dev/input/event2", ENODEV);
  sys.SetOpenError("/dev/input/event3", EPERM);
  {
    linuxCapture cap(sys);
    Error err = cap.Start(q);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              std::string("Cannot read /dev/input/event*: driving the peer with this machine's "
                          "keyboard/mouse needs read access to input devices (off by default to "
                          "prevent keylogging). Run: ") +
                  kUdevInstallCommand +
                  ", then log out and back in: open /dev/input/event3: operation not permitted");
    EXPECT_TRUE(IsErrno(err, EPERM));  // the last permission error wins, and stays inspectable
  }
  // Any readable keyboard or mouse makes the start succeed despite the others.
  sys.AddEvdev("/dev/input/event4", kKeyboard);
  linuxCapture cap(sys);
  EXPECT_FALSE(cap.Start(q));
}

}  // namespace
}  // namespace fv::input
