// Target sessions driven over real mutual TLS on loopback by a hand-written controller.
#include "kvm/target.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/socket.h>

#include <atomic>
#include <set>
#include <thread>

#include "../transport/helpers.h"
#include "i18n/i18n.h"
#include "input/fake_sys.h"
#include "input/inject_linux.h"
#include "kvm/wire.h"
#include "testsupport.h"
#include "transport/client.h"
#include "transport/server.h"

namespace fv::kvm {
namespace {

using namespace std::chrono_literals;
using input::InputEvent;
using transport::Message;
using transport::testing::TestIdentity;
using transport::testing::TrustOnly;

// Log lines, kept in shared state because session threads may log after a test body ends.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  // The owning shared_ptr is captured by the Logger, so the Lines stays alive for sessions that
  // log after the test object is gone.
  std::shared_ptr<Logger> logger(const std::shared_ptr<Lines>& self) {
    return std::make_shared<Logger>([self](std::string_view l) {
      std::lock_guard lk(self->mu);
      self->v.emplace_back(l);
    });
  }
  // Counts lines that contain the needle; each line adds at most one.
  int Count(const std::string& needle) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : v) n += l.find(needle) != std::string::npos;
    return n;
  }
  // Returns a copy, so callers can index and slice it without holding the lock.
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return v;
  }
};

// What the recording backends of one test saw. Every backend the factory makes reports here.
struct Recorder {
  // Snapshot taken at each ReleaseAll: the keys and buttons held at that moment and the controlled
  // mark. Its defaulted equality lets tests compare whole vectors.
  struct Release {
    std::set<uint16_t> keys;
    std::set<uint8_t> buttons;
    bool controlled = false;  // the mark at the moment of the release
    bool operator==(const Release&) const = default;
  };

  std::mutex mu;
  std::vector<std::string> calls;  // "start", "inject", "release", "stop" in order
  std::vector<InputEvent> injected;
  std::vector<Release> releases;
  // The currently held sets: each successful Inject updates them and each ReleaseAll empties them.
  std::set<uint16_t> keys;
  std::set<uint8_t> buttons;
  // made counts backends the factory created, started counts only successful Starts, and stopped
  // counts every Stop.
  int made = 0, started = 0, stopped = 0;
  // The state whose controlled mark each release samples; SetUp points it at the fixture's state.
  std::shared_ptr<SessionState> st;
  // The size every backend reports; the session's hello carries it to the controller.
  input::InjectBackend::Size size{2560, 1440, true};
  // makeErr fails the factory and startErr fails Start; each is read at the moment of that call.
  Error makeErr, startErr;
  uint16_t failUsage = 0;  // a key usage whose injection fails

  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<InputEvent> Injected() {
    std::lock_guard lk(mu);
    return injected;
  }
  std::vector<Release> Releases() {
    std::lock_guard lk(mu);
    return releases;
  }
  // A failed Start is not counted, so a backend that never came up needs no Stop for this to hold.
  bool AllStopped() {
    std::lock_guard lk(mu);
    return stopped == started;
  }
  int Stopped() {
    std::lock_guard lk(mu);
    return stopped;
  }
};

// Logs each call into the shared Recorder in order and tracks held input, so tests can see what a
// release let go and when.
class RecordingBackend : public input::InjectBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
  Error Inject(const InputEvent& ev) override {
    std::lock_guard lk(r_->mu);
    r_->calls.push_back("inject");
    // A refused key is logged as a call but is neither recorded as injected nor added to the held
    // set.
    if (ev.Type == input::EvKey && ev.HIDUsage == r_->failUsage)
      return Error::New("write /dev/uinput: no such device");
    r_->injected.push_back(ev);
    if (ev.Type == input::EvKey) {
      if (ev.Pressed) r_->keys.insert(ev.HIDUsage);
      else r_->keys.erase(ev.HIDUsage);
    }
    if (ev.Type == input::EvMouseButton) {
      if (ev.Pressed) r_->buttons.insert(ev.Button);
      else r_->buttons.erase(ev.Button);
    }
    return Error();
  }
  Error ReleaseAll() override {
    std::lock_guard lk(r_->mu);
    r_->calls.push_back("release");
    // The snapshot is taken before the sets are cleared, so it shows what was held when the
    // release happened.
    r_->releases.push_back({r_->keys, r_->buttons, isControlled(r_->st)});
    r_->keys.clear();
    r_->buttons.clear();
    return Error();
  }
  Size ScreenSize() override {
    std::lock_guard lk(r_->mu);
    return r_->size;
  }
  Error Start() override {
    std::lock_guard lk(r_->mu);
    r_->calls.push_back("start");
    // Only a successful Start is counted, which keeps AllStopped balanced when Start fails.
    if (!r_->startErr) r_->started++;
    return r_->startErr;
  }
  Error Stop() override {
    std::lock_guard lk(r_->mu);
    r_->calls.push_back("stop");
    r_->stopped++;
    return Error();
  }

 private:
  std::shared_ptr<Recorder> r_;
};

// Absolute coordinates are 16-bit values; the tests use 0 and 65535 as the two ends of an axis.
InputEvent absMove(uint16_t x, uint16_t y, uint32_t seq) {
  InputEvent e;
  e.Type = input::EvMouseAbs;
  e.AbsX = x;
  e.AbsY = y;
  e.Seq = seq;
  return e;
}

// Gives an event a sequence number, so the sent and injected lists compare equal field by field.
InputEvent withSeq(InputEvent e, uint32_t seq) {
  e.Seq = seq;
  return e;
}

// The controller end of one connection, written by hand.
struct Controller {
  std::shared_ptr<transport::Conn> conn;

  // The type goes in the header and the body is copied as raw bytes; an empty body sends a
  // header-only frame.
  Error send(const std::string& type, const std::string& body = {}) {
    Message m;
    m.Header.Type = type;
    m.Body.assign(body.begin(), body.end());
    return conn->Send(m);
  }
  // Input frames use the binary encoding that the wire tests check byte by byte.
  Error input(const InputEvent& ev) { return send(transport::MsgKVMInput, EncodeInput(ev)); }
  // A ping answered by a pong: every frame sent before it has been handled.
  bool sync() {
    // A send error counts as a failed sync; the next frame must be the pong, so any other frame
    // arriving first also fails it.
    if (send(transport::MsgKVMPing)) return false;
    auto m = conn->Receive();
    return m.ok() && m->Header.Type == transport::MsgKVMPong;
  }
  // True when the target ended the connection (nothing else arrives first).
  bool endedByTarget() {
    auto m = conn->Receive();
    // A frame that arrives instead of the close is recorded as a failure, and the result is false.
    if (m.ok()) ADD_FAILURE() << "unexpected frame " << m->Header.Type;
    return !m.ok();
  }
};

// Serves target sessions on loopback over mutual TLS. rec, st, sessions and lines are shared with
// the running sessions, so a test can inspect them while the sessions run.
class TargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetCurrent("en");
    // Backends sample the controlled mark from this state at each release.
    rec->st = st;
  }

  void TearDown() override {
    // Cancelling the context makes Listen return, so the listener thread can be joined.
    cancel();
    if (listener.joinable()) listener.join();
    // Sessions end with the context; none may keep its backend past the test.
    EXPECT_TRUE(fv::testing::WaitFor([&] { return rec->AllStopped(); }));
  }

  // Serves target sessions on a loopback port for the two controller devices.
  void Serve(TargetSettings settings = {}) {
    // Unless a test supplies its own factory, each session gets a new RecordingBackend, or makeErr
    // when it is set.
    if (!settings.newInjectBackend) {
      settings.newInjectBackend = [r = rec]() -> Result<std::unique_ptr<input::InjectBackend>> {
        std::lock_guard lk(r->mu);
        // The error returns before made is incremented, so made counts only created backends.
        if (r->makeErr) return r->makeErr;
        r->made++;
        return std::unique_ptr<input::InjectBackend>(new RecordingBackend(r));
      };
    }
    // The trust predicate accepts only the two controller fingerprints.
    auto trusted = [a = c1.fp, b = c2.fp](const std::string& fp) { return fp == a || fp == b; };
    auto tls = self.Config(trusted);
    transport::ListenOptions opts;
    // Listen binds port 0 and reports the chosen port here; Serve waits until it is set.
    opts.on_listening = [this](int p) { port = p; };
    // Shared pointers are captured by value, so each connection's session holds them rather than
    // the fixture object.
    auto onConn = [ctx = ctx, st = st, sessions = sessions, logger = lines->logger(lines),
                   settings](std::shared_ptr<transport::Conn> conn) {
      serveTarget(ctx, conn, st, sessions, logger, settings);
    };
    listener = std::thread([this, tls, onConn, opts] {
      Error e = transport::Listen(ctx, 0, tls, onConn, opts);
      // Listen returning while the context is still live counts as a failure; after cancel its
      // return is expected.
      if (!ctx.done()) ADD_FAILURE() << "listen: " << e.message();
    });
    ASSERT_TRUE(fv::testing::WaitFor([&] { return port.load() != 0; }));
  }

  // Dials the target as `who` and reads the hello it must send first.
  Controller Connect(const TestIdentity& who, Hello* hello = nullptr) {
    Controller c;
    auto conn = transport::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port.load()),
                                who.Config(TrustOnly(self.fp)));
    if (!conn) {
      ADD_FAILURE() << "dial: " << conn.error().message();
      return c;
    }
    c.conn = *conn;
    // Bounded waits so a broken target fails the test instead of hanging it.
    c.conn->SetIdleTimeouts(20s, 20s);
    auto m = c.conn->Receive();
    if (!m) {
      ADD_FAILURE() << "no hello: " << m.error().message();
      return c;
    }
    // The hello must be the first frame of every session; its body decodes into the screen
    // description.
    EXPECT_EQ(m->Header.Type, "kvm_hello");
    auto h = DecodeHello(std::string_view(reinterpret_cast<const char*>(m->Body.data()), m->Body.size()));
    EXPECT_TRUE(h.ok());
    if (hello && h.ok()) *hello = *h;
    return c;
  }

  // Sessions are registered under the first 16 characters of the certificate fingerprint.
  static std::string idOf(const TestIdentity& who) { return who.fp.substr(0, 16); }

  TestIdentity self = TestIdentity::Make("target");
  TestIdentity c1 = TestIdentity::Make("controller-1");
  TestIdentity c2 = TestIdentity::Make("controller-2");
  std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
  std::shared_ptr<SessionState> st = std::make_shared<SessionState>();
  std::shared_ptr<targetSessions> sessions = newTargetSessions();
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread listener;
  // The listener thread writes this while the test thread polls it.
  std::atomic<int> port{0};

 public:
  // The cancellable context exists before SetUp and before any Serve.
  TargetTest() { std::tie(ctx, cancel) = WithCancel(Context::Background()); }
};

TEST_F(TargetTest, AnnouncesTheScreenAndInjectsEventsInOrder) {
  Serve();
  Hello hello;
  Controller c = Connect(c1, &hello);
  ASSERT_TRUE(c.conn);
  // Width, height and the absolute flag follow Recorder::size.
  EXPECT_EQ(hello, (Hello{2560, 1440, true, true}));
  EXPECT_EQ(sessions->count(idOf(c1)), 1u);

  std::vector<InputEvent> sent = {
      absMove(0, 65535, 1),
      withSeq(input::KeyEvent(224, true), 2),
      withSeq(input::KeyEvent(4, true), 3),
      withSeq(input::KeyEvent(4, false), 4),
      withSeq(input::KeyEvent(224, false), 5),
      withSeq(input::ButtonEvent(input::BtnRight, true), 6),
      withSeq(input::ButtonEvent(input::BtnRight, false), 7),
      withSeq(input::ScrollEvent(input::EvScroll, 0, -2), 8),
      withSeq(input::ScrollEvent(input::EvScrollFine, 25, 50), 9),
      withSeq(input::MoveEvent(-1, 300), 10),
  };
  // Thirty more absolute moves with sequence numbers 11 to 40 check that a burst keeps its order;
  // for example, i=3 sends x=6000, y=59535, seq 14.
  for (int i = 0; i < 30; i++) sent.push_back(absMove(uint16_t(i * 2000), uint16_t(65535 - i * 2000), 11 + i));
  for (const auto& ev : sent) ASSERT_FALSE(c.input(ev));
  // The pong arrives only after every earlier input was handled, so the comparison sees all of
  // them.
  ASSERT_TRUE(c.sync());
  EXPECT_EQ(rec->Injected(), sent);
  // One session logs exactly one connection line and one ready line.
  EXPECT_EQ(lines->Count("KVM connection from 127.0.0.1:"), 1);
  EXPECT_EQ(lines->Count("KVM target ready: screen 2560x1440 absolute=true"), 1);
  // Input alone neither raises the mark nor releases anything.
  EXPECT_FALSE(isControlled(st));
  EXPECT_TRUE(rec->Releases().empty());
}

TEST_F(TargetTest, EnterAndReleaseAllMoveTheMarkAndLetGoOfHeldInput) {
  Serve();
  Controller c = Connect(c1);
  ASSERT_TRUE(c.conn);

  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_FALSE(c.input(absMove(32768, 32768, 0)));
  ASSERT_FALSE(c.input(input::KeyEvent(4, true)));
  ASSERT_FALSE(c.input(input::KeyEvent(225, true)));
  ASSERT_FALSE(c.input(input::ButtonEvent(input::BtnLeft, true)));
  // With 225 already let go, only key 4 and the left button are still held at the release.
  ASSERT_FALSE(c.input(input::KeyEvent(225, false)));
  ASSERT_TRUE(c.sync());
  EXPECT_TRUE(isControlled(st));
  EXPECT_TRUE(rec->Releases().empty());

  ASSERT_FALSE(c.send("kvm_release_all"));
  ASSERT_TRUE(c.sync());
  EXPECT_FALSE(isControlled(st));
  // The release comes before the mark is lowered.
  EXPECT_EQ(rec->Releases(), (std::vector<Recorder::Release>{{{4}, {input::BtnLeft}, true}}));

  // A second release with nothing held still reaches the backend and records an empty snapshot,
  // with the mark already down.
  ASSERT_FALSE(c.send("kvm_release_all"));
  ASSERT_TRUE(c.sync());
  auto rel = rec->Releases();
  ASSERT_EQ(rel.size(), 2u);
  EXPECT_EQ(rel[1], (Recorder::Release{{}, {}, false}));

  // Control can come back on the same session.
  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_TRUE(c.sync());
  EXPECT_TRUE(isControlled(st));
}

TEST_F(TargetTest, BadFramesAreLoggedPerFrameAndForeignOnesIgnoredSilently) {
  // Key usage 5 is refused inside the backend.
  rec->failUsage = 5;
  Serve();
  Controller c = Connect(c1);
  ASSERT_TRUE(c.conn);
  ASSERT_TRUE(c.sync());  // the ready line is written by now
  // Lines logged before this point, such as the connection and ready lines, are excluded from the
  // check below.
  size_t before = lines->All().size();

  // Three bytes are too short to decode.
  ASSERT_FALSE(c.send("kvm_input", std::string("\x03\x00\x00", 3)));
  ASSERT_FALSE(c.input(input::KeyEvent(4, true)));
  // Type byte 9 is not a known event type.
  ASSERT_FALSE(c.send("kvm_input", std::string("\x09\x00\x00\x00\x01", 5)));
  ASSERT_FALSE(c.input(input::KeyEvent(5, true)));  // the backend refuses this one
  ASSERT_FALSE(c.input(input::KeyEvent(4, false)));
  // Frames the driven side has no use for: no effect and no log line.
  ASSERT_FALSE(c.send("kvm_layout", R"({"layout":[]})"));
  ASSERT_FALSE(c.send("kvm_hello", R"({"w":1,"h":1,"abs":true,"fine":true})"));
  ASSERT_FALSE(c.send("kvm_pong"));
  ASSERT_FALSE(c.send("clip_update", "text"));
  ASSERT_TRUE(c.sync());

  // Only the press and release of key 4 arrive: both bad frames fail to decode and key 5 fails in
  // the backend.
  EXPECT_EQ(rec->Injected(),
            (std::vector<InputEvent>{input::KeyEvent(4, true), input::KeyEvent(4, false)}));
  auto all = lines->All();
  std::vector<std::string> added(all.begin() + long(before), all.end());
  // Three lines: one for each undecodable frame and one for the failed injection; the foreign
  // frames add none.
  ASSERT_EQ(added.size(), 3u) << ::testing::PrintToString(added);
  EXPECT_NE(added[0].find("Failed to decode input (ignored): kvm input 帧过短: 3"), std::string::npos);
  EXPECT_NE(added[1].find("Failed to decode input (ignored): kvm 未知事件类型: 9"), std::string::npos);
  EXPECT_NE(added[2].find("Inject failed: write /dev/uinput: no such device"), std::string::npos);
  EXPECT_FALSE(isControlled(st));
}

TEST_F(TargetTest, SessionEndReleasesEverythingClearsTheMarkAndUnregisters) {
  Serve();
  Controller c = Connect(c1);
  ASSERT_TRUE(c.conn);
  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_FALSE(c.input(input::KeyEvent(224, true)));
  ASSERT_FALSE(c.input(input::ButtonEvent(input::BtnMiddle, true)));
  ASSERT_TRUE(c.sync());
  ASSERT_TRUE(isControlled(st));

  // Closing from the controller side ends the session; the session must then release, stop and
  // unregister.
  c.conn->Close();
  ASSERT_TRUE(fv::testing::WaitFor([&] { return rec->Stopped() == 1; }));
  EXPECT_EQ(rec->Releases(), (std::vector<Recorder::Release>{{{224}, {input::BtnMiddle}, true}}));
  // The two injects are followed by the release and then the stop.
  EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"start", "inject", "inject", "release", "stop"}));
  EXPECT_FALSE(isControlled(st));
  // The ending session removes its own registration, asynchronously.
  ASSERT_TRUE(fv::testing::WaitFor([&] { return sessions->size() == 0; }));
  EXPECT_TRUE(fv::testing::WaitFor([&] { return lines->Count("KVM target session ended: ") == 1; }));
}

TEST_F(TargetTest, SilenceReleasesHeldInputThenTheReadIdleTimeEndsTheSession) {
  TargetSettings s;
  // Going by the test below, idleTimeout releases held input after 1.5 s without frames, and
  // readIdle ends the session after 4 s.
  s.idleTimeout = 1500ms;
  s.readIdle = 4s;
  Serve(s);
  Controller c = Connect(c1);
  ASSERT_TRUE(c.conn);
  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_FALSE(c.input(input::KeyEvent(4, true)));
  ASSERT_TRUE(c.sync());

  // Heartbeats alone keep the watchdog from firing for well over its time.
  auto until = Clock::now() + 3500ms;
  while (Clock::now() < until) {
    ASSERT_TRUE(c.sync());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(rec->Releases().empty());

  // Silence: the held key is let go while the mark stays, then the session is dropped.
  ASSERT_TRUE(fv::testing::WaitFor([&] { return !rec->Releases().empty(); }));
  // The watchdog releases the key while the mark is still up.
  EXPECT_EQ(rec->Releases()[0], (Recorder::Release{{4}, {}, true}));
  EXPECT_TRUE(c.endedByTarget());
  ASSERT_TRUE(fv::testing::WaitFor([&] { return rec->Stopped() == 1; }));
  // There are two releases: one from the watchdog and one from the session teardown, then the
  // stop.
  EXPECT_EQ(rec->Calls(), (std::vector<std::string>{"start", "inject", "release", "release", "stop"}));
  // The teardown release finds nothing held; the mark is lowered only after it.
  EXPECT_EQ(rec->Releases()[1], (Recorder::Release{{}, {}, true}));
  EXPECT_FALSE(isControlled(st));
  EXPECT_TRUE(fv::testing::WaitFor([&] { return lines->Count("KVM target session ended: ") == 1; }));
}

TEST_F(TargetTest, DropEndsEverySessionOfTheDeviceAndNoOther) {
  Serve();
  // c1 connects twice, so two sessions share its id.
  Controller a1 = Connect(c1), a2 = Connect(c1), b = Connect(c2);
  ASSERT_TRUE(a1.conn && a2.conn && b.conn);
  ASSERT_EQ(sessions->count(idOf(c1)), 2u);
  ASSERT_EQ(sessions->count(idOf(c2)), 1u);

  // drop cancels both of c1's sessions, and each one closes its connection.
  sessions->drop(idOf(c1));
  EXPECT_TRUE(a1.endedByTarget());
  EXPECT_TRUE(a2.endedByTarget());
  ASSERT_TRUE(fv::testing::WaitFor([&] { return sessions->count(idOf(c1)) == 0; }));
  // c2's session still answers pings after the drop.
  EXPECT_TRUE(b.sync());
  EXPECT_EQ(sessions->count(idOf(c2)), 1u);
  sessions->drop("0123456789abcdef");  // no such device
  EXPECT_TRUE(b.sync());
}

TEST_F(TargetTest, ShutdownEndsSessionsWithoutAnEndLine) {
  Serve();
  Controller c = Connect(c1);
  ASSERT_TRUE(c.conn);
  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_FALSE(c.input(input::KeyEvent(4, true)));
  ASSERT_TRUE(c.sync());

  // Cancelling the shared context ends the session as a shutdown would.
  cancel();
  EXPECT_TRUE(c.endedByTarget());
  ASSERT_TRUE(fv::testing::WaitFor([&] { return rec->Stopped() == 1; }));
  EXPECT_EQ(rec->Releases(), (std::vector<Recorder::Release>{{{4}, {}, true}}));
  EXPECT_FALSE(isControlled(st));
  // A cancelled context ends the session without the "session ended" line that a peer close
  // produces.
  EXPECT_EQ(lines->Count("session ended"), 0);
}

TEST_F(TargetTest, BackendThatCannotStartEndsTheSessionBeforeAnyFrame) {
  struct Case {
    const char* name;
    bool failMake;
  };
  // The first case fails in the factory; the second creates a backend whose Start fails.
  for (const Case& tc : {Case{"factory", true}, Case{"start", false}}) {
    SCOPED_TRACE(tc.name);
    rec->makeErr = tc.failMake ? Error::New("open /dev/uinput: permission denied") : Error();
    rec->startErr = tc.failMake ? Error() : Error::New("create uinput keyboard: no space");
    // The listener starts in the first case and is reused in the second.
    if (!listener.joinable()) Serve();
    // Another session's mark is not this session's to lower.
    setControlled(st, true);
    auto conn = transport::Dial(Context::Background(), "127.0.0.1:" + std::to_string(port.load()),
                                c1.Config(TrustOnly(self.fp)));
    ASSERT_TRUE(conn.ok());
    (*conn)->SetIdleTimeouts(20s, 20s);
    Controller c{*conn};
    // The connection ends with no frame at all, not even the hello.
    EXPECT_TRUE(c.endedByTarget());
    std::string want = tc.failMake ? "KVM target session ended: open /dev/uinput: permission denied"
                                   : "KVM target session ended: create uinput keyboard: no space";
    EXPECT_TRUE(fv::testing::WaitFor([&] { return lines->Count(want) == 1; }));
    // The mark set before dialing stays up, because the failed session never owned it.
    EXPECT_TRUE(isControlled(st));
    EXPECT_EQ(lines->Count("KVM target ready"), 0);
    EXPECT_TRUE(fv::testing::WaitFor([&] { return sessions->size() == 0; }));
  }
  // A backend that did not start is not stopped: it never came up.
  EXPECT_EQ(rec->Calls(), std::vector<std::string>{"start"});
}

// A connection without a certificate fingerprint (plain stream) is served but cannot be
// registered, so dropping devices does not reach it.
TEST(TargetSessionsTest, ConnectionWithoutFingerprintIsServedButNotRegistered) {
  int fds[2];
  // A Unix socketpair gives a connected stream with no TLS and therefore no fingerprint.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto targetEnd = transport::NewConn(transport::NewSocketStream(fds[0]));
  auto ctlEnd = transport::NewConn(transport::NewSocketStream(fds[1]));
  ctlEnd->SetIdleTimeouts(20s, 20s);
  auto r = std::make_shared<Recorder>();
  auto sessions = newTargetSessions();
  TargetSettings s;
  s.newInjectBackend = [r]() -> Result<std::unique_ptr<input::InjectBackend>> {
    std::lock_guard lk(r->mu);
    r->made++;
    return std::unique_ptr<input::InjectBackend>(new RecordingBackend(r));
  };
  auto lines = std::make_shared<Lines>();
  // A null session state is passed, so the session runs with no mark to raise.
  std::thread t([&] { serveTarget(Context::Background(), targetEnd, nullptr, sessions, lines->logger(lines), s); });

  Controller c{ctlEnd};
  auto hello = ctlEnd->Receive();
  ASSERT_TRUE(hello.ok());
  EXPECT_EQ(hello->Header.Type, "kvm_hello");
  // The session is not registered, because there is no fingerprint to key it by.
  EXPECT_EQ(sessions->size(), 0u);
  // Without a session state the enter frame raises nothing and breaks nothing.
  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_TRUE(c.sync());

  // Closing the controller end lets serveTarget return, so the thread can be joined.
  ctlEnd->Close();
  t.join();
  // The backend is still stopped exactly once when the session ends.
  EXPECT_EQ(r->Stopped(), 1);
}

TEST(TargetSessionsTest, RegistrationsAreCountedPerDeviceAndRemovedByTheirSessions) {
  auto reg = newTargetSessions();
  int cancelledA = 0, cancelledB = 0;
  // add returns a remove function for that single registration.
  auto rmA1 = reg->add("aaaaaaaaaaaaaaaa", [&] { cancelledA++; });
  auto rmA2 = reg->add("aaaaaaaaaaaaaaaa", [&] { cancelledA++; });
  auto rmB = reg->add("bbbbbbbbbbbbbbbb", [&] { cancelledB++; });
  EXPECT_EQ(reg->count("aaaaaaaaaaaaaaaa"), 2u);
  EXPECT_EQ(reg->size(), 3u);

  // drop only cancels; the sessions take themselves out as they end.
  reg->drop("aaaaaaaaaaaaaaaa");
  EXPECT_EQ(cancelledA, 2);
  EXPECT_EQ(cancelledB, 0);
  EXPECT_EQ(reg->count("aaaaaaaaaaaaaaaa"), 2u);
  rmA1();
  rmA2();
  rmA2();  // harmless twice
  EXPECT_EQ(reg->count("aaaaaaaaaaaaaaaa"), 0u);
  // After the removals, a second drop finds nothing and cancels nothing more.
  reg->drop("aaaaaaaaaaaaaaaa");
  EXPECT_EQ(cancelledA, 2);

  // A remove function that outlives its registry does nothing.
  reg.reset();
  rmB();
}

// The real uinput backend over an in-memory kernel: a key and a button held when the
// controller vanishes are released on the virtual devices before they are destroyed.
TEST_F(TargetTest, RealInjectorLetsGoOfHeldInputBeforeDestroyingTheDevices) {
  auto sys = std::make_shared<input::FakeSys>();
  // The hello later reports 3840x2160, the first of the listed modes for this connected output.
  sys->AddFile("/sys/class/drm/card0-DP-1/status", "connected\n");
  sys->AddFile("/sys/class/drm/card0-DP-1/modes", "3840x2160\n1920x1080\n");
  TargetSettings s;
  s.newInjectBackend = [sys]() -> Result<std::unique_ptr<input::InjectBackend>> {
    return std::unique_ptr<input::InjectBackend>(
        new input::linuxInject(*sys, input::InjectTiming{0ms}));
  };
  Serve(s);
  Hello hello;
  Controller c = Connect(c1, &hello);
  ASSERT_TRUE(c.conn);
  EXPECT_EQ(hello, (Hello{3840, 2160, true, true}));

  ASSERT_FALSE(c.send("kvm_enter"));
  ASSERT_FALSE(c.input(absMove(65535, 0, 1)));
  ASSERT_FALSE(c.input(input::KeyEvent(4, true)));                    // KEY_A
  ASSERT_FALSE(c.input(input::ButtonEvent(input::BtnLeft, true)));    // BTN_LEFT
  ASSERT_TRUE(c.sync());
  c.conn->Close();
  // The uinput files close once the session has torn down its devices.
  ASSERT_TRUE(fv::testing::WaitFor([&] { return !sys->IsOpen("/dev/uinput"); }));

  auto fds = sys->OpenedFds("/dev/uinput");
  // Two uinput descriptors are opened: the pointer first, then the keyboard.
  ASSERT_EQ(fds.size(), 2u);
  int ptr = fds[0], kbd = fds[1];
  using R = input::FakeSys::Record;
  const R syn{EV_SYN, SYN_REPORT, 0};
  // Every event is followed by a SYN_REPORT; the KEY_A release is written by the teardown, not
  // sent by the controller.
  EXPECT_EQ(sys->Events(kbd), (std::vector<R>{{EV_KEY, KEY_A, 1}, syn, {EV_KEY, KEY_A, 0}, syn}));
  // The absolute move writes X and Y under a single report, with 65535 and 0 passed through
  // unchanged.
  EXPECT_EQ(sys->Events(ptr), (std::vector<R>{{EV_ABS, ABS_X, 65535}, {EV_ABS, ABS_Y, 0}, syn,
                                             {EV_KEY, BTN_LEFT, 1}, syn,
                                             {EV_KEY, BTN_LEFT, 0}, syn}));
  // Each descriptor must have received UI_DEV_DESTROY.
  for (int fd : {ptr, kbd}) {
    auto calls = sys->IoctlsOn("/dev/uinput");
    bool destroyed = false;
    for (const auto& call : calls) destroyed |= call.fd == fd && call.request == UI_DEV_DESTROY;
    EXPECT_TRUE(destroyed) << fd;
  }
  EXPECT_FALSE(isControlled(st));
}

}  // namespace
}  // namespace fv::kvm
