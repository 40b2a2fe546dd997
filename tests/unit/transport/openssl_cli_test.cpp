// The TLS configuration against an independent peer: the openssl command-line client and
// server.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "helpers.h"
#include "testsupport.h"
#include "transport/client.h"
#include "transport/server.h"

namespace fv::transport {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ReadFile;
using testing::TestIdentity;
using testing::TrustOnly;

// The server sends this as a frame body. Finding it in the client's output proves that application
// data crossed the TLS session.
constexpr char kMarker[] = "greetings-from-the-accepting-side";

bool HaveOpenSSL() { return fv::testing::RunCommand("openssl version >/dev/null 2>&1") == 0; }

class TransportOpenSSLCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveOpenSSL()) GTEST_SKIP() << "openssl command not installed";
  }
  fv::testing::TempDir dir_;
};

// Runs a command to completion (at most 60 s) and returns its combined output.
std::string RunToEnd(const std::string& cmd, const std::string& out_path) {
  Child child(cmd, "/dev/null", out_path);
  EXPECT_TRUE(fv::testing::WaitFor([&] { return child.Exited(); }, 60s)) << cmd;
  return ReadFile(out_path);
}

TEST_F(TransportOpenSSLCli, OurServerAdmitsOnlyTrustedTLS13ClientsAndIssuesNoTickets) {
  auto server = TestIdentity::Make("server"), trusted = TestIdentity::Make("trusted"),
       stranger = TestIdentity::Make("stranger");
  auto [tcert, tkey] = trusted.WritePem(dir_.path(), "trusted");
  auto [scert, skey] = stranger.WritePem(dir_.path(), "stranger");

  // This is shared because the accept callback captures it by value and can run on another thread.
  // Each case compares the count before and after.
  auto accepted = std::make_shared<std::atomic<int>>(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> port{0};
  ListenOptions lo;
  lo.on_listening = [&](int p) { port = p; };
  // Listen blocks until ctx is cancelled, so it runs on its own thread. The port arrives through
  // on_listening.
  std::thread listener([&, ctx = ctx] {
    Listen(ctx, 0, server.Config(TrustOnly(trusted.fp)), [accepted](std::shared_ptr<Conn> c) {
      (*accepted)++;
      Message m;
      m.Header.Type = MsgHello;
      m.Body.assign(kMarker, kMarker + sizeof kMarker - 1);
      c->Send(m);
      c->Close();
    }, lo);
  });
  ASSERT_TRUE(fv::testing::WaitFor([&] { return port != 0; }));

  // Only the first case may reach the callback. The others use a certificate that is not trusted,
  // no certificate, or a forced TLS 1.2.
  struct Case {
    std::string name, args;
    bool admitted;
  } cases[] = {
      {"trusted", "-cert " + tcert + " -key " + tkey, true},
      {"untrusted certificate", "-cert " + scert + " -key " + skey, false},
      {"no certificate", "", false},
      {"TLS 1.2", "-tls1_2 -cert " + tcert + " -key " + tkey, false},
  };
  for (const auto& c : cases) {
    int before = *accepted;
    // exec replaces the shell, so killing the Child reaches openssl itself. -msg lists the
    // handshake message names checked below. -ign_eof keeps s_client reading after its /dev/null
    // input ends, until the server closes.
    std::string out = RunToEnd("exec openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                                   " -msg -ign_eof " + c.args,
                               dir_.file("client.out"));
    if (c.admitted) {
      EXPECT_NE(out.find(kMarker), std::string::npos) << c.name << "\n" << out;
      EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << c.name;
      EXPECT_NE(out.find("ServerHello"), std::string::npos) << "handshake messages are listed";
      // A NewSessionTicket message would mean the server offered session resumption.
      EXPECT_EQ(out.find("NewSessionTicket"), std::string::npos) << c.name << ": a ticket was sent";
      EXPECT_EQ(*accepted, before + 1);
    } else {
      EXPECT_EQ(out.find(kMarker), std::string::npos) << c.name << "\n" << out;
      // A refusal must appear as a TLS alert in the client's trace, not as a silent drop.
      EXPECT_NE(out.find("alert"), std::string::npos) << c.name << ": refused with an alert\n" << out;
      EXPECT_EQ(*accepted, before) << c.name;
    }
  }
  // Cancelling makes Listen return, so the join cannot hang.
  cancel();
  listener.join();
}

// Starts `openssl s_server` with `id`'s certificate, requiring a client certificate, for one
// connection; returns its port (0 on failure). Its standard input stays open (s_server stops
// at end of input) until the child is killed.
int StartServer(const TestIdentity& id, const fv::testing::TempDir& dir, std::unique_ptr<Child>& child,
                const std::string& out_path) {
  auto [cert, key] = id.WritePem(dir.path(), "srv");
  // The sleep keeps s_server's input open. -accept 0 picks a free port, -naccept 1 serves one
  // connection, -Verify 1 demands a client certificate, and -trace prints the decoded traffic that
  // the test searches.
  child = std::make_unique<Child>("sleep 300 | openssl s_server -accept 0 -naccept 1 -Verify 1 -trace -cert " +
                                      cert + " -key " + key,
                                  "/dev/null", out_path);
  int port = 0;
  fv::testing::WaitFor([&] {
    std::smatch m;
    std::string out = ReadFile(out_path);
    if (std::regex_search(out, m, std::regex(R"(ACCEPT \S*:(\d+))"))) port = std::stoi(m[1]);
    // Also stops once openssl has exited, for example on bad arguments. The function then returns
    // 0.
    return port != 0 || child->Exited();
  }, 30s);
  return port;
}

TEST_F(TransportOpenSSLCli, DialChecksTheServerFingerprintAndSendsServerName) {
  auto us = TestIdentity::Make("us"), srv = TestIdentity::Make("srv"), stranger = TestIdentity::Make("stranger");
  {
    std::unique_ptr<Child> child;
    std::string out_path = dir_.file("server.out");
    int port = StartServer(srv, dir_, child, out_path);
    ASSERT_NE(port, 0) << ReadFile(out_path);
    auto c = Dial(Context::Background(), "127.0.0.1:" + std::to_string(port), us.Config(TrustOnly(srv.fp)));
    ASSERT_TRUE(c.ok()) << c.error().message() << "\n" << ReadFile(out_path);
    EXPECT_EQ((*c)->PeerFingerprint(), srv.fp);
    Message m;
    m.Header.Type = MsgPing;
    m.Header.DeviceID = "dialer-was-here";
    ASSERT_FALSE((*c)->Send(m));
    (*c)->Close();
    // The device id travels in the frame header, so it shows up in s_server's trace of the
    // decrypted data.
    EXPECT_TRUE(fv::testing::WaitFor(
        [&] { return ReadFile(out_path).find("dialer-was-here") != std::string::npos; }, 30s))
        << ReadFile(out_path);
    std::string out = ReadFile(out_path);
    // The name comes from the server_name extension that Dial puts in its ClientHello.
    EXPECT_NE(out.find("ferrovane"), std::string::npos) << "server name in the ClientHello\n" << out;
  }
  {
    std::unique_ptr<Child> child;
    std::string out_path = dir_.file("server2.out");
    // This server presents the stranger's certificate while the client trusts only srv.fp, so Dial
    // must fail. Its message quotes the first 12 characters of the fingerprint it saw.
    int port = StartServer(stranger, dir_, child, out_path);
    ASSERT_NE(port, 0) << ReadFile(out_path);
    auto c = Dial(Context::Background(), "127.0.0.1:" + std::to_string(port), us.Config(TrustOnly(srv.fp)));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(),
              "tls: peer fingerprint " + stranger.fp.substr(0, 12) + "… is not trusted, refused");
  }
}

}  // namespace
}  // namespace fv::transport
