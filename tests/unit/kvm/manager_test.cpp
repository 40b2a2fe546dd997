/*
 * Starts a Manager through StartDaemon and checks how it handles its role, option changes, capture
 * failures and its address rule. Fixture fills ManagerDeps and ManagerHooks so that every log line
 * goes into a shared Lines, and every screen placement and browse call is recorded under the
 * fixture's mutex. The capture backend returns whatever captureErr holds when the hook runs. Each
 * test runs the daemon on the fixture's cancellable context, which the destructor cancels.
 * connectAsController dials the target side as the peer identity and reads its first frame,
 * showing that the target keeps serving whatever the controller side does.
 */
#include "kvm/manager.h"

#include <gtest/gtest.h>

#include <mutex>

#include "../transport/helpers.h"
#include "i18n/i18n.h"
#include "testsupport.h"

namespace fv::kvm {
namespace {

using fv::testing::WaitFor;
using transport::testing::TestIdentity;

// Collects log lines.
struct Lines {
  std::mutex mu;
  std::vector<std::string> v;
  // Matches substrings, so a caller can check the leading part of a longer log line.
  bool has(const std::string& s) {
    std::lock_guard lk(mu);
    for (const auto& l : v)
      if (l.find(s) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not occurrences; a line that holds s twice adds one.
  int count(const std::string& s) {
    std::lock_guard lk(mu);
    int n = 0;
    for (const auto& l : v) n += l.find(s) != std::string::npos;
    return n;
  }
};

// Start returns the error given at construction and every other call does nothing; HealthOK is
// always true and TracksCursor always false.
class NullCapture final : public input::CaptureBackend {
 public:
  explicit NullCapture(Error startErr) : err_(std::move(startErr)) {}
  void AttachCursor() override {}
  input::Point CursorPos() override { return {}; }
  void DetachCursor() override {}
  bool HealthOK() override { return true; }
  void RepinCursor(double, double) override {}
  void SetConsuming(bool) override {}
  // The queue is ignored, so no captured input ever reaches the manager.
  Error Start(input::EventQueue) override { return err_; }
  Error Stop() override { return Error(); }
  bool TracksCursor() override { return false; }
  void WarpCursor(double, double) override {}

 private:
  Error err_;
};

// Accepts every call and reports a 1920x1080 screen.
class NullInject final : public input::InjectBackend {
 public:
  Error Inject(const input::InputEvent&) override { return Error(); }
  Error ReleaseAll() override { return Error(); }
  Size ScreenSize() override { return {1920, 1080, true}; }
  Error Start() override { return Error(); }
  Error Stop() override { return Error(); }
};

// Per-test daemon setup: its own identities, temporary trust store and free TCP port, plus hooks
// whose effects are recorded under mu.
struct Fixture {
  TestIdentity self = TestIdentity::Make("self");
  TestIdentity peer = TestIdentity::Make("peer");
  fv::testing::TempDir dir;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::mutex mu;
  std::vector<std::pair<std::string, ScreenPlacement>> placed;
  int browses = 0;
  Error captureErr;
  ManagerDeps deps;
  ManagerHooks hooks;
  Context ctx = Context::Background();
  CancelFunc cancel;

  // master chooses whether the daemon starts with the controller role; the tests below expect the
  // target side to run in both cases.
  explicit Fixture(bool master) {
    // The log text checked below is English, so the language is set before anything logs.
    i18n::SetCurrent("en");
    auto [c, cf] = WithCancel(Context::Background());
    ctx = c;
    cancel = cf;
    deps.SelfID = "aaaaaaaaaaaaaaaa";
    deps.Port = fv::testing::FreeTCPPort();
    // The trust predicate accepts every fingerprint, so the peer can connect without any prior
    // pairing.
    deps.TLS = self.Config([](const std::string&) { return true; });
    auto st = trust::Store::Open(dir.path());
    EXPECT_TRUE(st.ok());
    deps.Trust = std::shared_ptr<trust::Store>(std::move(*st));
    deps.Opts.Master = master;
    deps.Opts.SelfID = deps.SelfID;
    deps.OnPlace = [this](const std::string& id, const ScreenPlacement& p) {
      std::lock_guard lk(mu);
      placed.push_back({id, p});
    };
    // The logger captures the shared Lines, not the fixture, and appends under Lines' own mutex,
    // so lines logged from other threads are safe to read.
    deps.Logger = std::make_shared<Logger>([l = lines](std::string_view s) {
      std::lock_guard lk(l->mu);
      l->v.emplace_back(s);
    });
    // These bounds are the source of the 1920/1080 ratio in the placement check and the bounds
    // text in the ready line.
    hooks.displayBounds = [] { return input::Bounds{0, 0, 1920, 1080}; };
    // captureErr is read each time the hook runs, so a test must set it before StartDaemon.
    hooks.newCaptureBackend = [this]() -> Result<std::unique_ptr<input::CaptureBackend>> {
      return std::unique_ptr<input::CaptureBackend>(new NullCapture(captureErr));
    };
    // Counts browse calls under mu and reports success without dialing anything.
    hooks.browseAndDial = [this](const Context&, const ManagerDeps&, std::shared_ptr<Controller>) {
      std::lock_guard lk(mu);
      ++browses;
      return Error();
    };
    hooks.target.newInjectBackend = []() -> Result<std::unique_ptr<input::InjectBackend>> {
      return std::unique_ptr<input::InjectBackend>(new NullInject());
    };
  }
  // Cancelling the context stops the daemon's work when the fixture goes out of scope.
  ~Fixture() { cancel(); }

  // A controller connection to the manager's target side; returns it once the hello arrived.
  std::shared_ptr<transport::Conn> connectAsController() {
    std::shared_ptr<transport::Conn> conn;
    EXPECT_TRUE(WaitFor([&] {
      auto c = transport::Dial(Context::Background(), "127.0.0.1:" + std::to_string(deps.Port),
                               peer.Config([](const std::string&) { return true; }));
      if (!c) return false;
      conn = *c;
      return true;
    }));
    if (!conn) return nullptr;
    // The first frame read is the target's hello, which shows that a session is running, not only
    // that TLS completed.
    auto hello = conn->Receive();
    EXPECT_TRUE(hello.ok());
    return conn;
  }
};

// kvmAddr adds two to the port and keeps the host exactly, including a bracketed IPv6 zone: 48512
// becomes 48514, and 1 becomes 3. A missing, empty or non-numeric port, or an empty host, yields
// "".
TEST(Manager, KVMAddressOfASyncAddress) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"192.168.1.7:48512", "192.168.1.7:48514"},
      {"[fe80::1%eth0]:48512", "[fe80::1%eth0]:48514"},
      {"host.local:1", "host.local:3"},
      {"192.168.1.7", ""},
      {"192.168.1.7:", ""},
      {"192.168.1.7:http", ""},
      {":48512", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Manager::kvmAddr(c.in), c.want) << c.in;
}

TEST(Manager, MasterRunsAControllerAndOptionsApplyLiveOrRestart) {
  Fixture f(true);
  auto m = StartDaemon(f.ctx, f.deps, f.hooks);
  ASSERT_TRUE(m->controller());
  // The default side is right, and the bounds text comes from the displayBounds hook.
  EXPECT_TRUE(f.lines->has("KVM (helper) controller ready: auto-discovering paired peers… (local edge=right bounds 0,0→1920,1080)"));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(f.mu);
    return f.browses == 1;
  }));
  {
    // The own screen is published with height 1000 and the display's aspect ratio.
    std::lock_guard lk(f.mu);
    ASSERT_EQ(f.placed.size(), 1u);
    EXPECT_EQ(f.placed[0].first, f.deps.SelfID);
    // The width is 1000 * 1920 / 1080, about 1777.8.
    EXPECT_EQ(f.placed[0].second, (ScreenPlacement{0, 0, 1000.0 * 1920 / 1080, 1000}));
  }
  auto ctrl = m->controller();

  m->UpdateOptions(f.deps.Opts);  // identical: nothing happens
  EXPECT_EQ(f.lines->count("KVM options updated"), 0);

  // Side, delay and sensitivity change together; the log prints the delay in ms and the
  // sensitivity with two decimals, so 1.5 appears as 1.50.
  Options o = f.deps.Opts;
  o.Side = SideLeft;
  o.SwitchDelay = std::chrono::milliseconds(300);
  o.Sensitivity = 1.5;
  m->UpdateOptions(o);
  EXPECT_TRUE(f.lines->has("KVM options updated: side=left delay=300ms corner=0 swap=false sens=1.50"));
  EXPECT_EQ(m->controller(), ctrl);  // the same controller, updated in place
  EXPECT_EQ(ctrl->CurrentOptions().Side, SideLeft);

  // The master role moves elsewhere: the controller side stops, the target side stays.
  o.Master = false;
  // Turning master off removes the controller, but the target listener on the same port keeps
  // accepting.
  m->UpdateOptions(o);
  EXPECT_FALSE(m->controller());
  EXPECT_TRUE(f.lines->has("KVM: this machine is a client"));
  EXPECT_TRUE(f.connectAsController());
}

TEST(Manager, TargetSideServesAndDropPeerEndsItsSessions) {
  Fixture f(false);
  auto m = StartDaemon(f.ctx, f.deps, f.hooks);
  EXPECT_FALSE(m->controller());
  EXPECT_TRUE(f.lines->has("KVM: this machine is a client"));
  // The listening line is written asynchronously, so the test polls for it.
  EXPECT_TRUE(WaitFor([&] { return f.lines->has(Sprintf("KVM (helper) target listening on :%d", f.deps.Port)); }));
  auto conn = f.connectAsController();
  ASSERT_TRUE(conn);
  // The id is the first 16 characters of the peer's certificate fingerprint.
  m->DropPeer(f.peer.fp.substr(0, 16));
  // The target session ends: the connection is closed from the other side.
  auto r = conn->Receive();
  while (r.ok()) r = conn->Receive();
  EXPECT_FALSE(r.ok());
}

TEST(Manager, CaptureFailureIsReportedAndTheTargetKeepsWorking) {
  Fixture f(true);
  // This is set before StartDaemon because the capture hook reads it when it runs.
  f.captureErr = Error::New("cannot open /dev/input: permission denied");
  auto m = StartDaemon(f.ctx, f.deps, f.hooks);
  // The error is reported asynchronously, so the test waits for CaptureError to become non-empty.
  ASSERT_TRUE(WaitFor([&] { return !m->CaptureError().empty(); }));
  EXPECT_EQ(m->CaptureError(), "cannot open /dev/input: permission denied");
  // The log embeds the backend error after a fixed prefix; only its leading part is matched.
  EXPECT_TRUE(f.lines->has("KVM: cannot capture local keyboard/mouse: cannot open /dev/input"));
  EXPECT_TRUE(f.connectAsController());

  // Without display bounds the controller is disabled; being controlled still works.
  Fixture g(true);
  // Default-constructed bounds disable the local controller while the daemon still starts.
  g.hooks.displayBounds = [] { return input::Bounds{}; };
  auto m2 = StartDaemon(g.ctx, g.deps, g.hooks);
  EXPECT_FALSE(m2->controller());
  EXPECT_TRUE(g.lines->has("local controller disabled"));
  EXPECT_TRUE(g.connectAsController());
}

}  // namespace
}  // namespace fv::kvm
