// Listen, Dial and mutual TLS between two in-process endpoints on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "helpers.h"
#include "i18n/i18n.h"
#include "testsupport.h"
#include "transport/client.h"
#include "transport/server.h"

namespace fv::transport {
namespace {

using namespace std::chrono_literals;
using testing::TestIdentity;
using testing::TrustOnly;

// Runs Listen on an ephemeral port in a background thread; cancels and joins on destruction.
class Server {
 public:
  Server(TlsConfigPtr tls, OnConn on, ListenOptions opts = {}) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    opts.on_listening = [this](int p) { port_ = p; };
    thread_ = std::thread([this, tls, on, opts] {
      result_ = Listen(ctx_, 0, tls, on, opts);
      done_ = true;
    });
    if (!fv::testing::WaitFor([&] { return port_ != 0 || done_; })) std::abort();
  }
  ~Server() { Stop(); }
  Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  Context ctx_ = Context::Background();
  CancelFunc cancel_;
  std::thread thread_;
  std::atomic<int> port_{0};
  std::atomic<bool> done_{false};
  Error result_;
};

// What the accepting side saw; shared with the connection threads, which may outlive a test.
struct Seen {
  std::atomic<int> conns{0};
  std::atomic<int> finished{0};
  std::mutex mu;
  std::string fp, remote;
};

// Accepts, then echoes every frame back from a separate writer thread (so reading and writing
// overlap on the one TLS connection) until the peer goes away.
OnConn EchoServer(std::shared_ptr<Seen> seen) {
  return [seen](std::shared_ptr<Conn> c) {
    {
      std::lock_guard lk(seen->mu);
      seen->fp = c->PeerFingerprint().value_or("");
      seen->remote = c->RemoteAddr();
    }
    seen->conns++;
    Chan<Message> out(4);
    std::thread writer([c, out]() mutable {
      while (auto m = out.recv(Context::Background()))
        if (c->Send(*m)) break;
    });
    while (true) {
      auto m = c->Receive();
      if (!m.ok() || !out.send(std::move(*m), Context::Background())) break;
    }
    out.close();
    writer.join();
    c->Close();
    seen->finished++;
  };
}

bool HaveIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(TransportTLS, TrustedPeersExchangeFramesFullDuplex) {
  auto a = TestIdentity::Make("a"), b = TestIdentity::Make("b");
  auto seen = std::make_shared<Seen>();
  Server srv(a.Config(TrustOnly(b.fp)), EchoServer(seen));

  std::vector<std::string> addrs = {srv.addr()};
  if (HaveIPv6Loopback()) addrs.push_back("[::1]:" + std::to_string(srv.port()));
  for (const auto& addr : addrs) {
    auto c = Dial(Context::Background(), addr, b.Config(TrustOnly(a.fp)));
    ASSERT_TRUE(c.ok()) << c.error().message();
    auto conn = *c;
    EXPECT_EQ(conn->PeerFingerprint(), a.fp);
    EXPECT_EQ(conn->RemoteAddr(), addr);

    // 12 MiB each way at once: a transport that could not read while writing would stall.
    constexpr int kFrames = 6;
    std::thread sender([&] {
      for (int i = 0; i < kFrames; i++) {
        Message m;
        m.Header.Type = MsgFileChunk;
        m.Header.FileIndex = i;
        m.Body.assign(2 * writeChunk + size_t(i), uint8_t(i));
        if (Error e = conn->Send(m)) ADD_FAILURE() << e.message();
      }
    });
    for (int i = 0; i < kFrames; i++) {
      auto m = conn->Receive();
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->Header.FileIndex, i);
      EXPECT_EQ(m->Body.size(), 2 * writeChunk + size_t(i));
      EXPECT_EQ(m->Body.back(), uint8_t(i));
    }
    sender.join();
    conn->Close();
  }
  ASSERT_TRUE(fv::testing::WaitFor([&] { return seen->finished == int(addrs.size()); }));
  std::lock_guard lk(seen->mu);
  EXPECT_EQ(seen->fp, b.fp);
  EXPECT_EQ(seen->remote.rfind(addrs.size() > 1 ? "[::1]:" : "127.0.0.1:", 0), 0u) << seen->remote;
}

TEST(TransportTLS, PlainTCPCarriesTheSameFrames) {
  auto seen = std::make_shared<Seen>();
  Server srv(nullptr, EchoServer(seen));
  auto c = Dial(Context::Background(), srv.addr(), nullptr);
  ASSERT_TRUE(c.ok()) << c.error().message();
  Message m;
  m.Header.Type = MsgPair;
  m.Body = {1, 2, 3};
  ASSERT_FALSE((*c)->Send(m));
  auto got = (*c)->Receive();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->Body, m.Body);
  EXPECT_FALSE((*c)->PeerFingerprint().has_value());
}

TEST(TransportTLS, ServerWithUntrustedKeyIsRefusedByDial) {
  auto a = TestIdentity::Make("a"), b = TestIdentity::Make("b"), other = TestIdentity::Make("o");
  auto seen = std::make_shared<Seen>();
  Server srv(a.Config(TrustOnly(b.fp)), EchoServer(seen));
  auto c = Dial(Context::Background(), srv.addr(), b.Config(TrustOnly(other.fp)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "tls: peer fingerprint " + a.fp.substr(0, 12) + "… is not trusted, refused");
  EXPECT_EQ(c.error().message(), i18n::Tf("tls.untrusted_fp", a.fp.substr(0, 12)));
  EXPECT_EQ(seen->conns, 0);
}

TEST(TransportTLS, ClientWithUntrustedKeyNeverReachesOnConn) {
  auto a = TestIdentity::Make("a"), b = TestIdentity::Make("b"), other = TestIdentity::Make("o");
  auto seen = std::make_shared<Seen>();
  Server srv(a.Config(TrustOnly(other.fp)), EchoServer(seen));
  auto c = Dial(Context::Background(), srv.addr(), b.Config(TrustOnly(a.fp)));
  // TLS 1.3 clients finish their side before the server has judged their certificate; the
  // refusal arrives as an alert on the first read.
  if (c.ok()) {
    (*c)->SetIdleTimeouts(20s, 0s);
    auto m = (*c)->Receive();
    ASSERT_FALSE(m.ok());
    EXPECT_FALSE(m.error().is_timeout()) << m.error().message();
  }
  EXPECT_EQ(seen->conns, 0);
}

// Writing into a connection the peer has dropped is an error for the caller, not a SIGPIPE
// that ends the process.
TEST(TransportTLS, SendAfterPeerHungUpFailsQuietly) {
  auto a = TestIdentity::Make("a"), b = TestIdentity::Make("b");
  auto closed = std::make_shared<std::atomic<bool>>(false);
  Server srv(a.Config(TrustOnly(b.fp)), [closed](std::shared_ptr<Conn> c) {
    c->Close();
    *closed = true;
  });
  // Whatever else in the process ignores SIGPIPE, the transport must not depend on it.
  struct sigaction dfl {}, old{};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  auto c = Dial(Context::Background(), srv.addr(), b.Config(TrustOnly(a.fp)));
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE(fv::testing::WaitFor([&] { return closed->load(); }));
  Message m;
  m.Header.Type = MsgFileChunk;
  m.Body.assign(256 * 1024, 7);
  Error err;
  for (int i = 0; i < 200 && !err; i++) err = (*c)->Send(m);
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(err) << "the peer is gone";
}

TEST(TransportListen, PortInUseFailsNamingPortAndCause) {
  auto seen = std::make_shared<Seen>();
  Server first(nullptr, EchoServer(seen));
  Error e = Listen(Context::Background(), first.port(), nullptr, EchoServer(seen));
  std::string p = std::to_string(first.port());
  EXPECT_EQ(e.message(), "Failed to listen on :" + p + ": listen tcp :" + p + ": bind: Address already in use");
  EXPECT_FALSE(e.cause().message().empty());
}

TEST(TransportListen, CancelStopsAcceptingAndReturnsTheContextError) {
  auto seen = std::make_shared<Seen>();
  Server srv(nullptr, EchoServer(seen));
  Error e = srv.Stop();
  EXPECT_TRUE(e.is(ErrCanceled())) << e.message();
  auto c = Dial(Context::Background(), srv.addr(), nullptr);
  EXPECT_FALSE(c.ok()) << "listener closed";
}

// A peer that connects and never speaks TLS is cut off by the handshake limit on both sides.
TEST(TransportHandshake, LimitsAndCancellation) {
  auto a = TestIdentity::Make("a"), b = TestIdentity::Make("b");
  // Our server against a mute client.
  {
    auto seen = std::make_shared<Seen>();
    ListenOptions lo;
    lo.handshake_timeout = 300ms;
    Server srv(a.Config(TrustOnly(b.fp)), EchoServer(seen), lo);
    auto mute = Dial(Context::Background(), srv.addr(), nullptr);
    ASSERT_TRUE(mute.ok());
    (*mute)->SetIdleTimeouts(20s, 0s);
    auto r = (*mute)->Receive();  // the server hangs up (after an alert or nothing at all)
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().is_timeout()) << r.error().message();
    EXPECT_EQ(seen->conns, 0);
  }
  // Our client against a mute server: a TCP listener that never answers.
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof sa;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  DialOptions quick;
  quick.handshake_timeout = 300ms;
  auto r = Dial(Context::Background(), addr, b.Config(TrustOnly(a.fp)), quick);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_timeout()) << r.error().message();

  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto t0 = Clock::now();
  r = Dial(ctx, addr, b.Config(TrustOnly(a.fp)));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded())) << r.error().message();
  EXPECT_LT(Clock::now() - t0, 5s);
  cancel();
  close(lfd);

  // Nobody listening at all.
  r = Dial(Context::Background(), addr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("refused"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace fv::transport
