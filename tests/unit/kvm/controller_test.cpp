/*
 * Drives the KVM controller end to end through a fake capture backend and socket-pair peers. Tests
 * push input events into the capture queue, wait on the controller's handled-event counter, and
 * compare each peer's frames, printed readably, with expected sequences. The fixture owns a
 * shifted clock, so cooldowns and timeouts pass by Advance instead of sleeping. It also collects
 * log lines and enter and placement callbacks under mutexes. Start must run before AddPeer or
 * Feed, because the capture queue exists only once Run has started the backend; Stop tears
 * everything down so one test can loop over cases.
 */
#include "kvm/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "base/format.h"
#include "kvm/wire.h"
#include "testsupport.h"
#include "transport/stream.h"

namespace fv::kvm {
namespace {

using namespace std::chrono_literals;
using fv::testing::WaitFor;
using input::ButtonEvent;
using input::InputEvent;
using input::KeyEvent;
using input::MoveEvent;
using input::ScrollEvent;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The local screen of every test: 1920x1080 pixels, 1777.78 x 1000 canvas units at (0, 0).
const RealUnion kLocal{0, 0, 1920, 1080};
// A 16:9 screen that is 1000 units tall is this wide, about 1777.78. It is also the x where a
// screen placed right of the local one begins.
const double W169 = 1000.0 * 1920 / 1080;

// A capture backend the test drives: Feed() plays the part of the kernel.
class FakeCapture final : public input::CaptureBackend {
 public:
  // Shared by the test and the backend the controller owns, so the test can still read and set it
  // after handing the backend over. The backend's accessors lock mu, except TracksCursor.
  struct State {
    std::mutex mu;
    // Start sets this to the controller's event queue. The fixture waits for it to learn that Run
    // has begun, and Feed sends through a copy.
    std::optional<input::EventQueue> q;
    bool consuming = false;
    bool stopped = false;
    bool tracks = false;
    input::Point cursor;
    std::vector<input::Point> warps;
    // When set, Start returns it and keeps no queue, so Run fails at once.
    Error startErr;
  };
  explicit FakeCapture(std::shared_ptr<State> s) : s_(std::move(s)) {}

  void AttachCursor() override {}
  input::Point CursorPos() override {
    std::lock_guard lk(s_->mu);
    return s_->cursor;
  }
  void DetachCursor() override {}
  bool HealthOK() override { return true; }
  void RepinCursor(double, double) override {}
  void SetConsuming(bool on) override {
    std::lock_guard lk(s_->mu);
    s_->consuming = on;
  }
  Error Start(input::EventQueue events) override {
    std::lock_guard lk(s_->mu);
    if (s_->startErr) return s_->startErr;
    s_->q = events;
    return Error();
  }
  Error Stop() override {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    return Error();
  }
  bool TracksCursor() override { return s_->tracks; }
  void WarpCursor(double x, double y) override {
    std::lock_guard lk(s_->mu);
    s_->warps.push_back({x, y});
  }

 private:
  std::shared_ptr<State> s_;
};

// One frame as the peer saw it, in a readable form.
std::string describe(const transport::Message& m) {
  const std::string& t = m.Header.Type;
  if (t != transport::MsgKVMInput) {
    const std::string prefix = "kvm_";
    // rfind starting at position 0 can only match at the start, so the prefix is stripped only
    // when the type begins with it.
    return t.rfind(prefix, 0) == 0 ? t.substr(prefix.size()) : t;
  }
  auto ev = DecodeInput(m.Body);
  if (!ev.ok()) return "undecodable";
  switch (ev->Type) {
    case input::EvMouseMove:
      return Sprintf("move %d %d", ev->DX, ev->DY);
    case input::EvMouseAbs:
      return Sprintf("abs %d %d", ev->AbsX, ev->AbsY);
    case input::EvMouseButton:
      return Sprintf("button %d %s", ev->Button, ev->Pressed ? "down" : "up");
    case input::EvKey:
      return Sprintf("key %d %s", ev->HIDUsage, ev->Pressed ? "down" : "up");
    case input::EvScroll:
      return Sprintf("scroll %d %d", ev->ScrollDX, ev->ScrollDY);
    case input::EvScrollFine:
      return Sprintf("fine %d %d", ev->ScrollDX, ev->ScrollDY);
  }
  return "?";
}

// The far end of one KVM connection, standing in for a target: it records every frame and
// may answer heartbeats.
struct TestPeer {
  std::string id;
  std::shared_ptr<transport::Conn> local, remote;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread reader;
  std::mutex mu;
  std::vector<std::string> frames;  // without pings
  int pings = 0;
  int pongs = 0;
  std::atomic<bool> answerPings{false};

  // The reader thread runs until Recv on remote fails. The destructor brings that about by closing
  // remote.
  explicit TestPeer(std::string id_) : id(std::move(id_)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = transport::NewConn(transport::NewSocketStream(fds[0]));
    remote = transport::NewConn(transport::NewSocketStream(fds[1]));
    // Register hands ctx and cancel to the controller, and tests watch ctx.done() to see the
    // controller cut the connection.
    std::tie(ctx, cancel) = WithCancel(Context::Background());
    reader = std::thread([this] {
      Channel ch(remote);
      for (;;) {
        auto m = ch.Recv();
        if (!m.ok()) return;
        if (m->Header.Type == transport::MsgKVMPing) {
          // Read once per ping, so the pong sent and the pong counted agree even if a test flips
          // the flag in between.
          bool answer = answerPings.load();
          if (answer) (void)ch.SendControl(transport::MsgKVMPong);
          std::lock_guard lk(mu);
          ++pings;
          if (answer) ++pongs;
          continue;
        }
        std::lock_guard lk(mu);
        frames.push_back(describe(*m));
      }
    });
  }
  // Closing first ends the blocked Recv; joining without it would hang.
  ~TestPeer() {
    remote->Close();
    if (reader.joinable()) reader.join();
  }

  void SendHello(int64_t w, int64_t h, bool abs, bool fine) {
    ASSERT_FALSE(Channel(remote).SendHello(Hello{w, h, abs, fine}));
  }
  // Sends a frame with any type and body, bypassing the channel's encoders, so malformed hellos
  // can be tried.
  void SendRaw(const std::string& type, const std::string& body) {
    transport::Message m;
    m.Header.Type = type;
    m.Body.assign(body.begin(), body.end());
    ASSERT_FALSE(remote->Send(m));
  }
  std::vector<std::string> Frames() {
    std::lock_guard lk(mu);
    return frames;
  }
  size_t FrameCount() {
    std::lock_guard lk(mu);
    return frames.size();
  }
  int Pings() {
    std::lock_guard lk(mu);
    return pings;
  }
  int Pongs() {
    std::lock_guard lk(mu);
    return pongs;
  }
  // Waits until the peer has seen exactly `want` (more frames would show up at once).
  bool WaitFrames(const std::vector<std::string>& want) {
    // If WaitFor gives up, the comparison below simply fails with whatever did arrive.
    WaitFor([&] { return FrameCount() >= want.size(); });
    return Frames() == want;
  }
};

class ControllerTest : public ::testing::Test {
 protected:
  // Heartbeat intervals of an hour keep pings out of tests that don't set them. A zero cooldown
  // lets hand-offs follow each other.
  ControllerTest() {
    timing.flushInterval = 8ms;
    timing.pingInterval = 1h;
    timing.pongTimeout = 1h;
    timing.transitionCooldown = 0ms;
    // Starts well past any cooldown measured from the clock's zero point.
    clockOffset->store(std::chrono::duration_cast<Clock::duration>(24h).count());
    // The lambda shares clockOffset, so Advance moves the controller's clock without any sleeping.
    timing.now = [off = clockOffset] { return Clock::now() + Clock::duration(off->load()); };
    opts.SelfID = "self000000000000";
    opts.Side = SideRight;
  }

  ~ControllerTest() override { Stop(); }

  // Builds a fresh controller over the fixture state each time, so looping tests can change opts
  // or timing between Stop and Start.
  void Start() {
    auto logger = std::make_shared<Logger>([lines = lines](std::string_view l) {
      std::lock_guard lk(lines->mu);
      lines->v.emplace_back(l);
    });
    ctrl = newControllerWithCap(
        std::make_unique<FakeCapture>(cap), kLocal, opts, st,
        [e = entered](const std::string& id) {
          std::lock_guard lk(e->mu);
          e->v.push_back(id);
        },
        [p = placed](const std::string& id, const ScreenPlacement& sp) {
          std::lock_guard lk(p->mu);
          p->v.emplace_back(id, sp);
        },
        logger, timing);
    std::tie(runCtx, runCancel) = WithCancel(Context::Background());
    runner = std::thread([this] { runErr = ctrl->Run(runCtx); });
    // The queue appears only once Run has called Start on the backend; feeding before that would
    // fail.
    ASSERT_TRUE(WaitFor([&] {
      std::lock_guard lk(cap->mu);
      return cap->q.has_value();
    }));
  }

  // Run ends first, then the peer ends close so their reader threads can finish, then the
  // controller and peers go. Resetting q makes the next Start wait for a new queue instead of
  // finding the old one.
  void Stop() {
    // Both guards let Stop run from the destructor even when Start never ran or Stop already did.
    if (runCancel) runCancel();
    if (runner.joinable()) runner.join();
    for (auto& p : peers) p->remote->Close();
    ctrl.reset();
    peers.clear();
    std::lock_guard lk(cap->mu);
    cap->q.reset();
  }

  // Registers the peer's local end without any hello. The screen then gets the size the placement
  // test shows, W169 by 1000.
  TestPeer& AddPeer(const std::string& id) {
    peers.push_back(std::make_unique<TestPeer>(id));
    TestPeer& p = *peers.back();
    ctrl->Register(p.ctx, p.cancel, id, p.local);
    return p;
  }
  // A peer that has announced its screen, once the controller has taken the hello in.
  TestPeer& AddPeerWithHello(const std::string& id, int64_t w, int64_t h, bool abs, bool fine) {
    // Counted before registering, so the wait below needs a log line newer than any earlier
    // hello's.
    size_t before = LogCount("Peer screen");
    TestPeer& p = AddPeer(id);
    p.SendHello(w, h, abs, fine);
    EXPECT_TRUE(WaitFor([&] { return LogCount("Peer screen") > before; }));
    return p;
  }

  // Feeds events as the capture would and waits until the loop has handled them.
  void Feed(std::initializer_list<InputEvent> evs) {
    // The target is taken before sending, so events handled by an earlier Feed aren't counted
    // again.
    uint64_t target = ctrl->EventsHandled() + evs.size();
    for (const auto& ev : evs) {
      std::optional<input::EventQueue> q;
      {
        std::lock_guard lk(cap->mu);
        // The queue is copied out under the lock and sent outside it.
        q = cap->q;
      }
      // try_send fails rather than blocks when the queue can't take the event, and that fails the
      // test.
      ASSERT_TRUE(q && q->try_send(ev));
    }
    ASSERT_TRUE(WaitFor([&] { return ctrl->EventsHandled() >= target; }));
  }
  // Both Ctrl keys go down and then both come up; control changes hands only when the second one
  // comes up.
  void Hotkey() {
    Feed({KeyEvent(hidLeftCtrl, true), KeyEvent(hidRightCtrl, true), KeyEvent(hidLeftCtrl, false),
          KeyEvent(hidRightCtrl, false)});
  }
  // Offsets are stored in Clock ticks, so the duration's count is added directly.
  void Advance(Clock::duration d) { clockOffset->fetch_add(d.count()); }

  bool Consuming() {
    std::lock_guard lk(cap->mu);
    return cap->consuming;
  }
  // Counts lines containing the text anywhere, so a short needle like "Hotkey" matches every
  // hotkey message.
  size_t LogCount(const std::string& needle) {
    std::lock_guard lk(lines->mu);
    size_t n = 0;
    for (const auto& l : lines->v)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::vector<std::string> Entered() {
    std::lock_guard lk(entered->mu);
    return entered->v;
  }
  std::vector<std::pair<std::string, ScreenPlacement>> Placed() {
    std::lock_guard lk(placed->mu);
    return placed->v;
  }

  // A vector behind its own mutex, held by shared_ptr, so callbacks the controller runs on its own
  // threads can append to it.
  template <class T>
  struct Shared {
    std::mutex mu;
    std::vector<T> v;
  };

  Options opts;
  ControllerTiming timing;
  std::shared_ptr<std::atomic<Clock::rep>> clockOffset =
      std::make_shared<std::atomic<Clock::rep>>(0);
  std::shared_ptr<SessionState> st = std::make_shared<SessionState>();
  std::shared_ptr<FakeCapture::State> cap = std::make_shared<FakeCapture::State>();
  std::shared_ptr<Shared<std::string>> lines = std::make_shared<Shared<std::string>>();
  std::shared_ptr<Shared<std::string>> entered = std::make_shared<Shared<std::string>>();
  std::shared_ptr<Shared<std::pair<std::string, ScreenPlacement>>> placed =
      std::make_shared<Shared<std::pair<std::string, ScreenPlacement>>>();
  std::unique_ptr<Controller> ctrl;
  Context runCtx = Context::Background();
  CancelFunc runCancel;
  std::thread runner;
  Error runErr;
  std::vector<std::unique_ptr<TestPeer>> peers;
};

TEST_F(ControllerTest, HotkeyHandsControlToThePeerAndPositionsItsPointer) {
  struct Case {
    bool absolute;
    std::vector<std::string> positioning;
  };
  // Both peers enter at the centre of their screen: an absolute one by position, a relative
  // one by a move into its bottom-right corner and back by half a screen.
  for (const Case& c :
       {Case{true, {"abs 32767 32767"}}, Case{false, {"move 9999 9999", "move -888 -500"}}}) {
    SCOPED_TRACE(c.absolute ? "absolute" : "relative");
    Start();
    TestPeer& p = AddPeerWithHello("peer00000000000a", 1920, 1080, c.absolute, true);

    // Nothing happens on the presses: control goes when the second Ctrl comes up.
    Feed({KeyEvent(hidLeftCtrl, true), KeyEvent(hidRightCtrl, true), KeyEvent(hidLeftCtrl, false)});
    EXPECT_EQ(ctrl->Focus(), "");
    EXPECT_EQ(p.FrameCount(), 0u);
    Feed({KeyEvent(hidRightCtrl, false)});

    std::vector<std::string> want = {"enter"};
    want.insert(want.end(), c.positioning.begin(), c.positioning.end());
    EXPECT_TRUE(p.WaitFrames(want)) << ::testing::PrintToString(p.Frames());
    EXPECT_EQ(ctrl->Focus(), "peer00000000000a");
    EXPECT_TRUE(Consuming());
    // The peer sits right of the local screen, so its centre is W169 + W169/2 across and 500 down.
    EXPECT_EQ(ctrl->Cursor(), (VCursor{W169 + W169 / 2, 500}));
    EXPECT_TRUE(WaitFor([&] { return Entered() == std::vector<std::string>{p.id}; }));
    EXPECT_EQ(LogCount("Hotkey (L+R Ctrl)"), 1u);

    // Motion goes out on the flush tick without anything else to push it.
    Feed({MoveEvent(10, 0)});
    // Centre x plus 10 is 898.89 of 1777.78 units, 0.505625 of 65535, which gives 33136 with the
    // fraction dropped; the centre itself, 0.5, gives 32767.
    want.push_back(c.absolute ? "abs 33136 32767" : "move 10 0");
    EXPECT_TRUE(p.WaitFrames(want)) << ::testing::PrintToString(p.Frames());
    Stop();
    // Cleared after Stop, once nothing else can append, so the next case's counts start at zero.
    entered->v.clear();
    lines->v.clear();
  }
}

TEST_F(ControllerTest, HotkeyDoesNothingWithoutAnOnlinePeerWhileControlledOrInCooldown) {
  timing.transitionCooldown = 1h;
  opts.Layout["peer00000000000a"] = {W169, 0, W169, 1000};  // beside us, never connected
  Start();

  // Nobody to hand control to: nothing happens and nothing is logged.
  Hotkey();
  EXPECT_EQ(ctrl->Focus(), "");
  EXPECT_EQ(LogCount("Hotkey"), 0u);

  // The adjacent screen is offline, so control goes to the one peer that is connected.
  TestPeer& b = AddPeerWithHello("peer00000000000b", 1920, 1080, true, true);

  // A machine being driven by another one does not hand off.
  setControlled(st, true);
  // Hotkey is still pressed and released in full here, so no Ctrl stays held for the next chord.
  Hotkey();
  EXPECT_EQ(ctrl->Focus(), "");
  setControlled(st, false);

  Hotkey();
  ASSERT_EQ(ctrl->Focus(), b.id);
  Feed({KeyEvent(hidLeftCtrl, true), KeyEvent(hidRightCtrl, true)});  // escape
  ASSERT_EQ(ctrl->Focus(), "");
  // Both Ctrls come up so the next Hotkey starts with none held.
  Feed({KeyEvent(hidLeftCtrl, false), KeyEvent(hidRightCtrl, false)});

  // Right after a switch the hotkey is ignored; once the cooldown has passed it works again.
  Hotkey();
  EXPECT_EQ(ctrl->Focus(), "");
  Advance(2h);
  Hotkey();
  EXPECT_EQ(ctrl->Focus(), b.id);
  Feed({KeyEvent(4, true)});
  // The escape chord's first Ctrl went out as key 224 before the second completed the chord, and
  // release_all followed the reclaim.
  EXPECT_TRUE(b.WaitFrames({"enter", "abs 32767 32767", "key 224 down", "release_all", "enter",
                            "abs 32767 32767", "key 4 down"}))
      << ::testing::PrintToString(b.Frames());
  EXPECT_EQ(LogCount("Hotkey"), 2u);
}

TEST_F(ControllerTest, EscapeChordReclaimsControlAndReleasesHeldKeysOnThePeer) {
  for (bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped modifiers" : "plain");
    opts.SwapModifiers = swap;
    Start();
    TestPeer& p = AddPeerWithHello("peer00000000000a", 1920, 1080, true, true);
    Hotkey();
    ASSERT_EQ(ctrl->Focus(), p.id);

    // Ctrl and GUI trade places on the way out when asked; other keys pass as they are.
    Feed({KeyEvent(hidLeftGUI, true), KeyEvent(hidLeftGUI, false), KeyEvent(hidRightGUI, true),
          KeyEvent(hidRightGUI, false), KeyEvent(4, true), KeyEvent(hidLeftCtrl, true)});
    // The second Ctrl completes the chord: it is not forwarded, and control comes back.
    Feed({KeyEvent(hidRightCtrl, true)});
    // Plain, each key goes out as its own usage. Swapped, the GUI keys go out as the Ctrl codes of
    // their side and Left Ctrl goes out as Left GUI.
    std::vector<std::string> want =
        swap ? std::vector<std::string>{"key 224 down", "key 224 up", "key 228 down",
                                        "key 228 up",   "key 4 down", "key 227 down"}
             : std::vector<std::string>{"key 227 down", "key 227 up", "key 231 down",
                                        "key 231 up",   "key 4 down", "key 224 down"};
    want.insert(want.begin(), {"enter", "abs 32767 32767"});
    want.push_back("release_all");
    EXPECT_TRUE(p.WaitFrames(want)) << ::testing::PrintToString(p.Frames());
    EXPECT_EQ(ctrl->Focus(), "");
    EXPECT_FALSE(Consuming());
    EXPECT_EQ(LogCount("Escape hotkey"), 1u);

    // The keys still held come up locally; nothing of it reaches the peer, and the next
    // chord starts from a clean slate.
    Feed({KeyEvent(4, false), KeyEvent(hidLeftCtrl, false), KeyEvent(hidRightCtrl, false)});
    Hotkey();
    want.insert(want.end(), {"enter", "abs 32767 32767"});
    EXPECT_TRUE(p.WaitFrames(want)) << ::testing::PrintToString(p.Frames());
    Stop();
    lines->v.clear();
  }
}

TEST_F(ControllerTest, MotionIsCoalescedPerFlushAndScaledForAbsolutePeers) {
  timing.flushInterval = 1h;  // only the key below pushes the motion out
  struct Case {
    const char* name;
    int64_t w, h;
    bool absolute;
    double sensitivity;
    std::vector<InputEvent> moves;
    VCursor moved;  // how far the virtual cursor went
    std::string frame;
  };
  // Sensitivity 0 leaves the choice to the controller. The cases show 1 for 1920 wide, 2 for 3840,
  // and a floor of 0.5 for 800. Relative peers get the raw sum. For 800x600 the screen is 1333.33
  // units wide, so 5 across gives 671.67/1333.33 = 0.50375 of 65535, which is 33013.
  const std::vector<Case> cases = {
      {"1920 wide, automatic", 1920, 1080, true, 0, {MoveEvent(10, 0)}, {10, 0}, "abs 33136 32767"},
      {"3840 wide, automatic 2.0",
       3840,
       2160,
       true,
       0,
       {MoveEvent(5, 0), MoveEvent(5, 0)},
       {20, 0},
       "abs 33504 32767"},
      {"3840 wide, configured 1.5",
       3840,
       2160,
       true,
       1.5,
       {MoveEvent(10, 0)},
       {15, 0},
       "abs 33320 32767"},
      {"800 wide, at least 0.5", 800, 600, true, 0, {MoveEvent(10, 10)}, {5, 5}, "abs 33013 33095"},
      {"relative: raw sum",
       3840,
       2160,
       false,
       0,
       {MoveEvent(3, 4), MoveEvent(5, -1)},
       {8, 3},
       "move 8 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    opts.Sensitivity = c.sensitivity;
    Start();
    TestPeer& p = AddPeerWithHello("peer00000000000a", c.w, c.h, c.absolute, true);
    Hotkey();
    ASSERT_EQ(ctrl->Focus(), p.id);
    VCursor start = ctrl->Cursor();
    for (const auto& m : c.moves) Feed({m});
    VCursor now = ctrl->Cursor();
    EXPECT_NEAR(now.X - start.X, c.moved.X, 1e-9);
    EXPECT_NEAR(now.Y - start.Y, c.moved.Y, 1e-9);
    // With the flush tick an hour away, the button pushes the pending motion out first, so all the
    // moves arrive as one frame.
    Feed({ButtonEvent(input::BtnLeft, true)});
    // Absolute peers are entered with one positioning frame and relative ones with two, so the
    // motion frame sits at index 2 or 3.
    size_t entry = c.absolute ? 2 : 3;
    ASSERT_TRUE(WaitFor([&] { return p.FrameCount() >= entry + 2; }));
    auto frames = p.Frames();
    EXPECT_THAT(std::vector<std::string>(frames.begin() + entry, frames.end()),
                ElementsAre(c.frame, "button 0 down"));
    Stop();
  }
}

TEST_F(ControllerTest, FineScrollBecomesNotchesForPeersWithoutFineScrolling) {
  for (bool fine : {false, true}) {
    SCOPED_TRACE(fine ? "fine peer" : "coarse peer");
    Start();
    TestPeer& p = AddPeerWithHello("peer00000000000a", 1920, 1080, true, fine);
    Hotkey();
    Feed({ScrollEvent(input::EvScrollFine, 0, 12), ScrollEvent(input::EvScrollFine, 0, 20),
          ScrollEvent(input::EvScrollFine, 0, -35), ScrollEvent(input::EvScrollFine, 0, 3),
          ScrollEvent(input::EvScrollFine, 65, 0), ScrollEvent(input::EvScroll, 0, -2),
          KeyEvent(4, true)});
    std::vector<std::string> want = {"enter", "abs 32767 32767"};
    if (fine) {
      want.insert(want.end(), {"fine 0 12", "fine 0 20", "fine 0 -35", "fine 0 3", "fine 65 0"});
    } else {
      // 12 stays below a notch; 32 makes one with 2 left over; 2 - 35 = -33 makes minus one
      // with -3 left; -3 + 3 is nothing; 65 across makes two.
      want.insert(want.end(), {"scroll 0 1", "scroll 0 -1", "scroll 2 0"});
    }
    // Whole-notch scrolling passes through unchanged for both kinds of peer.
    want.insert(want.end(), {"scroll 0 -2", "key 4 down"});
    EXPECT_TRUE(p.WaitFrames(want)) << ::testing::PrintToString(p.Frames());
    Stop();
  }
}

TEST_F(ControllerTest, CrossingRelaysBetweenPeersAndBackToTheLocalScreen) {
  timing.transitionCooldown = 1h;
  timing.flushInterval = 1h;  // positions go out only with the switches
  opts.Layout["peer00000000000a"] = {W169, 0, W169, 1000};
  opts.Layout["peer00000000000b"] = {2 * W169, 0, W169, 1000};
  Start();
  TestPeer& a = AddPeerWithHello("peer00000000000a", 1920, 1080, true, true);
  TestPeer& b = AddPeerWithHello("peer00000000000b", 1920, 1080, true, true);
  EXPECT_TRUE(Placed().empty());  // both hellos matched the layout
  Hotkey();
  ASSERT_EQ(ctrl->Focus(), a.id);

  // Too soon after the hand-off: the crossing is refused and the cursor held inside A.
  Feed({MoveEvent(1000, 0)});
  EXPECT_EQ(ctrl->Focus(), a.id);
  // A spans W169 to 2*W169; the refused crossing leaves the cursor 4 units inside the right edge.
  EXPECT_NEAR(ctrl->Cursor().X, 2 * W169 - 4, 1e-9);
  Feed({MoveEvent(-2000, 0)});
  EXPECT_EQ(ctrl->Focus(), a.id);
  // Pushed the other way, it stops 3 units inside the left edge.
  EXPECT_NEAR(ctrl->Cursor().X, W169 + 3, 1e-9);
  // Back against the right edge, so the first move after the cooldown crosses.
  Feed({MoveEvent(2000, 0)});

  Advance(2h);
  Feed({MoveEvent(10, 0)});
  EXPECT_EQ(ctrl->Focus(), b.id);
  // B is entered 3 units inside its left edge, which is 3/1777.78 of 65535, about 110.6, and is
  // sent as 110.
  EXPECT_NEAR(ctrl->Cursor().X, 2 * W169 + 3, 1e-9);
  // Each enter callback runs as its own task, so they may finish in any order.
  ASSERT_TRUE(WaitFor([&] { return Entered().size() == 2; }));
  EXPECT_THAT(Entered(), ::testing::UnorderedElementsAre(a.id, b.id));
  EXPECT_TRUE(b.WaitFrames({"enter", "abs 110 32767"})) << ::testing::PrintToString(b.Frames());
  EXPECT_EQ(LogCount("KVM relay across screens: peer00000000000a → peer00000000000b"), 1u);

  // Each step back needs its own cooldown to pass, or the crossing would be refused.
  Advance(2h);
  Feed({MoveEvent(-2000, 0)});
  EXPECT_EQ(ctrl->Focus(), a.id);
  Advance(2h);
  Feed({MoveEvent(-2000, 0)});
  EXPECT_EQ(ctrl->Focus(), "");
  EXPECT_FALSE(Consuming());
  // The local screen ends at W169, so the cursor lands 3 units inside it.
  EXPECT_NEAR(ctrl->Cursor().X, W169 - 3, 1e-9);

  // A is entered again 3 units inside its right edge.
  EXPECT_TRUE(a.WaitFrames(
      {"enter", "abs 32767 32767", "release_all", "enter", "abs 65424 32767", "release_all"}))
      << ::testing::PrintToString(a.Frames());
  EXPECT_TRUE(b.WaitFrames({"enter", "abs 110 32767", "release_all"}))
      << ::testing::PrintToString(b.Frames());
}

TEST_F(ControllerTest, HelloPlacesPeersBesideTheLocalScreen) {
  struct Case {
    Side side;
    Rect first, second;
  };
  // Without layout entries, the second peer is pushed past the first.
  const std::vector<Case> cases = {
      {SideRight, {W169, 0, W169, 1000}, {W169, 1000, W169, 1000}},
      {SideLeft, {-W169, 0, W169, 1000}, {-W169, 1000, W169, 1000}},
      {SideTop, {0, -1000, W169, 1000}, {W169, -1000, W169, 1000}},
      {SideBottom, {0, 1000, W169, 1000}, {W169, 1000, W169, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(String(c.side));
    opts.Side = c.side;
    Start();
    // Without hellos, both screens are W169 by 1000. The second is placed past the first: below it
    // for the left and right sides, to its right for the top and bottom.
    AddPeer("peer00000000000a");
    AddPeer("peer00000000000b");
    EXPECT_EQ(ctrl->ScreenOf("peer00000000000a")->Rect, c.first);
    EXPECT_EQ(ctrl->ScreenOf("peer00000000000b")->Rect, c.second);
    EXPECT_TRUE(ctrl->ScreenOf("peer00000000000b")->Online);
    Stop();
  }
}

TEST_F(ControllerTest, HelloWithANewSizeReplacesThePeerAndReportsIt) {
  opts.Layout["peer00000000000a"] = {W169, 500, W169, 1000};
  Start();
  TestPeer& p = AddPeer("peer00000000000a");
  // Unusable hellos are ignored; one that matches the layout changes nothing.
  p.SendRaw("kvm_hello", "not json");
  // A zero width and a negative height are rejected along with the bad JSON.
  p.SendHello(0, 1080, true, true);
  p.SendHello(1920, -1, true, true);
  // Matches the layout's size, so it is logged but no placement is reported.
  p.SendHello(1920, 1080, true, true);
  // 2560x1600 at a height of 1000 is 1600 wide, and its sensitivity 2560/1920 appears as 1.33 in
  // the log.
  p.SendHello(2560, 1600, false, true);
  ASSERT_TRUE(WaitFor([&] { return !Placed().empty(); }));
  // The two accepted hellos, the 1920 one and the 2560 one, each log a line.
  ASSERT_TRUE(WaitFor([&] { return LogCount("Peer screen") == 2; }));
  auto got = Placed();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, p.id);
  EXPECT_EQ(got[0].second, (ScreenPlacement{W169, 0, 1600, 1000}));
  EXPECT_EQ(ctrl->ScreenOf(p.id)->Rect, (Rect{W169, 0, 1600, 1000}));
  EXPECT_EQ(LogCount("Peer screen 2560x1600 detected, absolute=false, sensitivity=1.33; cross the "
                     "right edge"),
            1u);
}

TEST_F(ControllerTest, ControlComesBackWhenThePeerIsLost) {
  enum How { SendFails, Unregistered, Sleep, RunEnds };
  for (How how : {SendFails, Unregistered, Sleep, RunEnds}) {
    SCOPED_TRACE(how);
    Start();
    TestPeer& p = AddPeerWithHello("peer00000000000a", 1920, 1080, false, true);
    Hotkey();
    ASSERT_EQ(ctrl->Focus(), p.id);
    ASSERT_TRUE(p.WaitFrames({"enter", "move 9999 9999", "move -888 -500"}));
    switch (how) {
      case SendFails:
        // Closing the peer's end makes the next forward fail.
        p.remote->Close();
        Feed({KeyEvent(4, true)});
        EXPECT_TRUE(WaitFor([&] { return LogCount("Forward failed, reclaiming control") == 1; }));
        // On that failure the controller also cancels the peer's connection context.
        EXPECT_TRUE(p.ctx.done());
        break;
      case Unregistered:
        ctrl->Unregister(p.id);
        EXPECT_FALSE(ctrl->ScreenOf(p.id)->Online);
        break;
      case Sleep:
        ctrl->SystemWillSleep();
        break;
      case RunEnds:
        runCancel();
        runner.join();
        EXPECT_TRUE(runErr.is(ErrCanceled()));
        EXPECT_TRUE(cap->stopped);
        break;
    }
    EXPECT_TRUE(WaitFor([&] { return ctrl->Focus().empty(); }));
    EXPECT_TRUE(WaitFor([&] { return !Consuming(); }));
    if (how == Sleep || how == RunEnds) {
      EXPECT_TRUE(p.WaitFrames({"enter", "move 9999 9999", "move -888 -500", "release_all"}))
          << ::testing::PrintToString(p.Frames());
    }
    Stop();
    lines->v.clear();
    // Cleared so the next case can see Stop being called again.
    cap->stopped = false;
  }
}

TEST_F(ControllerTest, HeartbeatKeepsAnsweringPeersAndCancelsSilentOnes) {
  timing.pingInterval = 20ms;
  timing.pongTimeout = 8s;
  Start();
  TestPeer& talker = AddPeer("peer00000000000a");
  TestPeer& silent = AddPeer("peer00000000000b");
  talker.answerPings = true;
  ASSERT_TRUE(WaitFor([&] { return talker.Pongs() >= 1 && silent.Pings() >= 1; }));

  // Five seconds on, the talker answers again; the silent one has still got three seconds.
  Advance(5s);
  int pongs = talker.Pongs();
  ASSERT_TRUE(WaitFor([&] { return talker.Pongs() > pongs; }));
  EXPECT_FALSE(silent.ctx.done());

  // Nine seconds after its registration the silent one is cut off; the talker stays.
  Advance(4s);
  ASSERT_TRUE(WaitFor([&] { return silent.ctx.done(); }));
  int pings = talker.Pings();
  // Three more pings reach the talker, so the heartbeat keeps going after the silent peer is
  // dropped.
  ASSERT_TRUE(WaitFor([&] { return talker.Pings() >= pings + 3; }));
  EXPECT_FALSE(talker.ctx.done());

  // Unpairing cancels the connection at once.
  ctrl->DropPeer(talker.id);
  EXPECT_TRUE(talker.ctx.done());
}

TEST_F(ControllerTest, SetCanvasAppliesANewLayoutWithoutTouchingFocus) {
  opts.Layout["peer00000000000a"] = {W169, 0, W169, 1000};
  opts.Layout["gone000000000000"] = {0, 1000, W169, 1000};
  Start();
  TestPeer& a = AddPeerWithHello("peer00000000000a", 1920, 1080, true, true);
  Hotkey();
  ASSERT_EQ(ctrl->Focus(), a.id);

  Options next = opts;
  next.Side = SideLeft;
  next.Layout.clear();
  next.Layout[opts.SelfID] = {100, 50, 1, 1};  // only the position of our own entry counts
  next.Layout["peer00000000000a"] = {-W169 + 100, 50, W169, 1000};
  // A zero size takes W169 by 1000, and a screen that has never connected starts offline.
  next.Layout["new0000000000000"] = {100, 1050, 0, 0};
  ctrl->SetCanvas(next);

  EXPECT_EQ(ctrl->Focus(), a.id);
  // Our own screen keeps its size and takes only the new position.
  EXPECT_EQ(ctrl->ScreenOf(opts.SelfID)->Rect, (Rect{100, 50, W169, 1000}));
  EXPECT_EQ(ctrl->ScreenOf(a.id)->Rect, (Rect{-W169 + 100, 50, W169, 1000}));
  EXPECT_TRUE(ctrl->ScreenOf(a.id)->Online);
  // Entries missing from the new layout are removed.
  EXPECT_FALSE(ctrl->ScreenOf("gone000000000000").has_value());
  auto added = ctrl->ScreenOf("new0000000000000");
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->Rect, (Rect{100, 1050, W169, 1000}));
  EXPECT_FALSE(added->Online);
  EXPECT_TRUE(ctrl->CurrentOptions().equal(next));
}

TEST_F(ControllerTest, CursorTrackingBackendHandsOffAtAnEdgeAfterTheDelay) {
  cap->tracks = true;
  cap->cursor = {1919, 540};  // resting on the right edge of the local screen
  // An hour's delay means only Advance can make the hand-off due.
  opts.SwitchDelay = 1h;
  Start();
  TestPeer& p = AddPeerWithHello("peer00000000000a", 1920, 1080, true, true);

  // With tracking, L+R Ctrl locks edge switching instead of handing off.
  Hotkey();
  EXPECT_EQ(LogCount("Edge switching locked"), 1u);
  // While locked, pushing at the edge hands nothing off.
  Feed({MoveEvent(1, 0)});
  Advance(2h);
  // Pressing both Ctrls unlocks, and with tracking the chord does not hand off.
  Feed({KeyEvent(hidLeftCtrl, true), KeyEvent(hidRightCtrl, true)});
  EXPECT_EQ(LogCount("Edge switching unlocked"), 1u);
  EXPECT_EQ(ctrl->Focus(), "");
  Feed({KeyEvent(hidLeftCtrl, false), KeyEvent(hidRightCtrl, false)});

  // The first touch starts the delay; once it has passed, the flush tick hands off.
  Feed({MoveEvent(1, 0)});
  EXPECT_EQ(ctrl->Focus(), "");
  Advance(2h);
  // No event is fed here: the 8ms flush tick notices the delay has passed.
  ASSERT_TRUE(WaitFor([&] { return ctrl->Focus() == p.id; }));
  EXPECT_TRUE(Consuming());
  // Entered 3 units inside the left edge at half height, 540 of 1080 pixels.
  EXPECT_TRUE(p.WaitFrames({"enter", "abs 110 32767"})) << ::testing::PrintToString(p.Frames());

  // Coming back, the real cursor is put where the virtual one re-entered the local screen.
  Feed({MoveEvent(-100, 0)});
  EXPECT_EQ(ctrl->Focus(), "");
  std::lock_guard lk(cap->mu);
  ASSERT_FALSE(cap->warps.empty());
  // The local screen maps 1920 pixels onto W169 units, 1.08 pixels per unit, so W169 - 3 units is
  // about 1916.8 pixels.
  EXPECT_NEAR(cap->warps.back().x, (W169 - 3) * 1.08, 1e-6);
  EXPECT_NEAR(cap->warps.back().y, 540, 1e-6);
}

TEST(OptionsTest, EqualComparesSettingsAndEveryLayoutEntry) {
  Options base;
  base.SelfID = "self000000000000";
  base.Layout["a"] = {1, 2, 3, 4};
  auto with = [&](auto change) {
    Options o = base;
    change(o);
    return o;
  };
  EXPECT_TRUE(base.equal(base));
  const std::vector<Options> different = {
      with([](Options& o) { o.Master = true; }),
      with([](Options& o) { o.Side = SideLeft; }),
      with([](Options& o) { o.Sensitivity = 1.5; }),
      with([](Options& o) { o.SwitchDelay = 300ms; }),
      with([](Options& o) { o.CornerSize = 5; }),
      with([](Options& o) { o.SwapModifiers = true; }),
      with([](Options& o) { o.Layout["a"].h = 5; }),
      with([](Options& o) {
        o.Layout["b"] = {1, 2, 3, 4};
      }),
      with([](Options& o) {
        // Same size but a different key, so the layouts differ even with equal entry counts.
        o.Layout = {{"b", {1, 2, 3, 4}}};
      }),
      with([](Options& o) { o.Layout["a"].x = std::nan(""); }),
  };
  for (size_t i = 0; i < different.size(); ++i) {
    // Both directions are checked, so a comparison that looks only at one side's entries would
    // fail on the extra-key cases.
    EXPECT_FALSE(base.equal(different[i])) << i;
    EXPECT_FALSE(different[i].equal(base)) << i;
  }
}

TEST(ControllerRunTest, CaptureStartFailureEndsRunAtOnce) {
  auto state = std::make_shared<FakeCapture::State>();
  state->startErr = Error::New("no devices");
  Options opts;
  opts.SelfID = "self000000000000";
  auto ctrl =
      newControllerWithCap(std::make_unique<FakeCapture>(state), kLocal, opts, nullptr, nullptr,
                           nullptr, std::make_shared<Logger>([](std::string_view) {}));
  Error e = ctrl->Run(Context::Background());
  // Run returns the backend's Start error unchanged.
  EXPECT_EQ(e.message(), "no devices");
}

}  // namespace
}  // namespace fv::kvm
