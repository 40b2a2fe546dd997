// The built-in mDNS responder and browser against python3-zeroconf and against each other, in two
// network namespaces joined by a veth pair with link-local addresses. Nothing leaves the pair.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/util.h"
#include "discovery/discovery.h"
#include "discovery/dnsmsg.h"
#include "i18n/i18n.h"
#include "testsupport.h"

namespace fv::discovery {
namespace {

using namespace std::chrono_literals;
using fv::testing::RunCommand;
using fv::testing::WaitFor;

constexpr char kNsPrefix[] = "fvdisc-";

bool HaveIp() { return RunCommand("ip -V >/dev/null 2>&1") == 0; }
bool HaveZeroconf() { return RunCommand("/usr/bin/python3 -c 'import zeroconf' 2>/dev/null") == 0; }

// Runs fn on a thread that has entered network namespace `ns`; sockets it opens stay there.
void InNetns(const std::string& ns, const std::function<void()>& fn) {
  // setns changes only the calling thread's namespace, so a fresh thread keeps the test's own
  // threads where they were. The thread captures by reference and is joined before returning, so
  // ns and fn outlive it. A failed ASSERT ends only this lambda, and fn is then not run.
  std::thread t([&] {
    // `ip netns add` makes each named namespace available as a file under /var/run/netns.
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open netns " << ns;
    int rc = setns(fd, CLONE_NEWNET);
    // The descriptor is needed only for the setns call; the thread stays in the namespace after it
    // is closed.
    close(fd);
    ASSERT_EQ(rc, 0) << "setns " << ns;
    fn();
  });
  t.join();
}

// A child process with a pipe on standard input and standard output; killed with its group on
// destruction unless it has ended by itself after standard input was closed.
class Child {
 public:
  // If either pipe cannot be made, pid_ stays -1 and the descriptors stay -1, so ReadLine returns
  // nullopt at once and the destructor waits for nothing.
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Putting the child in its own process group lets the destructor's kill(-pid_) reach the
      // child and anything it starts in that group.
      setpgid(0, 0);
      // dup2 does not copy FD_CLOEXEC, so standard input and output survive exec while the
      // original pipe descriptors close.
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // _exit instead of exit keeps the forked copy of the test process from running atexit
      // handlers when exec fails.
      _exit(127);
    }
    // The parent closes the child's ends. Without closing out[1], reading would never reach end of
    // output after the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    // Closing standard input first lets a child that reads it notice the end and exit on its own
    // within the 5-second wait.
    CloseStdin();
    if (pid_ > 0) {
      bool ended = WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5s);
      if (!ended) {
        // A negative pid sends the signal to the whole process group.
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
  }
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // The next line of output, or nullopt at the deadline or end of output.
  std::optional<std::string> ReadLine(Clock::time_point deadline) {
    // buf_ holds bytes read beyond the last returned line. A line is returned without its '\n',
    // and a final line with no newline is never returned.
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd pf{out_, POLLIN, 0};
      // On a timeout or an interrupted poll, the loop recomputes the time left, and the deadline
      // check ends it.
      if (poll(&pf, 1, int(left.count())) <= 0) continue;
      char b[4096];
      ssize_t n = read(out_, b, sizeof b);
      // A read of 0 is end of output, when the child has closed its standard output.
      if (n <= 0) return std::nullopt;
      buf_.append(b, size_t(n));
    }
  }
  // Reads JSON lines until one has "event" == `event`.
  std::optional<nlohmann::json> WaitEvent(const std::string& event, std::chrono::seconds timeout) {
    auto deadline = Clock::now() + timeout;
    // One deadline covers the whole wait, across all lines read.
    while (auto line = ReadLine(deadline)) {
      // Parsing without exceptions turns a non-JSON line into a discarded value, which is then
      // skipped.
      auto j = nlohmann::json::parse(*line, nullptr, false);
      if (!j.is_discarded() && j.value("event", "") == event) return j;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp leaves created_ false, so TearDown deletes nothing.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (!HaveIp()) GTEST_SKIP() << "needs the ip command (iproute2)";
    i18n::SetCurrent("en");
    RemoveStale();
    // The static counter makes names unique across tests in one process, and the pid makes them
    // unique across processes.
    static std::atomic<int> seq{0};
    int pid = int(getpid());
    std::string tag = std::to_string(pid) + "-" + std::to_string(seq++);
    nsA_ = kNsPrefix + tag + "-a";
    nsB_ = kNsPrefix + tag + "-b";
    // The veth is created inside the test namespaces, so these names cannot clash with host
    // interfaces. pid % 100000 keeps each name to 8 characters, within the kernel's 15-character
    // limit.
    ifA_ = "fva" + std::to_string(pid % 100000);
    ifB_ = "fvb" + std::to_string(pid % 100000);
    subnet_ = 1 + pid % 250;
    // Set before the first command, so TearDown removes the namespaces even if a later setup
    // command fails.
    created_ = true;
    for (const auto& ns : {nsA_, nsB_}) {
      Sh("ip netns add " + ns);
      // This is set on "default" before the veth exists, so the new interfaces skip duplicate
      // address detection and their IPv6 link-local addresses are usable at once.
      Sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.default.accept_dad=0");
      Sh("ip -n " + ns + " link set lo up");
    }
    // One command creates the pair in nsA_ and moves the peer end into nsB_.
    Sh("ip -n " + nsA_ + " link add " + ifA_ + " type veth peer name " + ifB_ + " netns " + nsB_);
    for (auto [ns, ifc, host] : {std::tuple{nsA_, ifA_, 1}, std::tuple{nsB_, ifB_, 2}}) {
      Sh("ip -n " + ns + " addr add " + AddrOf(host) + "/16 dev " + ifc);
      Sh("ip -n " + ns + " link set " + ifc + " up");
      // The namespaces get no default route, so this route is what gives multicast sends an
      // outgoing interface.
      Sh("ip -n " + ns + " route add 224.0.0.0/4 dev " + ifc);
    }
  }
  void TearDown() override {
    if (!created_) return;
    // Errors are ignored. Deleting a namespace destroys the veth end inside it, which also removes
    // its peer.
    RunCommand("ip netns del " + nsA_ + " 2>/dev/null");
    RunCommand("ip netns del " + nsB_ + " 2>/dev/null");
  }

  // Namespaces left behind by a test process that was killed.
  static void RemoveStale() {
    std::string out;
    RunCommand("ip netns list", &out);
    for (const auto& line : Split(out, "\n")) {
      // Keeps only the first word, since `ip netns list` may append an id after the name.
      std::string name = line.substr(0, line.find(' '));
      if (name.rfind(kNsPrefix, 0) != 0) continue;
      // sizeof(kNsPrefix) - 1 skips the prefix without its terminating NUL, and atoi stops at the
      // '-' after the pid. Only namespaces whose pid no longer exists (ESRCH) are deleted, so
      // those of a concurrent live run are kept.
      int pid = atoi(name.c_str() + sizeof(kNsPrefix) - 1);
      if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
        RunCommand("ip netns del " + name + " 2>/dev/null");
    }
  }

  void Sh(const std::string& cmd) {
    std::string out;
    // Standard error goes into out, so a failing command's message appears in the assertion.
    int rc = RunCommand(cmd + " 2>&1", &out);
    ASSERT_EQ(rc, 0) << cmd << ": " << out;
  }
  // Host 1 is nsA_'s end, host 2 is nsB_'s end, and host 3 is the address one test adds later on
  // nsA_.
  std::string AddrOf(int host) const {
    return "169.254." + std::to_string(subnet_) + "." + std::to_string(host);
  }
  // Each test appends a subcommand and its arguments; the helper answers with JSON lines that
  // WaitEvent reads.
  std::vector<std::string> ZeroconfCmd(const std::string& ns) const {
    return {"ip", "netns", "exec", ns, "/usr/bin/python3",
            std::string(FV_DISCOVERY_TEST_DIR) + "/zc_peer.py"};
  }

  std::string nsA_, nsB_, ifA_, ifB_;
  int subnet_ = 1;
  bool created_ = false;
};

// Collects peers reported by Browse, newest last.
struct PeerLog {
  // Guards peers, since Browse calls Add on the browser thread while the test thread polls Any.
  std::mutex mu;
  std::vector<Peer> peers;
  void Add(const Peer& p) {
    std::lock_guard lk(mu);
    peers.push_back(p);
  }
  bool Any(const std::function<bool(const Peer&)>& pred) {
    std::lock_guard lk(mu);
    for (const auto& p : peers)
      if (pred(p)) return true;
    return false;
  }
};

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST_F(NetnsTest, ZeroconfResolvesOurServiceAndSeesItsGoodbye) {
  if (!HaveZeroconf()) GTEST_SKIP() << "needs python3-zeroconf under /usr/bin/python3";
  const std::string id = "0123456789abcdef";
  std::unique_ptr<ServiceHandle> handle;
  InNetns(nsA_, [&] {
    // Registered from a thread inside nsA_ so its sockets live there. The handle outlives that
    // thread and keeps the service running.
    auto r = Register({id, "Büro Desk", 48512});
    ASSERT_TRUE(r.ok()) << r.error().message();
    handle = std::move(*r);
  });
  ASSERT_TRUE(handle);

  auto cmd = ZeroconfCmd(nsB_);
  cmd.insert(cmd.end(), {"browse", "_ferrovane._tcp.local."});
  Child zc(cmd);
  auto added = zc.WaitEvent("added", 60s);
  ASSERT_TRUE(added) << "zeroconf did not resolve the service";
  // The instance name is the id as a label in front of the service type, and the host name is
  // "ferrovane-" followed by the id.
  EXPECT_EQ((*added)["name"], id + "._ferrovane._tcp.local.");
  EXPECT_EQ((*added)["server"], "ferrovane-" + id + ".local.");
  EXPECT_EQ((*added)["port"], 48512);
  EXPECT_EQ((*added)["txt"],
            nlohmann::json({"v=1", "id=" + id, "name=Büro Desk", "plat=linux"}));
  // Our IPv6 link-local address may come along; the IPv4 one must be exactly ours.
  std::vector<std::string> v4;
  // Any address containing ':' is IPv6 and is left out of the comparison.
  for (const auto& a : (*added)["addresses"])
    if (a.get<std::string>().find(':') == std::string::npos) v4.push_back(a);
  EXPECT_EQ(v4, std::vector<std::string>{AddrOf(1)});

  handle->Shutdown();
  // Only Shutdown, not the end of the test, should make zeroconf report the removal, here within
  // 30 seconds.
  auto removed = zc.WaitEvent("removed", 30s);
  ASSERT_TRUE(removed) << "zeroconf did not see the goodbye";
  EXPECT_EQ((*removed)["name"], id + "._ferrovane._tcp.local.");
}

TEST_F(NetnsTest, BrowseReportsAServicePublishedByZeroconf) {
  if (!HaveZeroconf()) GTEST_SKIP() << "needs python3-zeroconf under /usr/bin/python3";
  auto cmd = ZeroconfCmd(nsB_);
  cmd.insert(cmd.end(), {"publish", "_ferrovane._tcp.local.", "Mac Desk", "zc-mac.local.",
                         AddrOf(2), "48600", "v=1", "id=fedcba9876543210", "name=Mac Desk",
                         "plat=mac"});
  Child zc(cmd);
  // The browser starts only after the helper reports the service as published.
  ASSERT_TRUE(zc.WaitEvent("published", 60s)) << "zeroconf did not publish";

  PeerLog seen;
  Logger logger([](std::string_view) {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  Settings st;
  st.browseRoundDur = 10s;
  // The init-capture copies ctx, because a structured binding cannot be captured directly before
  // C++20.
  std::thread browser([&, ctx = ctx] {
    InNetns(nsA_, [&] {
      Browse(ctx, "0123456789abcdef", [&](const Peer& p) { seen.Add(p); }, logger, st);
    });
  });
  const Peer want{"fedcba9876543210", "Mac Desk", "mac", {AddrOf(2) + ":48600"}};
  bool found = WaitFor([&] { return seen.Any([&](const Peer& p) { return p == want; }); }, 60s);
  // Cancelling makes Browse return, so the join can complete; the peer count is read only after
  // the join.
  cancel();
  browser.join();
  EXPECT_TRUE(found) << "no matching peer; reports: " << seen.peers.size();
}

TEST_F(NetnsTest, OwnBrowserFollowsOwnAdvertiserAcrossAnAddressChange) {
  const std::string id = "00112233aabbccdd";
  Logger quiet([](std::string_view) {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> checks{0};

  Settings adv;
  adv.addrCheckInterval = 200ms;
  std::thread advertiser([&, ctx = ctx] {
    InNetns(nsA_, [&] {
      // The service is produced by a callback, which checks counts on each call.
      Advertise(ctx, [&] {
        checks++;
        return Service{id, "Desk", 48512};
      }, quiet, adv);
    });
  });

  PeerLog seen;
  Settings br;
  br.browseRoundDur = 3s;
  std::thread browser([&, ctx = ctx] {
    InNetns(nsB_, [&] { Browse(ctx, "self", [&](const Peer& p) { seen.Add(p); }, quiet, br); });
  });

  // Requires a peer whose address list holds every given address; extra addresses, such as IPv6
  // ones, are allowed.
  auto has = [&](std::vector<std::string> addrs) {
    return seen.Any([&](const Peer& p) {
      if (p.DeviceID != id || p.Name != "Desk" || p.Platform != "linux") return false;
      for (const auto& a : addrs)
        if (!Contains(p.Addrs, a)) return false;
      return true;
    });
  };
  bool first = WaitFor([&] { return has({AddrOf(1) + ":48512"}); }, 60s);
  // The IPv6 link-local address comes with the interface it was heard on, so it can be dialed.
  bool zoned = seen.Any([&](const Peer& p) {
    for (const auto& a : p.Addrs)
      if (a.rfind("[fe80:", 0) == 0 && a.find("%" + ifB_ + "]:48512") != std::string::npos)
        return true;
    return false;
  });

  // A new address on the advertising side is published after two checks.
  Sh("ip -n " + nsA_ + " addr add " + AddrOf(3) + "/16 dev " + ifA_);
  bool second = WaitFor([&] { return has({AddrOf(1) + ":48512", AddrOf(3) + ":48512"}); }, 60s);
  // Both threads hold references to objects on this frame, so they are cancelled and joined before
  // the checks.
  cancel();
  advertiser.join();
  browser.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(zoned) << "no IPv6 link-local address with its interface";
  EXPECT_TRUE(second);
}

// Sends `q` to the mDNS group from namespace `ns` (from port 5353 when `fromMdnsPort`, else from
// an ephemeral port) until a reply arrives at that socket. The socket joins no group, so only
// unicast replies can reach it.
std::optional<dns::Message> AskOnce(const std::string& ns, const std::string& ifc,
                                    const dns::Message& q, bool fromMdnsPort) {
  std::optional<dns::Message> reply;
  InNetns(ns, [&] {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int one = 1;
    // Lets binding to 5353 succeed alongside another socket in the namespace that set the same
    // options.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Port 0 lets the kernel pick an ephemeral port.
    local.sin_port = htons(fromMdnsPort ? 5353 : 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreqn mr{};
    // An ip_mreqn with only an interface index selects the outgoing interface for multicast.
    mr.imr_ifindex = int(if_nametoindex(ifc.c_str()));
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    auto pkt = dns::Encode(q);
    ASSERT_TRUE(pkt.ok());
    auto deadline = Clock::now() + 20s;
    // Resends every second while nothing arrives, for up to 20 seconds.
    while (!reply && Clock::now() < deadline) {
      sendto(fd, pkt->data(), pkt->size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 1000) <= 0) continue;
      uint8_t buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = dns::Parse(buf, size_t(n));
      // Anything that does not parse or is not a response is skipped, and the loop waits for the
      // next packet.
      if (m.ok() && m->is_response()) reply = *m;
    }
    close(fd);
  });
  return reply;
}

// Returns the first record of that type, or nullptr. The pointer is valid only as long as rs.
const dns::Record* FindRecord(const std::vector<dns::Record>& rs, uint16_t type) {
  for (const auto& r : rs)
    if (r.type == type) return &r;
  return nullptr;
}

TEST_F(NetnsTest, ResponderAnswersUnicastQuestionsAndLegacyQueriers) {
  const std::string id = "0123456789abcdef";
  std::unique_ptr<ServiceHandle> handle;
  InNetns(nsA_, [&] {
    auto r = Register({id, "Desk", 48512});
    ASSERT_TRUE(r.ok()) << r.error().message();
    handle = std::move(*r);
  });
  const dns::Name svc = dns::ParseDotted("_ferrovane._tcp.local.");
  dns::Name inst = svc;
  // The instance name is the id label placed in front of the service labels.
  inst.insert(inst.begin(), id);
  const dns::Name host = dns::ParseDotted("ferrovane-" + id + ".local.");
  auto question = [](const dns::Name& n, uint16_t type, bool unicast) {
    dns::Question q;
    q.name = n;
    q.type = type;
    q.unicast = unicast;
    return q;
  };
  std::vector<uint8_t> ourV4(4);
  // Four bytes in network order, in the same form as the address data of an A record.
  inet_pton(AF_INET, AddrOf(1).c_str(), ourV4.data());

  {
    SCOPED_TRACE("one-shot querier on another port");
    dns::Message q;
    // Asked from an ephemeral port, so the test expects the reply to echo the query id and
    // question.
    q.id = 0x4242;
    q.questions = {question(svc, dns::kTypePTR, false)};
    auto r = AskOnce(nsB_, ifB_, q, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0x4242);
    EXPECT_EQ(r->questions, q.questions);
    const dns::Record* ptr = FindRecord(r->answers, dns::kTypePTR);
    ASSERT_TRUE(ptr);
    EXPECT_TRUE(dns::NameEqual(ptr->target, inst));
    EXPECT_LE(ptr->ttl, 10u);
    const dns::Record* a = FindRecord(r->additionals, dns::kTypeA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addr, ourV4);
    // In this reply the A record comes in the additionals with the cache-flush bit clear.
    EXPECT_FALSE(a->cache_flush);
  }
  {
    SCOPED_TRACE("unicast-response bit, with a known answer");
    // All three questions ask for a unicast response, and the query already lists the PTR record
    // as a known answer, so that record must not come back.
    dns::Message q;
    q.questions = {question(svc, dns::kTypePTR, true), question(inst, dns::kTypeSRV, true),
                   question(host, dns::kTypeA, true)};
    dns::Record known;
    known.name = svc;
    known.type = dns::kTypePTR;
    known.ttl = 4500;
    known.target = inst;
    q.answers = {known};
    // Sent from 5353 on a socket that joined no group, so any reply that arrives was sent unicast,
    // as the questions asked.
    auto r = AskOnce(nsB_, ifB_, q, true);
    ASSERT_TRUE(r);
    EXPECT_FALSE(FindRecord(r->answers, dns::kTypePTR)) << "known answer repeated";
    const dns::Record* srv = FindRecord(r->answers, dns::kTypeSRV);
    ASSERT_TRUE(srv);
    EXPECT_EQ(srv->port, 48512);
    EXPECT_EQ(srv->ttl, 120u);
    EXPECT_TRUE(dns::NameEqual(srv->target, host));
    const dns::Record* a = FindRecord(r->answers, dns::kTypeA);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->addr, ourV4);
    EXPECT_EQ(a->ttl, 120u);
    EXPECT_TRUE(a->cache_flush);
  }
  handle->Shutdown();
}

// A responder that answers each question with exactly the record asked for and nothing more,
// so a browser only learns SRV, TXT and the address by asking for them.
class StingyResponder {
 public:
  StingyResponder(const std::string& ns, const std::string& ifc, const std::string& addr) {
    // The outer lambda copies ns, ifc and addr, so the constructor's arguments may go away; the
    // inner lambda refers to those copies, which last until the thread ends.
    th_ = std::thread([=, this] { InNetns(ns, [&] { Run(ifc, addr); }); });
  }
  ~StingyResponder() {
    // Run checks stop_ after each poll of at most 100 ms, so the join returns soon after this.
    stop_ = true;
    th_.join();
  }
  std::vector<uint16_t> Asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }

 private:
  void Run(const std::string& ifc, const std::string& addr) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5353);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    ip_mreqn mr{};
    inet_pton(AF_INET, "224.0.0.251", &mr.imr_multiaddr);
    mr.imr_ifindex = int(if_nametoindex(ifc.c_str()));
    // Joins the group on ifc so multicast queries from the other namespace reach this socket.
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr), 0);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(5353);
    group.sin_addr = mr.imr_multiaddr;

    const dns::Name svc = dns::ParseDotted("_ferrovane._tcp.local.");
    dns::Name inst = svc;
    inst.insert(inst.begin(), "stingy one");
    const dns::Name host = dns::ParseDotted("stingy.local.");
    while (!stop_) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 100) <= 0) continue;
      uint8_t buf[9000];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Clamping a failed recv to 0 keeps a negative count from turning into a huge size; the
      // empty parse then fails and is skipped.
      auto q = dns::Parse(buf, size_t(std::max<ssize_t>(n, 0)));
      // Skipping responses also drops this responder's own replies, which multicast loopback
      // delivers back to it as a group member.
      if (!q.ok() || q->is_response()) continue;
      dns::Message r;
      r.flags = dns::Message::kFlagResponse | dns::Message::kFlagAuthoritative;
      for (const auto& qq : q->questions) {
        dns::Record rec;
        rec.name = qq.name;
        rec.type = qq.type;
        rec.ttl = 120;
        // Only these four name and type pairs are answered. Any other question is skipped and not
        // recorded.
        if (qq.type == dns::kTypePTR && dns::NameEqual(qq.name, svc)) {
          rec.target = inst;
        } else if (qq.type == dns::kTypeSRV && dns::NameEqual(qq.name, inst)) {
          rec.port = 48700;
          rec.target = host;
        } else if (qq.type == dns::kTypeTXT && dns::NameEqual(qq.name, inst)) {
          rec.txt = {"v=1", "id=5555555555555555", "name=Stingy", "plat=linux"};
        } else if (qq.type == dns::kTypeA && dns::NameEqual(qq.name, host)) {
          rec.addr.resize(4);
          inet_pton(AF_INET, addr.c_str(), rec.addr.data());
        } else {
          continue;
        }
        {
          // asked_ is locked because Asked() reads it from the test thread.
          std::lock_guard lk(mu_);
          asked_.push_back(qq.type);
        }
        r.answers.push_back(rec);
      }
      // Queries that matched nothing get no reply at all.
      if (r.answers.empty()) continue;
      auto pkt = dns::Encode(r);
      // Replies always go to the group, whatever reply mode the question asked for.
      sendto(fd, pkt->data(), pkt->size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
    close(fd);
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint16_t> asked_;
  std::thread th_;
};

TEST_F(NetnsTest, BrowseAsksForWhatAnAnswerLeftOut) {
  StingyResponder stingy(nsB_, ifB_, AddrOf(2));
  PeerLog seen;
  Logger quiet([](std::string_view) {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread browser([&, ctx = ctx] {
    InNetns(nsA_, [&] { Browse(ctx, "self", [&](const Peer& p) { seen.Add(p); }, quiet); });
  });
  const Peer want{"5555555555555555", "Stingy", "linux", {AddrOf(2) + ":48700"}};
  bool found = WaitFor([&] { return seen.Any([&](const Peer& p) { return p == want; }); }, 60s);
  cancel();
  browser.join();
  EXPECT_TRUE(found);
  auto asked = stingy.Asked();
  // Each of the four types must have been asked for at least once, since this responder never
  // sends more than the record asked for.
  for (uint16_t t : {dns::kTypePTR, dns::kTypeSRV, dns::kTypeTXT, dns::kTypeA})
    EXPECT_NE(std::find(asked.begin(), asked.end(), t), asked.end()) << "never asked for type " << t;
}

TEST_F(NetnsTest, TwoInstancesOnOneHostSeeEachOther) {
  std::unique_ptr<ServiceHandle> handle;
  InNetns(nsA_, [&] {
    auto r = Register({"aaaaaaaaaaaaaaaa", "Same Host", 48512});
    ASSERT_TRUE(r.ok()) << r.error().message();
    handle = std::move(*r);
  });
  PeerLog seen;
  Logger quiet([](std::string_view) {});
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread browser([&, ctx = ctx] {
    // Browser and registered service share nsA_ and differ only in device id.
    InNetns(nsA_, [&] { Browse(ctx, "bbbbbbbbbbbbbbbb", [&](const Peer& p) { seen.Add(p); }, quiet); });
  });
  bool found = WaitFor([&] {
    return seen.Any([&](const Peer& p) {
      return p.DeviceID == "aaaaaaaaaaaaaaaa" && Contains(p.Addrs, AddrOf(1) + ":48512");
    });
  }, 60s);
  cancel();
  browser.join();
  handle->Shutdown();
  EXPECT_TRUE(found);
}

TEST_F(NetnsTest, LocalAddrsCountsUpMulticastInterfacesOnly) {
  // The "nodad" flag makes the address usable at once, without being tentative.
  Sh("ip -n " + nsA_ + " addr add 2001:db8::1/64 dev " + ifA_ + " nodad");
  // One interface up but without multicast, one with multicast but down.
  Sh("ip -n " + nsA_ + " link add fvx0 type veth peer name fvx1");
  Sh("ip -n " + nsA_ + " addr add 10.9.9.9/24 dev fvx0");
  Sh("ip -n " + nsA_ + " link set fvx0 multicast off up");
  Sh("ip -n " + nsA_ + " addr add 10.8.8.8/24 dev fvx1");
  std::vector<std::string> got;
  InNetns(nsA_, [&] { got = localAddrs(); });
  // The expected list holds ifA_'s IPv4 address, then its global IPv6 address. Loopback, ifA_'s
  // fe80 link-local address, and both 10.x addresses on fvx0 and fvx1 are left out.
  EXPECT_EQ(got, (std::vector<std::string>{AddrOf(1), "2001:db8::1"}));
}

}  // namespace
}  // namespace fv::discovery
