// Frame throughput over mutual TLS 1.3 on loopback, against raw TLS 1.3 throughput measured in
// the same run: the openssl command-line server and client, and this program's TLS stream
// without framing. Prints ratios; asserts nothing.
//
//   transport_bench [MiB per run (default 128)] [repetitions (default 3)]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <regex>
#include <thread>

#include "base/chan.h"
#include "helpers.h"
#include "testsupport.h"
#include "transport/client.h"
#include "transport/server.h"

using namespace fv;
using namespace fv::transport;
using namespace std::chrono_literals;
using fv::transport::testing::Child;
using fv::transport::testing::ReadFile;
using fv::transport::testing::TestIdentity;
using fv::transport::testing::TrustOnly;

namespace {

constexpr size_t MiB = 1 << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Peers {
  TestIdentity server = TestIdentity::Make("server"), client = TestIdentity::Make("client");
};

// Runs Listen in the background for one measurement.
class BgListener {
 public:
  BgListener(TlsConfigPtr tls, OnConn on) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    ListenOptions lo;
    lo.on_listening = [this](int p) { port_ = p; };
    th_ = std::thread([=] { Listen(ctx, 0, tls, on, lo); });
    fv::testing::WaitFor([&] { return port_ != 0; });
  }
  ~BgListener() {
    cancel_();
    th_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  CancelFunc cancel_;
  std::thread th_;
  std::atomic<int> port_{0};
};

// Sends `total` bytes as frames of `body` bytes; the receiver answers one small frame after the
// last. Returns bytes per second, or 0 on failure.
double Framed(const Peers& p, size_t body, size_t total) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  BgListener srv(p.server.Config(TrustOnly(p.client.fp)), [total, done](std::shared_ptr<Conn> c) {
    size_t got = 0;
    while (got < total) {
      auto m = c->Receive();
      if (!m.ok()) return;
      got += m->Body.size();
    }
    c->Send(Message{Header{MsgPong}, {}});
    fv::testing::WaitFor([&] { return done->load(); }, 60s);
  });
  auto c = Dial(Context::Background(), srv.addr(), p.client.Config(TrustOnly(p.server.fp)));
  if (!c.ok()) {
    std::fprintf(stderr, "dial: %s\n", c.error().message().c_str());
    return 0;
  }
  Message m;
  m.Header.Type = MsgFileChunk;
  m.Body.assign(body, 0x5a);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += body)
    if ((*c)->Send(m)) return 0;
  auto ack = (*c)->Receive();
  auto dt = Clock::now() - t0;
  *done = true;
  (*c)->Close();
  return ack.ok() ? double(total) / Seconds(dt) : 0;
}

// The same bytes through this program's TLS stream with no framing, in 1 MiB writes.
double RawStream(const Peers& p, size_t total) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  BgListener srv(p.server.Config(TrustOnly(p.client.fp)), [total, done](std::shared_ptr<Conn> c) {
    std::vector<uint8_t> buf(MiB);
    size_t got = 0;
    while (got < total) {
      auto r = c->raw().Read(buf.data(), buf.size(), kNoDeadline);
      if (!r.ok()) return;
      got += *r;
    }
    uint8_t one = 1;
    c->raw().Write(&one, 1, kNoDeadline);
    fv::testing::WaitFor([&] { return done->load(); }, 60s);
  });
  auto c = Dial(Context::Background(), srv.addr(), p.client.Config(TrustOnly(p.server.fp)));
  if (!c.ok()) return 0;
  std::vector<uint8_t> chunk(MiB, 0x5a);
  auto t0 = Clock::now();
  for (size_t sent = 0; sent < total; sent += MiB)
    if ((*c)->raw().Write(chunk.data(), chunk.size(), kNoDeadline)) return 0;
  uint8_t ack;
  auto r = (*c)->raw().Read(&ack, 1, kNoDeadline);
  auto dt = Clock::now() - t0;
  *done = true;
  (*c)->Close();
  return r.ok() ? double(total) / Seconds(dt) : 0;
}

// `openssl s_server` sends `total` bytes from its standard input to `openssl s_client`, which
// counts them; timed from starting the client to its exit (handshake included).
double OpenSSLRaw(const Peers& p, size_t total, const fv::testing::TempDir& dir) {
  static int run = 0;
  const std::string tag = std::to_string(run++);
  auto [cert, key] = p.server.WritePem(dir.path(), "bench");
  // Fresh file names per run, so a stale ACCEPT line of an earlier server is never read.
  std::string log = dir.file("s_server." + tag + ".out"), count = dir.file("s_client." + tag + ".out");
  Child server("head -c " + std::to_string(total) + " /dev/zero | openssl s_server -tls1_3 -naccept 1 -accept 0 -cert " +
                   cert + " -key " + key,
               "/dev/null", log);
  int port = 0;
  fv::testing::WaitFor([&] {
    std::smatch m;
    std::string out = ReadFile(log);
    if (std::regex_search(out, m, std::regex(R"(ACCEPT \S*:(\d+))"))) port = std::stoi(m[1]);
    return port != 0;
  }, 30s);
  if (!port) {
    std::fprintf(stderr, "openssl s_server did not start:\n%s\n", ReadFile(log).c_str());
    return 0;
  }
  auto t0 = Clock::now();
  // s_server ends without close_notify, so s_client's status says nothing: count the bytes.
  Child client("openssl s_client -tls1_3 -quiet -connect 127.0.0.1:" + std::to_string(port) + " 2>/dev/null | wc -c",
               "/dev/null", count);
  if (!fv::testing::WaitFor([&] { return client.Exited(); }, 300s)) return 0;
  auto dt = Clock::now() - t0;
  size_t got = size_t(std::atoll(ReadFile(count).c_str()));
  if (got != total) {
    std::fprintf(stderr, "openssl s_client received %zu of %zu bytes\n", got, total);
    return 0;
  }
  return double(total) / Seconds(dt);
}

template <class F>
double Best(int reps, F f) {
  double best = 0;
  for (int i = 0; i < reps; i++) best = std::max(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 128;
  int reps = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib == 0) mib = 128;
  if (reps <= 0) reps = 3;
  const size_t total = mib * MiB;
  fv::testing::TempDir dir;
  Peers peers;

  double cli = Best(reps, [&] { return OpenSSLRaw(peers, total, dir); });
  double raw = Best(reps, [&] { return RawStream(peers, total); });
  double f64k = Best(reps, [&] { return Framed(peers, 64 * 1024, total); });
  double f1m = Best(reps, [&] { return Framed(peers, MiB, total); });

  auto mibps = [](double bps) { return bps / double(MiB); };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("transport throughput, TLS 1.3 on loopback, %zu MiB per run, best of %d\n", mib, reps);
  std::printf("  raw TLS, openssl s_server -> s_client   %9.1f MiB/s  (baseline)\n", mibps(cli));
  std::printf("  raw TLS, own stream, 1 MiB writes       %9.1f MiB/s  ratio %.2f\n", mibps(raw), ratio(raw, cli));
  std::printf("  frames, 64 KiB bodies                   %9.1f MiB/s  ratio %.2f (own raw stream: %.2f)\n",
              mibps(f64k), ratio(f64k, cli), ratio(f64k, raw));
  std::printf("  frames, 1 MiB bodies                    %9.1f MiB/s  ratio %.2f (own raw stream: %.2f)\n",
              mibps(f1m), ratio(f1m, cli), ratio(f1m, raw));
  std::printf("  goal: frame throughput >= 0.80 of raw TLS\n");
  return 0;
}
