/*
 * Tests the peer-discovery layer against fakes. The pieces covered are parseEntry turning a browse
 * result into a Peer, AddrBook storing peers and signalling address changes, the backoff and
 * advertise-key helpers, and then Register, Advertise and Browse. FakeFacility records each
 * Register call and hands out FakeResolver objects whose errors are scripted by resolver number,
 * while FakeHandle counts shutdowns. Advertise and Browse run on their own thread under a
 * cancelable context: the test waits with WaitFor, cancels, joins, and only then checks recorded
 * state. LogCapture gathers log lines under a mutex because the logger is called from that worker
 * thread.
 */
#include "discovery/discovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/util.h"
#include "i18n/i18n.h"
#include "testsupport.h"

namespace fv::discovery {
namespace {

using namespace std::chrono_literals;
using fv::testing::WaitFor;

// ---------------------------------------------------------------------------------------------
// parseEntry

ServiceEntry Entry(std::vector<std::string> txt, int port, std::vector<std::string> v4,
                   std::vector<std::string> v6 = {}) {
  // The instance name is fixed; the tests vary only the TXT strings, the port and the addresses.
  ServiceEntry e;
  e.instance = "whatever";
  e.txt = std::move(txt);
  e.port = port;
  e.ipv4 = std::move(v4);
  e.ipv6 = std::move(v6);
  return e;
}

TEST(ParseEntry, ReadsTxtAndFormatsAddresses) {
  // "name=a=b" shows a value is split at the first '=' only, and "junk" (no '=') and the unknown
  // "extra" key are ignored. IPv6 addresses, including the zone-scoped one, are bracketed before
  // ":port" is appended.
  auto p = parseEntry(Entry({"v=1", "id=abc", "name=a=b", "plat=mac", "junk", "extra=1"}, 48512,
                            {"192.168.1.7"}, {"2001:db8::5", "fe80::1%eth0"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DeviceID, "abc");
  EXPECT_EQ(p->Name, "a=b");
  EXPECT_EQ(p->Platform, "mac");
  EXPECT_EQ(p->Addrs, (std::vector<std::string>{"192.168.1.7:48512", "[2001:db8::5]:48512",
                                                "[fe80::1%eth0]:48512"}));
}

TEST(ParseEntry, LaterDuplicateWins) {
  // Keys are applied in order, so the second id and the empty name replace the first ones. An
  // empty name is accepted, unlike an empty id.
  auto p = parseEntry(Entry({"id=old", "name=x", "id=new", "name="}, 1, {"10.0.0.1"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->DeviceID, "new");
  EXPECT_EQ(p->Name, "");
}

TEST(ParseEntry, RejectsEntriesWithoutIdPortOrAddress) {
  const std::pair<const char*, ServiceEntry> cases[] = {
      {"no id", Entry({"v=1", "name=x"}, 48512, {"10.0.0.1"})},
      {"empty id", Entry({"id=", "name=x"}, 48512, {"10.0.0.1"})},
      {"id without =", Entry({"id"}, 48512, {"10.0.0.1"})},
      {"port 0", Entry({"id=abc"}, 0, {"10.0.0.1"})},
      {"no address", Entry({"id=abc"}, 48512, {}, {})},
  };
  // Each case differs from a valid entry in one respect only; the label is streamed so a failure
  // names its case.
  for (const auto& [what, e] : cases) EXPECT_FALSE(parseEntry(e)) << what;
}

// ---------------------------------------------------------------------------------------------
// AddrBook

Peer MakePeer(const std::string& id, std::vector<std::string> addrs, std::string name = "n") {
  // Field order is DeviceID, Name, Platform, Addrs, matching how the tests read them back.
  return Peer{id, std::move(name), "linux", std::move(addrs)};
}

TEST(AddrBook, UpdateReportsAddressChangesAndStoresCopies) {
  AddrBook book;
  EXPECT_TRUE(book.Update(MakePeer("a", {"1.1.1.1:1", "2.2.2.2:1"})));
  // Same set in another order: unchanged, but the name is still replaced.
  EXPECT_FALSE(book.Update(MakePeer("a", {"2.2.2.2:1", "1.1.1.1:1"}, "renamed")));
  EXPECT_EQ(book.Get("a")->Name, "renamed");
  // The address comparison ignores order but not count. Here two addresses become one, so it is a
  // change.
  EXPECT_TRUE(book.Update(MakePeer("a", {"2.2.2.2:1"})));
  EXPECT_TRUE(book.Update(MakePeer("a", {"2.2.2.2:1", "2.2.2.2:1"})));  // same length matters
  EXPECT_FALSE(book.Get("missing"));

  auto got = book.Get("a");
  // Get hands back a copy: the stored peer keeps its two addresses after this push.
  got->Addrs.push_back("9.9.9.9:9");
  EXPECT_EQ(book.Get("a")->Addrs.size(), 2u);

  book.Update(MakePeer("b", {"3.3.3.3:1"}));
  auto peers = book.Peers();
  ASSERT_EQ(peers.size(), 2u);
  // Peers() promises no order, so sort by DeviceID before indexing.
  std::sort(peers.begin(), peers.end(),
            [](const Peer& x, const Peer& y) { return x.DeviceID < y.DeviceID; });
  EXPECT_EQ(peers[1], MakePeer("b", {"3.3.3.3:1"}));
}

TEST(AddrBook, WakeSignalsOncePerChangeWithoutBlocking) {
  AddrBook book;
  // Wake works before the peer exists. The signal holds at most one pending wake, so two changes
  // give one successful try_recv.
  WakeSignal w = book.Wake("a");
  EXPECT_TRUE(book.Update(MakePeer("a", {"1.1.1.1:1"})));
  EXPECT_TRUE(book.Update(MakePeer("a", {"1.1.1.1:1", "1.1.1.2:1"})));  // signal already pending
  EXPECT_TRUE(w.try_recv());
  EXPECT_FALSE(w.try_recv());

  // The same set in another order is no change and sends no signal.
  EXPECT_FALSE(book.Update(MakePeer("a", {"1.1.1.2:1", "1.1.1.1:1"})));
  EXPECT_FALSE(w.try_recv());

  // The signal is kept: a later Wake returns the same queue.
  book.Update(MakePeer("a", {"5.5.5.5:1"}));
  // A change made with no receiver waiting stays pending on the kept signal.
  EXPECT_TRUE(book.Wake("a").try_recv());
}

TEST(AddrBook, WaiterOnAnotherThreadIsWoken) {
  AddrBook book;
  auto w = book.Wake("a");
  std::atomic<bool> woke{false};
  // recv_for returns a value when woken and none on timeout. The 30s limit stops a missed wake
  // from hanging the test forever.
  std::thread t([&] { woke = w.recv_for(Context::Background(), 30s).has_value(); });
  book.Update(MakePeer("a", {"1.1.1.1:1"}));
  t.join();
  EXPECT_TRUE(woke);
}

// ---------------------------------------------------------------------------------------------
// Small pieces

TEST(Discovery, RetryBackoffDoublesUpTo60Seconds) {
  // Attempt n waits 2^n seconds, capped at 60: n=5 gives 32, and n=6 would give 64, so it is cut
  // to 60.
  const int want[] = {2, 4, 8, 16, 32, 60, 60, 60};
  for (int n = 1; n <= 8; n++)
    EXPECT_EQ(retryBackoff(n), std::chrono::seconds(want[n - 1])) << n;
  // A very large attempt count still yields the cap.
  EXPECT_EQ(retryBackoff(1000), 60s);
  // Duration formats 60 seconds as "1m0s".
  EXPECT_EQ(Sprintf("%v", Duration(retryBackoff(6))), "1m0s");
}

TEST(Discovery, AdvertiseKey) {
  // The key is id|name|port|addresses, with the addresses comma-joined in the order given. An
  // empty list leaves a trailing bar.
  EXPECT_EQ(advertiseKey({"id1", "Desk", 48512}, {"10.0.0.1", "2001:db8::1"}),
            "id1|Desk|48512|10.0.0.1,2001:db8::1");
  EXPECT_EQ(advertiseKey({"id1", "Desk", 48512}, {}), "id1|Desk|48512|");
}

// ---------------------------------------------------------------------------------------------
// A facility that records what it is asked and plays back scripted results.

class FakeHandle : public ServiceHandle {
 public:
  // The shutdowns counter is shared by every handle of one facility or fixture.
  explicit FakeHandle(std::atomic<int>* shutdowns) : shutdowns_(shutdowns) {}
  void Shutdown() override {
    // exchange lets only a handle's first Shutdown count, so the counter equals the number of
    // distinct handles shut down.
    if (!down_.exchange(true)) (*shutdowns_)++;
  }

 private:
  std::atomic<int>* shutdowns_;
  std::atomic<bool> down_{false};
};

// Browse records "service domain" under the shared mutex, then either returns the scripted error
// without starting anything, or starts a thread that sends each entry, blocks until ctx ends, and
// closes the channel.
class FakeResolver : public Resolver {
 public:
  FakeResolver(std::vector<ServiceEntry> entries, Error browseErr, std::vector<std::string>* asked,
               std::mutex* mu)
      : entries_(std::move(entries)), err_(std::move(browseErr)), asked_(asked), mu_(mu) {}
  ~FakeResolver() override {
    // The worker uses entries_ through this, so it must finish before the resolver is destroyed.
    if (th_.joinable()) th_.join();
  }
  Error Browse(const Context& ctx, const std::string& service, const std::string& domain,
               Chan<ServiceEntry> out) override {
    {
      std::lock_guard lk(*mu_);
      asked_->push_back(service + " " + domain);
    }
    if (err_) return err_;
    th_ = std::thread([this, ctx, out]() mutable {
      for (auto& e : entries_) out.send(e, ctx);
      // Keeping the channel open until cancellation imitates a browse that lasts until its round
      // is ended.
      ctx.wait();
      out.close();
    });
    return {};
  }

 private:
  std::vector<ServiceEntry> entries_;
  Error err_;
  std::vector<std::string>* asked_;
  std::mutex* mu_;
  std::thread th_;
};

class FakeFacility : public Facility {
 public:
  // The arguments of one Register call.
  struct Call {
    std::string instance, service, domain;
    int port;
    std::vector<std::string> txt;
  };
  // Register
  std::vector<Call> calls;
  Error registerErr;
  std::atomic<int> shutdowns{0};
  // NewResolver: the n-th call (from 1) gets script(n).
  struct Outcome {
    Error resolverErr;
    Error browseErr;
  };
  // By default every resolver is created and browses without error.
  std::function<Outcome(int)> script = [](int) { return Outcome{}; };
  std::vector<ServiceEntry> entries;
  // Atomic because the test thread polls it while Browse runs on another thread.
  std::atomic<int> resolvers{0};
  // Guarded by mu; each FakeResolver appends to it.
  std::vector<std::string> browsed;
  std::mutex mu;

  Result<std::unique_ptr<ServiceHandle>> Register(const std::string& instance,
                                                  const std::string& service,
                                                  const std::string& domain, int port,
                                                  const std::vector<std::string>& txt) override {
    // Recorded before the error check, so failed attempts are counted too.
    calls.push_back({instance, service, domain, port, txt});
    if (registerErr) return registerErr;
    return std::unique_ptr<ServiceHandle>(new FakeHandle(&shutdowns));
  }
  Result<std::unique_ptr<Resolver>> NewResolver() override {
    // Pre-increment makes the first call get script(1).
    auto o = script(++resolvers);
    if (o.resolverErr) return o.resolverErr;
    return std::unique_ptr<Resolver>(new FakeResolver(entries, o.browseErr, &browsed, &mu));
  }
};

struct LogCapture {
  std::mutex mu;
  std::vector<std::string> lines;
  // Called from the worker thread, hence the lock.
  Logger logger{[this](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  }};
  // Returns a copy taken under the lock, so callers never read lines while the worker appends.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// Log lines begin with text the tests do not match, so only the tail is compared.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(Register, PublishesTheServiceRecord) {
  FakeFacility f;
  // Service is {id, name, port}; the record uses the fixed service type and domain, and the TXT
  // strings come in the order checked below.
  auto h = Register({"0123456789abcdef", "Desk", 48512}, f);
  ASSERT_TRUE(h.ok());
  ASSERT_EQ(f.calls.size(), 1u);
  EXPECT_EQ(f.calls[0].instance, "0123456789abcdef");
  EXPECT_EQ(f.calls[0].service, "_ferrovane._tcp");
  EXPECT_EQ(f.calls[0].domain, "local.");
  EXPECT_EQ(f.calls[0].port, 48512);
  EXPECT_EQ(f.calls[0].txt, (std::vector<std::string>{"v=1", "id=0123456789abcdef", "name=Desk",
                                                       "plat=linux"}));
}

TEST(Register, CutsAnOverlongNameAtACharacterBoundary) {
  FakeFacility f;
  std::string name;
  // Each "é" is two UTF-8 bytes.
  for (int i = 0; i < 200; i++) name += "é";  // 400 bytes
  ASSERT_TRUE(Register({"id", name, 1}, f).ok());
  const std::string& t = f.calls[0].txt[2];
  // The name string must fit one 255-byte TXT string. Because characters are two bytes, a cut on a
  // character boundary lands at 254 or 255 bytes, and ValidUTF8 proves no character was split.
  EXPECT_LE(t.size(), 255u);
  EXPECT_GE(t.size(), 254u);
  EXPECT_TRUE(ValidUTF8(t));
}

TEST(Register, WrapsTheFacilityError) {
  FakeFacility f;
  f.registerErr = Error::New("boom");
  auto h = Register({"id", "n", 1}, f);
  ASSERT_FALSE(h.ok());
  // This prefix stays the same under the English locale too, as the Advertise failure log below
  // shows. is() confirms the facility's error is still in the chain.
  EXPECT_EQ(h.error().message(), "mDNS 注册失败: boom");
  EXPECT_TRUE(h.error().is(f.registerErr));
}

// ---------------------------------------------------------------------------------------------
// Advertise

class AdvertiseTest : public ::testing::Test {
 protected:
  // Log expectations below are written in English.
  void SetUp() override { i18n::SetCurrent("en"); }

  // Runs Advertise until `done` holds, then ends it. svc and addrs see the number of the check
  // (from 1); each registration records the check it was made on.
  void Run(std::function<Service(int)> svc, std::function<std::vector<std::string>(int)> addrs,
           const std::function<bool()>& done) {
    Settings st;
    st.addrCheckInterval = 5ms;
    // Addresses are looked up by the current check number, so a script can change them from a
    // given check on.
    st.localAddrsFunc = [&, addrs] { return addrs(checks.load()); };
    st.registerFunc = [&](const Service& s) -> Result<std::unique_ptr<ServiceHandle>> {
      // Storing the shutdown count at registration time lets a test prove the old handle was shut
      // down before re-registering.
      registered.push_back({checks.load(), s, shutdownsBefore()});
      if (failRegister) return Error::New("boom");
      return std::unique_ptr<ServiceHandle>(new FakeHandle(&shutdowns));
    };
    st.backoff = [&](int n) {
      backoffArgs.push_back(n);
      return backoffWait;
    };
    // This routes failures through the real Register, so the logged error carries its wrapping
    // prefix.
    if (wrapFailures) {
      st.registerFunc = [&](const Service& s) -> Result<std::unique_ptr<ServiceHandle>> {
        registered.push_back({checks.load(), s, shutdownsBefore()});
        FakeFacility f;
        f.registerErr = Error::New("boom");
        auto r = Register(s, f);
        return r;
      };
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Init-capture of ctx, because a structured binding cannot be captured directly before C++20.
    std::thread t([&, ctx = ctx] {
      // Advertise calls the service function once per check; ++checks numbers the checks from 1.
      Advertise(
          ctx, [&] { return svc(++checks); }, log.logger, st);
    });
    bool ok = WaitFor(done, 30s);
    // Cancel ends Advertise, and the join comes before any assertion, so no thread touches the
    // fixture afterwards.
    cancel();
    t.join();
    ASSERT_TRUE(ok) << "checks: " << checks.load();
  }
  int shutdownsBefore() { return shutdowns.load(); }

  struct Registration {
    int check;
    Service svc;
    int shutdownsBefore;
  };
  std::atomic<int> checks{0};
  std::atomic<int> shutdowns{0};
  std::vector<Registration> registered;  // written on the Advertise thread, read after join
  std::vector<int> backoffArgs;
  std::chrono::milliseconds backoffWait{0};
  bool failRegister = false;
  bool wrapFailures = false;
  LogCapture log;
};

TEST_F(AdvertiseTest, ReRegistersOnTheSecondCheckThatSeesAChange) {
  struct Case {
    const char* what;
    std::function<Service(int)> svc;
    std::function<std::vector<std::string>(int)> addrs;
    std::vector<int> wantChecks;
    const char* wantLog;  // the re-registration line, or nullptr
  };
  const std::vector<std::string> one = {"10.0.0.1"}, two = {"10.0.0.1", "10.0.0.2"};
  // For "new address" the change appears on check 4 and stays, so re-registration happens on check
  // 5. In the last case the change shows only on check 4 and reverts on check 5, so nothing is
  // re-registered.
  const Case cases[] = {
      {"new address", [](int) { return Service{"id", "Desk", 48512}; },
       [&](int c) { return c >= 4 ? two : one; }, {1, 5},
       "Local network addresses changed, re-registering mDNS (10.0.0.1, 10.0.0.2)"},
      {"new name", [](int c) { return Service{"id", c >= 4 ? "Laptop" : "Desk", 48512}; },
       [&](int) { return one; }, {1, 5},
       "Local network addresses changed, re-registering mDNS (10.0.0.1)"},
      {"address seen on one check only", [](int) { return Service{"id", "Desk", 48512}; },
       [&](int c) { return c == 4 ? two : one; }, {1}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is reused across cases, so counters and records are reset each time.
    checks = 0;
    shutdowns = 0;
    registered.clear();
    log.lines.clear();
    // Nine checks are enough to reach check 5 and then watch several steady checks.
    Run(c.svc, c.addrs, [&] { return checks.load() >= 9; });

    std::vector<int> got;
    for (const auto& r : registered) got.push_back(r.check);
    EXPECT_EQ(got, c.wantChecks);
    if (registered.size() == 2) {
      EXPECT_EQ(registered[1].shutdownsBefore, 1) << "old registration not shut down first";
      // The second registration carries the final name, the one svc returns from check 4 onward.
      EXPECT_EQ(registered[1].svc.Name, c.svc(9).Name);
    }
    // Every registration is shut down once advertising ends.
    EXPECT_EQ(shutdowns.load(), int(registered.size()));
    auto lines = log.Lines();
    if (c.wantLog) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(EndsWith(lines[0], std::string("[ferrovane] ") + c.wantLog + "\n")) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(AdvertiseTest, FailuresAreRetriedAndLoggedOnFirstAndEveryTenth) {
  wrapFailures = true;
  Run([](int) { return Service{"id", "Desk", 48512}; },
      [](int) { return std::vector<std::string>{"10.0.0.1"}; },
      [&] { return checks.load() >= 26; });
  // WaitFor can see check 26 before its registration is recorded, hence 25.
  ASSERT_GE(registered.size(), 25u);
  std::vector<int> want(registered.size());
  for (size_t i = 0; i < want.size(); i++) want[i] = int(i) + 1;
  // Every check fails, so the attempt counter grows by one per failure and never resets.
  EXPECT_EQ(backoffArgs, want);

  auto lines = log.Lines();
  // Failures 1, 10 and 20 are logged, giving 3 lines for 25 to 29 attempts; reaching 30 adds a
  // fourth.
  ASSERT_EQ(lines.size(), registered.size() >= 30 ? 4u : 3u);
  // backoffWait is zero here, hence "0s".
  EXPECT_TRUE(EndsWith(lines[0],
                       "mDNS registration failed, retrying in 0s: mDNS 注册失败: boom\n"))
      << lines[0];
}

TEST_F(AdvertiseTest, WaitsForTheBackoffBeforeRetrying) {
  failRegister = true;
  // Checks keep arriving every 5ms, but none may register during the hour-long backoff.
  backoffWait = std::chrono::hours(1);
  Run([](int) { return Service{"id", "Desk", 48512}; },
      [](int) { return std::vector<std::string>{"10.0.0.1"}; },
      [&] { return checks.load() >= 10; });
  EXPECT_EQ(registered.size(), 1u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Browse

class BrowseTest : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetCurrent("en"); }
};

TEST_F(BrowseTest, ReportsOtherDevicesEveryRound) {
  auto f = std::make_shared<FakeFacility>();
  // Only p1 is valid and not ourselves: self is filtered by ID, and the other two fail parseEntry
  // (no id, port 0).
  f->entries = {
      Entry({"v=1", "id=self", "name=me"}, 48512, {"10.0.0.1"}),
      Entry({"v=1", "id=p1", "name=Other", "plat=mac"}, 48512, {"10.0.0.2"}),
      Entry({"v=1", "name=no id"}, 48512, {"10.0.0.3"}),
      Entry({"v=1", "id=p2"}, 0, {"10.0.0.4"}),
  };
  Settings st;
  st.facility = f;
  // Each round builds a new resolver, so three reports imply at least three resolvers.
  st.browseRoundDur = 30ms;
  std::mutex mu;
  std::vector<Peer> seen;
  LogCapture log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Error result;
  std::thread t([&, ctx = ctx] {
    result = Browse(
        ctx, "self",
        [&](const Peer& p) {
          std::lock_guard lk(mu);
          seen.push_back(p);
        },
        log.logger, st);
  });
  bool ok = WaitFor([&] {
    std::lock_guard lk(mu);
    return seen.size() >= 3;
  });
  cancel();
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_GE(f->resolvers.load(), 3);
  // Every report must equal p1, with its port appended to its address.
  for (const auto& p : seen) EXPECT_EQ(p, (Peer{"p1", "Other", "mac", {"10.0.0.2:48512"}}));
  EXPECT_EQ(f->browsed[0], "_ferrovane._tcp local.");
  // After cancellation Browse returns the canceled error.
  EXPECT_TRUE(result.is(ErrCanceled()));
  // Successful rounds log nothing.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(BrowseTest, FailuresAreRetriedAndLoggedOnFirstOfARunAndEveryTenth) {
  auto f = std::make_shared<FakeFacility>();
  // Resolvers 1-12 cannot be created, 13 browses normally, 14 fails to browse, then all is well.
  f->script = [](int n) {
    FakeFacility::Outcome o;
    if (n <= 12) o.resolverErr = Error::New("no sockets");
    if (n == 14) o.browseErr = Error::New("bind failed");
    return o;
  };
  Settings st;
  st.facility = f;
  st.browseRoundDur = 10ms;
  std::vector<int> backoffArgs;
  st.backoff = [&](int n) {
    backoffArgs.push_back(n);
    return 1ms;
  };
  LogCapture log;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([&, ctx = ctx] { Browse(ctx, "self", [](const Peer&) {}, log.logger, st); });
  // Reaching resolver 16 guarantees the browse failure on resolver 14 and a later success have
  // both happened.
  bool ok = WaitFor([&] { return f->resolvers.load() >= 16; });
  cancel();
  t.join();
  ASSERT_TRUE(ok);
  // Twelve creation failures give attempts 1 to 12. Resolver 13 succeeds and resets the count, so
  // the browse failure on 14 is attempt 1 again.
  EXPECT_EQ(backoffArgs, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1}));
  auto lines = log.Lines();
  // The lines are failure 1 (first of a run), failure 10 (the tenth) and the failure on resolver
  // 14 (first of a new run).
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(EndsWith(lines[0],
                       "mDNS browse failed, retrying in 1ms: 创建 mDNS resolver 失败: no sockets\n"))
      << lines[0];
  // The two failure kinds are wrapped with different prefixes.
  EXPECT_TRUE(EndsWith(lines[2], "mDNS browse failed, retrying in 1ms: mDNS 浏览失败: bind failed\n"))
      << lines[2];
}

}  // namespace
}  // namespace fv::discovery
