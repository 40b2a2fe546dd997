/*
 * Exercises linuxInject, which creates two uinput devices through FakeSys: an absolute pointer
 * with buttons and wheels, and a keyboard. It then turns InputEvents into evdev records written to
 * them. The fixture starts the injector and tells the two devices apart by opening order, pointer
 * first. It diffs the per-fd record log to see what each Inject call wrote. Further tests cover
 * creation order and failure handling, fine-scroll remainders, the held key and button sets,
 * screen size detection from the DRM status and modes files, and the HID↔evdev key tables.
 */
#include "input/inject_linux.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>

#include <cstring>

#include "input/display.h"
#include "input/fake_sys.h"
#include "input/keymap.h"

namespace fv::input {
namespace {

using Rec = FakeSys::Record;
using Recs = std::vector<Rec>;

constexpr char kUinput[] = "/dev/uinput";

struct Call {
  unsigned long request;
  uintptr_t arg;
  bool operator==(const Call&) const = default;
};

// Filters the node's ioctl log to one file descriptor, because the pointer and the keyboard share
// the /dev/uinput path.
std::vector<Call> callsOn(const FakeSys& sys, int fd) {
  std::vector<Call> out;
  for (const auto& c : sys.IoctlsOn(kUinput))
    if (c.fd == fd) out.push_back({c.request, c.arg});
  return out;
}

// The description record as it must look on a little-endian machine.
std::string wantRecord(const std::string& name, uint8_t product, bool absolute) {
  // Zero-filled, so any field the injector leaves unset must also be zero.
  std::string b(1116, '\0');
  std::memcpy(&b[0], name.data(), name.size());
  b[80] = 3;                           // bus USB
  b[82] = char(0x09), b[83] = 0x12;    // vendor 0x1209
  b[84] = char(product);
  b[86] = 1;                           // version
  if (absolute) {
    b[92] = b[93] = char(0xFF);        // ABS_X maximum 65535
    b[96] = b[97] = char(0xFF);        // ABS_Y maximum 65535
  }
  return b;
}




const Rec kSyn{EV_SYN, SYN_REPORT, 0};

class InjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two connected outputs. DP-1 sorts before HDMI-A-1, so its first mode, 2560x1440, is the
    // screen size.
    sys.AddFile("/sys/class/drm/card0-DP-1/status", "connected\n");
    sys.AddFile("/sys/class/drm/card0-DP-1/modes", "2560x1440\n1920x1080\n");
    sys.AddFile("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
    sys.AddFile("/sys/class/drm/card0-HDMI-A-1/modes", "1920x1080\n");
  }
  void start() {
    ASSERT_FALSE(inj.Start());
    // The pointer is created before the keyboard, so the first fd is the pointer.
    auto fds = sys.OpenedFds(kUinput);
    ASSERT_EQ(fds.size(), 2u);
    ptr = fds[0];
    kbd = fds[1];
  }
  // Events written since the last call, per device.
  Recs newEvents(int fd) {
    auto all = sys.Events(fd);
    // Each device has its own read position, so reading one device's records does not hide the
    // other's.
    size_t& seen = fd == ptr ? seenPtr : seenKbd;
    Recs out(all.begin() + long(seen), all.end());
    seen = all.size();
    return out;
  }

  FakeSys sys;
  // A zero delay keeps the tests from sleeping between uinput steps.
  linuxInject inj{sys, InjectTiming{std::chrono::milliseconds(0)}};
  int ptr = -1, kbd = -1;
  size_t seenPtr = 0, seenKbd = 0;
};

TEST_F(InjectTest, StartCreatesBothDevicesWithTheirCapabilities) {
  start();
  std::vector<Call> wantPtr = {
      {UI_SET_PROPBIT, INPUT_PROP_POINTER},
      {UI_SET_EVBIT, EV_SYN}, {UI_SET_EVBIT, EV_KEY}, {UI_SET_EVBIT, EV_ABS}, {UI_SET_EVBIT, EV_REL},
      {UI_SET_KEYBIT, 272}, {UI_SET_KEYBIT, 273}, {UI_SET_KEYBIT, 274}, {UI_SET_KEYBIT, 275},
      {UI_SET_KEYBIT, 276},
      {UI_SET_ABSBIT, ABS_X}, {UI_SET_ABSBIT, ABS_Y},
      {UI_SET_RELBIT, REL_WHEEL}, {UI_SET_RELBIT, REL_HWHEEL}, {UI_SET_RELBIT, REL_WHEEL_HI_RES},
      {UI_SET_RELBIT, REL_HWHEEL_HI_RES},
      {UI_DEV_CREATE, 0},
  };
  EXPECT_EQ(callsOn(sys, ptr), wantPtr);
  std::vector<Call> wantKbd = {{UI_SET_EVBIT, EV_SYN}, {UI_SET_EVBIT, EV_KEY}};
  // The keyboard declares every key code from 1 to 255, not only those in the HID table.
  for (uintptr_t code = 1; code <= 255; code++) wantKbd.push_back({UI_SET_KEYBIT, code});
  wantKbd.push_back({UI_DEV_CREATE, 0});
  EXPECT_EQ(callsOn(sys, kbd), wantKbd);

  EXPECT_EQ(sys.Writes(ptr), std::vector<std::string>{wantRecord("ferrovane-kvm-pointer", 1, true)});
  EXPECT_EQ(sys.Writes(kbd), std::vector<std::string>{wantRecord("ferrovane-kvm-keyboard", 2, false)});

  // Two connected outputs: the first in lexical order with its first mode decides.
  auto size = inj.ScreenSize();
  EXPECT_EQ(size.width, 2560);
  EXPECT_EQ(size.height, 1440);
  EXPECT_TRUE(size.absolute);

  ASSERT_FALSE(inj.Stop());
  EXPECT_EQ(callsOn(sys, ptr).back(), (Call{UI_DEV_DESTROY, 0}));
  EXPECT_EQ(callsOn(sys, kbd).back(), (Call{UI_DEV_DESTROY, 0}));
  EXPECT_FALSE(sys.IsOpen(kUinput));
}

TEST_F(InjectTest, PointerCreationFailureIssuesEveryRequestThenReportsTheFirst) {
  // One UI_SET_EVBIT request fails with EPERM and every UI_SET_ABSBIT fails with EINVAL. The
  // reported error carries EPERM because it came first.
  sys.FailIoctl(kUinput, UI_SET_EVBIT, EPERM, 1);
  sys.FailIoctl(kUinput, UI_SET_ABSBIT, EINVAL);
  Error err = inj.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "创建 uinput 绝对指针失败(/dev/uinput 可写?): ioctl /dev/uinput: operation not permitted");
  auto fds = sys.OpenedFds(kUinput);
  ASSERT_EQ(fds.size(), 1u);  // the keyboard is never tried
  // 16 is the full pointer list above without UI_DEV_CREATE. A failing request does not cut the
  // sequence short, but it does block creation.
  EXPECT_EQ(callsOn(sys, fds[0]).size(), 16u);  // all requests, no UI_DEV_CREATE
  EXPECT_TRUE(sys.Writes(fds[0]).empty());
  EXPECT_FALSE(sys.IsOpen(kUinput));
}

TEST_F(InjectTest, OpenFailureNamesTheDeviceNode) {
  sys.SetOpenError(kUinput, EACCES);
  Error err = inj.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "创建 uinput 绝对指针失败(/dev/uinput 可写?): open /dev/uinput: permission denied");
  // The wrapped error keeps its errno, so callers can test for EACCES.
  EXPECT_TRUE(IsErrno(err, EACCES));
}

TEST_F(InjectTest, KeyboardFailureStopsAtOnceAndClosesThePointerWithoutDestroying) {
  sys.FailIoctl(kUinput, UI_SET_KEYBIT, EIO, 5 + 9);  // the pointer's five, then keyboard code 10
  Error err = inj.Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "创建 uinput 键盘失败: ioctl /dev/uinput: input/output error");
  auto fds = sys.OpenedFds(kUinput);
  ASSERT_EQ(fds.size(), 2u);
  // Two EVBIT calls plus keyboard codes 1 to 10. The tenth fails and no further request is made.
  EXPECT_EQ(callsOn(sys, fds[1]).size(), 2u + 10u);
  EXPECT_EQ(callsOn(sys, fds[0]).back(), (Call{UI_DEV_CREATE, 0}));
  // The keyboard is closed first, then the already created pointer. The pointer gets no
  // UI_DEV_DESTROY.
  EXPECT_EQ(sys.Closed(), (std::vector<int>{fds[1], fds[0]}));
  EXPECT_FALSE(sys.IsOpen(kUinput));
}

TEST_F(InjectTest, FineScrollCarriesRemaindersAndCompletesNotches) {
  struct Case {
    const char* name;
    std::vector<InputEvent> in;
    // clickY and clickX are the high-resolution remainders still short of a whole notch after the
    // last event.
    std::vector<Recs> want;  // per injected event
    int32_t clickY, clickX;
  } cases[] = {
      {"25 twice completes one notch",
       {ScrollEvent(EvScrollFine, 0, 25), ScrollEvent(EvScrollFine, 0, 25)},
       {{{EV_REL, REL_WHEEL_HI_RES, 60}, kSyn},
        {{EV_REL, REL_WHEEL_HI_RES, 60}, {EV_REL, REL_WHEEL, 1}, kSyn}},
       0, 0},
      {"1 three times carries the fraction",
       {ScrollEvent(EvScrollFine, 0, 1), ScrollEvent(EvScrollFine, 0, 1), ScrollEvent(EvScrollFine, 0, 1)},
       {{{EV_REL, REL_WHEEL_HI_RES, 2}, kSyn},
        {{EV_REL, REL_WHEEL_HI_RES, 2}, kSyn},
        {{EV_REL, REL_WHEEL_HI_RES, 3}, kSyn}},
       7, 0},
      {"-60 goes past a notch downwards",
       {ScrollEvent(EvScrollFine, 0, -60)},
       {{{EV_REL, REL_WHEEL_HI_RES, -144}, {EV_REL, REL_WHEEL, -1}, kSyn}},
       -24, 0},
      {"horizontal after vertical, each with its own state",
       {ScrollEvent(EvScrollFine, 25, 25), ScrollEvent(EvScrollFine, 25, 0)},
       {{{EV_REL, REL_WHEEL_HI_RES, 60}, {EV_REL, REL_HWHEEL_HI_RES, 60}, kSyn},
        {{EV_REL, REL_HWHEEL_HI_RES, 60}, {EV_REL, REL_HWHEEL, 1}, kSyn}},
       60, 0},
      {"zero fine scroll writes nothing", {ScrollEvent(EvScrollFine, 0, 0)}, {{}}, 0, 0},
      {"whole notches write both resolutions",
       {ScrollEvent(EvScroll, 2, -1)},
       {{{EV_REL, REL_WHEEL, -1}, {EV_REL, REL_WHEEL_HI_RES, -120}, {EV_REL, REL_HWHEEL, 2},
         {EV_REL, REL_HWHEEL_HI_RES, 240}, kSyn}},
       0, 0},
      {"an empty whole-notch scroll still reports", {ScrollEvent(EvScroll, 0, 0)}, {{kSyn}}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSys s;
    linuxInject in(s, InjectTiming{std::chrono::milliseconds(0)});
    ASSERT_FALSE(in.Start());
    // Only the pointer's records are checked; index 0 is the pointer.
    int p = s.OpenedFds(kUinput)[0];
    size_t seen = s.Events(p).size();
    for (size_t i = 0; i < c.in.size(); i++) {
      ASSERT_FALSE(in.Inject(c.in[i]));
      auto all = s.Events(p);
      EXPECT_EQ(Recs(all.begin() + long(seen), all.end()), c.want[i]) << "event " << i;
      seen = all.size();
    }
    EXPECT_EQ(in.FineClickY(), c.clickY);
    EXPECT_EQ(in.FineClickX(), c.clickX);
  }
}

TEST_F(InjectTest, KeysAndButtonsAreTrackedAndReleasedOnce) {
  start();
  ASSERT_FALSE(inj.Inject(KeyEvent(4, true)));
  ASSERT_FALSE(inj.Inject(KeyEvent(4, true)));
  ASSERT_FALSE(inj.Inject(KeyEvent(4, false)));
  // HID 4 is KEY_A (30). A repeated press is written again, and one release clears the key from
  // the held set, so ReleaseAll then has nothing to write.
  EXPECT_EQ(newEvents(kbd), (Recs{{EV_KEY, 30, 1}, kSyn, {EV_KEY, 30, 1}, kSyn, {EV_KEY, 30, 0}, kSyn}));
  EXPECT_TRUE(inj.PressedKeys().empty());
  ASSERT_FALSE(inj.ReleaseAll());
  EXPECT_TRUE(newEvents(kbd).empty());

  // HID 225 maps to evdev 42. The held sets record evdev codes for keys and button indices for
  // buttons.
  ASSERT_FALSE(inj.Inject(KeyEvent(225, true)));  // left Shift
  ASSERT_FALSE(inj.Inject(ButtonEvent(BtnRight, true)));
  EXPECT_EQ(inj.PressedKeys(), (std::set<uint16_t>{42}));
  EXPECT_EQ(inj.PressedButtons(), (std::set<uint8_t>{BtnRight}));
  newEvents(kbd);
  EXPECT_EQ(newEvents(ptr), (Recs{{EV_KEY, 273, 1}, kSyn}));

  // ReleaseAll writes a release and report for each held key and button, then empties both sets,
  // so a second call writes nothing.
  ASSERT_FALSE(inj.ReleaseAll());
  EXPECT_EQ(newEvents(kbd), (Recs{{EV_KEY, 42, 0}, kSyn}));
  EXPECT_EQ(newEvents(ptr), (Recs{{EV_KEY, 273, 0}, kSyn}));
  ASSERT_FALSE(inj.ReleaseAll());
  EXPECT_TRUE(newEvents(kbd).empty());
  EXPECT_TRUE(newEvents(ptr).empty());

  // Stop lets go of whatever is still held before destroying the devices.
  ASSERT_FALSE(inj.Inject(KeyEvent(231, true)));
  newEvents(kbd);
  ASSERT_FALSE(inj.Stop());
  EXPECT_EQ(newEvents(kbd), (Recs{{EV_KEY, 126, 0}, kSyn}));
}

TEST_F(InjectTest, UnmappedAndRelativeEventsWriteNothing) {
  start();
  InputEvent move;
  move.Type = EvMouseMove;
  move.DX = 5;
  InputEvent unknown;
  unknown.Type = EventType(9);
  // HID 70 and 0x10FF have no table entry and button 7 has no evdev code. Relative motion and an
  // unknown type are ignored as well. Each is accepted with no error and nothing is written.
  for (const auto& ev : {KeyEvent(70, true), KeyEvent(0x10FF, true), ButtonEvent(7, true), move, unknown})
    ASSERT_FALSE(inj.Inject(ev));
  EXPECT_TRUE(newEvents(ptr).empty());
  EXPECT_TRUE(newEvents(kbd).empty());
  EXPECT_TRUE(inj.PressedButtons().empty());

  ASSERT_FALSE(inj.Inject(KeyEvent(HIDConsumerVolUp, true)));
  EXPECT_EQ(newEvents(kbd), (Recs{{EV_KEY, 115, 1}, kSyn}));
  InputEvent abs;
  abs.Type = EvMouseAbs;
  // Absolute coordinates pass through unchanged within the 0 to 65535 range the pointer declares.
  abs.AbsX = 65535;
  abs.AbsY = 12;
  ASSERT_FALSE(inj.Inject(abs));
  EXPECT_EQ(newEvents(ptr), (Recs{{EV_ABS, ABS_X, 65535}, {EV_ABS, ABS_Y, 12}, kSyn}));
}

TEST_F(InjectTest, FailedReportLeavesTheHeldSetAlone) {
  start();
  // Writes to the node so far: the two description records. The button event is write 2,
  // its report write 3.
  sys.FailWrite(kUinput, 3, EIO);
  Error err = inj.Inject(ButtonEvent(BtnLeft, true));
  ASSERT_TRUE(err);
  EXPECT_TRUE(IsErrno(err, EIO));
  // The button counts as held only after its report is written, so a failed write leaves no stale
  // entry for ReleaseAll to undo.
  EXPECT_TRUE(inj.PressedButtons().empty());
}

// Each case gets its own FakeSys. The chosen output's first non-empty mode line sets the size; the
// status text is trimmed before comparison. Outputs with a missing, zero-sized or unparsable mode
// are skipped, and if none qualifies the size falls back to 1920x1080. The bounds, center and
// display list functions all report that same single rectangle.
TEST(DisplayTest, ScreenSizeFromSysfs) {
  struct File {
    std::string path, content;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    int w, h;
  } cases[] = {
      {"nothing detected", {}, 1920, 1080},
      {"first connected output in lexical order",
       {{"/sys/class/drm/card0-HDMI-A-1/status", "connected\n"},
        {"/sys/class/drm/card0-HDMI-A-1/modes", "1920x1080\n"},
        {"/sys/class/drm/card0-DP-1/status", "connected\n"},
        {"/sys/class/drm/card0-DP-1/modes", "2560x1440\n1920x1080\n"}},
       2560, 1440},
      {"disconnected outputs are skipped",
       {{"/sys/class/drm/card0-DP-1/status", "disconnected\n"},
        {"/sys/class/drm/card0-DP-1/modes", "2560x1440\n"},
        {"/sys/class/drm/card0-eDP-1/status", " connected \n"},
        {"/sys/class/drm/card0-eDP-1/modes", "\n1680x1050\n1280x720\n"}},
       1680, 1050},
      {"unreadable or bad modes fall through",
       {{"/sys/class/drm/card0-DP-1/status", "connected"},
        {"/sys/class/drm/card0-DP-2/status", "connected"},
        {"/sys/class/drm/card0-DP-2/modes", "0x1080\n"},
        {"/sys/class/drm/card0-DP-3/status", "connected"},
        {"/sys/class/drm/card0-DP-3/modes", "wide\n"}},
       1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSys s;
    for (const auto& f : c.files) s.AddFile(f.path, f.content);
    EXPECT_EQ(detectScreenSize(s), (std::pair<int, int>{c.w, c.h}));
    EXPECT_EQ(DisplayBoundsUnion(s), (Bounds{0, 0, double(c.w), double(c.h)}));
    EXPECT_EQ(MainDisplayCenter(s), (Point{c.w * 0.5, c.h * 0.5}));
    EXPECT_EQ(DisplayList(s), (std::vector<DisplayRect>{{0, 0, double(c.w), double(c.h)}}));
  }
}

TEST(KeymapTest, TablesAreExactInversesAndButtonsMapBothWays) {
  EXPECT_EQ(HIDTableSize(), 118u);
  int mapped = 0;
  // Every 16-bit HID value is tried, so the count and the round trip cover the whole table.
  for (uint32_t u = 0; u <= 0xFFFF; u++) {
    auto code = HIDToEvdev(uint16_t(u));
    if (!code) continue;
    mapped++;
    EXPECT_EQ(EvdevToHID(*code), uint16_t(u)) << u;
  }
  EXPECT_EQ(mapped, 118);
  for (uint16_t unmapped : {50, 70, 71, 72, 101, 0x10E3})
    EXPECT_FALSE(HIDToEvdev(unmapped)) << unmapped;
  EXPECT_FALSE(EvdevToHID(99));  // KEY_SYSRQ
  struct {
    uint16_t hid, code;
  } spot[] = {{4, 30}, {29, 44}, {39, 11}, {68, 87}, {100, 86}, {111, 190}, {231, 126},
              {HIDConsumerBrightDown, 224}, {HIDConsumerPrev, 165}};
  for (auto s : spot) EXPECT_EQ(HIDToEvdev(s.hid), s.code) << s.hid;
  // Buttons 0 to 4 map both ways to 272 to 276, and anything outside that range has no mapping.
  for (uint8_t b = 0; b < 5; b++) {
    EXPECT_EQ(ButtonToEvdev(b), uint16_t(272 + b));
    EXPECT_EQ(EvdevToButton(uint16_t(272 + b)), b);
  }
  EXPECT_FALSE(ButtonToEvdev(5));
  EXPECT_FALSE(EvdevToButton(277));
  // The same saturation capture applies to summed motion.
  EXPECT_EQ(clampToI16(100000), 32767);
  EXPECT_EQ(clampToI16(-100000), -32768);
}

}  // namespace
}  // namespace fv::input
