// `pair show` and `pair connect` against each other over loopback, each with its own
// configuration directory, identity and trust store.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "base/util.h"
#include "i18n/i18n.h"
#include "pairing/cmd.h"
#include "pairing/net.h"
#include "testsupport.h"

namespace fv::pairing {
namespace {

using std::chrono::milliseconds;

// An output stream that another thread may read while the command writes.
class SyncBuf : public std::streambuf {
 public:
  // The copy is taken under the lock, so the test thread gets a consistent snapshot while the
  // command thread keeps writing.
  std::string str() {
    std::lock_guard<std::mutex> l(mu_);
    return s_;
  }

 protected:
  // No put area is ever set, so the stream hands single characters here. Each one is appended
  // under the same lock as bulk writes.
  int overflow(int c) override {
    if (c == EOF) return 0;
    std::lock_guard<std::mutex> l(mu_);
    s_ += char(c);
    return c;
  }
  // A bulk write is appended in one locked step and reported as fully taken.
  std::streamsize xsputn(const char* p, std::streamsize n) override {
    std::lock_guard<std::mutex> l(mu_);
    s_.append(p, size_t(n));
    return n;
  }

 private:
  std::mutex mu_;
  std::string s_;
};

// One device: its directory, identity, trust store, configuration and captured output.
struct Machine {
  fv::testing::TempDir dir;
  identity::Identity id;
  std::unique_ptr<trust::Store> store;
  config::Config cfg;
  SyncBuf outbuf, errbuf;
  // The streams are declared after their buffers, so the buffers are built first and destroyed
  // last.
  std::ostream out{&outbuf};
  std::ostream err{&errbuf};
  std::istringstream in;
  std::mutex mu;
  std::vector<std::string> lines;
  // Each logged message is appended under `mu`, because the command may log from its own thread
  // while the test calls `logged()`.
  Logger log{[this](std::string_view l) {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  }};

  Machine(const std::string& name, int port) {
    auto loaded = identity::Load(dir.path());
    EXPECT_TRUE(loaded.ok()) << loaded.error().message();
    id = *loaded;
    auto s = trust::Store::Open(dir.path());
    EXPECT_TRUE(s.ok());
    store = std::move(*s);
    cfg.DeviceName = name;
    // One below the free port: the assertions then expect the pairing commands to listen on, and
    // dial, `port` itself.
    cfg.Port = port - 1;
  }
  // Both descriptions come from the loaded identity, so they match what the peer learns during
  // pairing.
  Self self() const { return Self{id.DeviceID, cfg.DeviceName, "linux", id.Fingerprint}; }
  Device device() const {
    Device d;
    d.DeviceID = id.DeviceID;
    d.Name = cfg.DeviceName;
    d.Platform = "linux";
    d.Fingerprint = id.Fingerprint;
    return d;
  }
  CmdIO io() { return CmdIO{&in, &out, &err, &log}; }
  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  // The single logged message, without the date and prefix.
  std::string fatal() {
    auto l = logged();
    // A failing command is expected to log exactly its one final error.
    EXPECT_EQ(l.size(), 1u);
    if (l.empty()) return "";
    auto at = l[0].find("[ferrovane] ");
    EXPECT_NE(at, std::string::npos);
    // 12 is the length of "[ferrovane] ", so the message begins right after the prefix; a trailing
    // newline is dropped.
    std::string msg = l[0].substr(at + 12);
    if (!msg.empty() && msg.back() == '\n') msg.pop_back();
    return msg;
  }
};

// Port 0 lets the system pick a free port. The listener is released when `ln` leaves scope,
// leaving the number for the machines to use.
int FreePort() {
  auto ln = Listener::Listen(0);
  EXPECT_TRUE(ln.ok());
  return (*ln)->port();
}

// Returns "" when no six-digit code line appears, which callers catch with a size check.
std::string PINFrom(const std::string& out) {
  std::smatch m;
  std::regex re("Pairing code \\(PIN\\): ([0-9]{6})\n");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// No log line may carry the PIN or anything shaped like a 32-byte secret.
void ExpectNoSecrets(const std::vector<std::string>& lines, const std::string& pin) {
  // 64 lowercase hex characters, or 43 base64 characters plus one '=', are how 32 bytes look in
  // hex and in padded base64.
  std::regex secret("[0-9a-f]{64}|[A-Za-z0-9+/]{43}=");
  for (const auto& l : lines) {
    if (!pin.empty()) {
      EXPECT_EQ(l.find(pin), std::string::npos) << l;
    }
    EXPECT_FALSE(std::regex_search(l, secret)) << l;
  }
}

class PairCommands : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetCurrent("en"); }

  // Runs pair show on `a` in the background; returns once it listens.
  void StartShow(Machine& a, CmdTiming timing = {}) {
    // This replaces any onListening the caller set; the flag is how StartShow knows the port is
    // open.
    timing.onListening = [this](int) { listening_ = true; };
    // `timing` is copied into the thread but `a` is captured by reference. The machine must
    // therefore live until JoinShow or TearDown joins.
    show_ = std::thread([&a, timing, this] {
      show_rc_ = pairShow(a.cfg, a.self(), *a.store, a.io(), timing);
    });
    // The wait also ends if show has already returned (show_rc_ starts at -1), so a show that
    // never listens does not stall the test.
    ASSERT_TRUE(fv::testing::WaitFor([&] { return listening_.load() || show_rc_ >= 0; }));
    // The show output is printed on failure, since it holds whatever the command said before
    // giving up.
    ASSERT_TRUE(listening_.load()) << a.outbuf.str();
  }
  int JoinShow() {
    show_.join();
    return show_rc_;
  }
  void TearDown() override {
    // Joins a show thread left running by a failed assertion, because destroying a joinable
    // std::thread terminates the process.
    if (show_.joinable()) show_.join();
  }

  std::thread show_;
  std::atomic<bool> listening_{false};
  std::atomic<int> show_rc_{-1};
};

TEST_F(PairCommands, ShowAndConnectPairAndShareTheRoster) {
  int port = FreePort();
  Machine a("alpha <desk>", port), b("beta", port);
  Device member;
  member.DeviceID = "c0ffee0123456789";
  member.Name = "laptop";
  member.Platform = "linux";
  // The fingerprint is the ID followed by 48 more lowercase hex characters, 64 in all. That is the
  // shape a shared roster entry needs to be accepted.
  member.Fingerprint = "c0ffee0123456789" + std::string(48, 'b');
  ASSERT_FALSE(a.store->Add(member));
  // This record carries b's own ID, so b must skip it when learning a's roster and a must
  // overwrite it. Hence "1 existing member(s)" below.
  Device old_b = b.device();  // an earlier pairing left b in a's roster
  old_b.Name = "beta (old)";
  ASSERT_FALSE(a.store->Add(old_b));

  StartShow(a);
  std::string pin = PINFrom(a.outbuf.str());
  ASSERT_EQ(pin.size(), 6u) << a.outbuf.str();
  // The leading spaces and trailing CR LF check that connect trims the typed PIN.
  b.in.str("  " + pin + " \r\n");
  EXPECT_EQ(pairConnect("127.0.0.1", b.cfg, *b.store, b.self(), b.io()), 0) << b.fatal();
  EXPECT_EQ(JoinShow(), 0) << a.fatal();

  std::string addr = "127.0.0.1:" + std::to_string(port);
  // The prompt ends without a newline, so the next message follows it on the same line.
  EXPECT_EQ(b.outbuf.str(), "Connecting to " + addr + " …\n" +
                                "Enter the PIN shown on the other device: "
                                "🔗 Joined the peer's network; auto-trusted 1 existing member(s).\n"
                                "✅ Successfully paired with alpha <desk> (" +
                                a.id.DeviceID + ").\n");
  std::string shown = a.outbuf.str();
  // rfind at position 0 serves as a starts-with check.
  EXPECT_EQ(shown.rfind("Pairing code (PIN): " + pin + "\nOn the other device run: ferrovane pair "
                        "connect <this IP> (port " + std::to_string(port) +
                            "), and enter the PIN above.\n",
                        0),
            0u)
      << shown;
  EXPECT_NE(shown.find("Waiting for the other device to connect (180s timeout)…\n"),
            std::string::npos);
  EXPECT_TRUE(HasSuffix(shown, "✅ Successfully paired with beta (" + b.id.DeviceID + ").\n"))
      << shown;

  // Both trust stores are on disk: b learned a and the member but not itself; a replaced its
  // old record of b.
  auto b_disk = trust::Store::Open(b.dir.path());
  ASSERT_TRUE(b_disk.ok());
  auto a_rec = (*b_disk)->Get(a.id.DeviceID);
  ASSERT_TRUE(a_rec.has_value());
  EXPECT_EQ(a_rec->Fingerprint, a.id.Fingerprint);
  EXPECT_GT(a_rec->PairedAt, 0);
  EXPECT_TRUE((*b_disk)->Get(member.DeviceID).has_value());
  EXPECT_FALSE((*b_disk)->Get(b.id.DeviceID).has_value());
  // b keeps a and the member only; its own record from a's roster is not stored.
  EXPECT_EQ((*b_disk)->List().size(), 2u);
  auto a_disk = trust::Store::Open(a.dir.path());
  ASSERT_TRUE(a_disk.ok());
  auto b_rec = (*a_disk)->Get(b.id.DeviceID);
  ASSERT_TRUE(b_rec.has_value());
  EXPECT_EQ(b_rec->Name, "beta");

  // Neither side logs anything on success.
  EXPECT_TRUE(a.logged().empty());
  EXPECT_TRUE(b.logged().empty());
}

TEST_F(PairCommands, WrongPINOverIPv6FailsOnBothSidesAndStoresNothing) {
  int port = FreePort();
  Machine a("alpha", port), b("beta", port);
  StartShow(a);
  std::string pin = PINFrom(a.outbuf.str());
  // Choosing between two fixed codes guarantees a PIN that differs from the shown one.
  std::string wrong = pin == "000000" ? "000001" : "000000";
  b.in.str(wrong + "\n");
  // "::1" dials over IPv6, and the address is printed with the host in brackets.
  EXPECT_EQ(pairConnect("::1", b.cfg, *b.store, b.self(), b.io()), 1);
  EXPECT_EQ(JoinShow(), 1);
  EXPECT_EQ(b.outbuf.str().rfind("Connecting to [::1]:" + std::to_string(port) + " …\n", 0), 0u);
  EXPECT_EQ(a.fatal(), "Pairing failed: incorrect PIN or untrusted peer");
  EXPECT_EQ(b.fatal(), "Pairing failed: incorrect PIN or untrusted peer");
  EXPECT_TRUE(a.store->List().empty());
  EXPECT_TRUE(b.store->List().empty());
  // Each side's logs are checked for the PIN it held; b's are checked for both PINs.
  ExpectNoSecrets(a.logged(), pin);
  ExpectNoSecrets(b.logged(), wrong);
  ExpectNoSecrets(b.logged(), pin);
}

TEST_F(PairCommands, ClosedInputAtThePromptEndsBothSides) {
  int port = FreePort();
  Machine a("alpha", port), b("beta", port);
  StartShow(a);
  // An empty input reads as closed at the prompt. Connect gives up after dialing, and a then sees
  // the connection drop.
  b.in.str("");
  EXPECT_EQ(pairConnect("127.0.0.1", b.cfg, *b.store, b.self(), b.io()), 1);
  EXPECT_EQ(b.fatal(), "No PIN entered");
  EXPECT_EQ(JoinShow(), 1);
  EXPECT_EQ(a.fatal().rfind("Pairing connection failed or was interrupted: ", 0), 0u);
  ExpectNoSecrets(a.logged(), PINFrom(a.outbuf.str()));
}

TEST_F(PairCommands, ShowTimeLimits) {
  // Nobody connects within the window.
  {
    int port = FreePort();
    Machine a("alpha", port);
    CmdTiming t;
    // 200 ms without a connection ends the accept wait, and the message must name the timeout.
    t.acceptWindow = milliseconds(200);
    EXPECT_EQ(pairShow(a.cfg, a.self(), *a.store, a.io(), t), 1);
    std::string msg = a.fatal();
    EXPECT_EQ(msg.rfind("Pairing timed out or errored: ", 0), 0u) << msg;
    EXPECT_NE(msg.find("timeout"), std::string::npos) << msg;
    ExpectNoSecrets(a.logged(), PINFrom(a.outbuf.str()));
  }
  // A peer connects but never finishes: the run deadline that started at the connection ends it.
  {
    int port = FreePort();
    Machine a("alpha", port);
    CmdTiming t;
    // runDeadline counts from the connection, so the silent peer below ends the run after 300 ms.
    // The message still quotes the standard 180-second expiry.
    t.runDeadline = milliseconds(300);
    StartShow(a, t);
    // `peer` stays open until the end of this scope, so show sees a live but silent connection.
    auto peer = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", port),
                        std::chrono::seconds(10));
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(JoinShow(), 1);
    EXPECT_EQ(a.fatal(),
              "The pairing code expired (not completed within 180 seconds); generate a new one");
  }
}

TEST_F(PairCommands, ListenAndDialFailures) {
  int port = FreePort();
  Machine a("alpha", port);
  // Holding the port makes show's listen fail, after it has already printed the PIN lines.
  auto taken = Listener::Listen(port);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(pairShow(a.cfg, a.self(), *a.store, a.io()), 1);
  EXPECT_NE(PINFrom(a.outbuf.str()), "") << "the PIN lines come before the listen";
  EXPECT_EQ(a.fatal().rfind("Failed to listen on pairing port: ", 0), 0u) << a.fatal();
  // Releasing the listener leaves nothing on the port, so the later dial fails.
  taken->reset();

  Machine b("beta", port);  // nothing listens on the port any more
  b.in.str("123456\n");
  EXPECT_EQ(pairConnect("127.0.0.1", b.cfg, *b.store, b.self(), b.io()), 1);
  EXPECT_EQ(b.fatal().rfind("Failed to connect to peer: dial tcp 127.0.0.1:" +
                                std::to_string(port) + ": ",
                            0),
            0u)
      << b.fatal();
  // The dial fails before the prompt, so the PIN is never asked for.
  EXPECT_EQ(b.outbuf.str().find("Enter the PIN"), std::string::npos);
}

TEST_F(PairCommands, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    bool loads;
    std::string err;
  } cases[] = {
      {{}, false, "Usage: ferrovane pair show | ferrovane pair connect <peer IP>\n"},
      {{"connect"}, true, "Usage: ferrovane pair connect <peer IP>\n"},
      {{"Show"}, true, "Unknown pair subcommand: Show\n"},
  };
  // A fresh machine is built for each case because `load` moves its trust store out.
  for (const auto& c : cases) {
    Machine m("m", FreePort());
    bool loaded = false;
    // The cases show that pairCmd asks for the environment once any subcommand word is present,
    // even an unknown one or an incomplete connect, but not for empty arguments.
    auto load = [&] {
      loaded = true;
      PairEnv env;
      env.cfg = m.cfg;
      env.id = m.id;
      env.trust = std::move(m.store);
      return env;
    };
    // Usage errors exit with 2, write only to the error stream and log nothing.
    EXPECT_EQ(pairCmd(c.args, load, m.io()), 2);
    EXPECT_EQ(loaded, c.loads);
    EXPECT_EQ(m.errbuf.str(), c.err);
    EXPECT_EQ(m.outbuf.str(), "");
    EXPECT_TRUE(m.logged().empty());
  }
}

TEST(PairNet, AddressesAndLocalIPv4s) {
  // IPv6 hosts get brackets so the colon before the port stays unambiguous.
  EXPECT_EQ(JoinHostPort("fe80::1", 48513), "[fe80::1]:48513");
  EXPECT_EQ(JoinHostPort("192.168.1.2", 48513), "192.168.1.2:48513");
  config::Config cfg;
  // A default configuration yields this pairing port.
  EXPECT_EQ(pairPort(cfg), 48513);

  // The same list as iproute2 reports, loopback left out, in the system's order.
  std::string out;
  // The expected list comes from iproute2's one-line IPv4 output; the test is skipped where that
  // command fails.
  if (fv::testing::RunCommand("ip -4 -o addr show 2>/dev/null", &out) != 0) {
    GTEST_SKIP() << "ip not available";
  }
  std::vector<std::string> want;
  std::regex re("inet ([0-9.]+)/");
  for (const auto& line : Split(out, "\n")) {
    std::smatch m;
    // Addresses starting with "127." are loopback and are left out, in the order the system
    // reports them.
    if (std::regex_search(line, m, re) && !HasPrefix(m[1].str(), "127.")) want.push_back(m[1]);
  }
  EXPECT_EQ(localIPv4s(), want);
}

}  // namespace
}  // namespace fv::pairing
