// Engines wired together on loopback with a fake clipboard and no mDNS.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "i18n/i18n.h"
#include "sync/core.h"
#include "testsupport.h"

namespace fv::sync::testing {

using namespace std::chrono_literals;

// A clipboard that the test drives: Copy() offers an item as a local change, Write() records.
class FakeClipboard : public clipboard::Clipboard {
 public:
  Error Watch(const Context& ctx, Chan<clipboard::ClipItem> out) override {
    {
      std::lock_guard lk(mu);
      out_ = out;
      watching = true;
    }
    ctx.wait();
    return ctx.err();
  }
  Error Write(const clipboard::ClipItem& item) override {
    std::lock_guard lk(mu);
    if (failWrites) return Error::New("write refused");
    written.push_back(item);
    return Error();
  }
  bool Copy(const clipboard::ClipItem& item) {
    std::optional<Chan<clipboard::ClipItem>> out;
    {
      std::lock_guard lk(mu);
      out = out_;
    }
    return out && out->try_send(item);
  }
  std::vector<clipboard::ClipItem> Written() {
    std::lock_guard lk(mu);
    return written;
  }
  bool IsWatching() {
    std::lock_guard lk(mu);
    return watching;
  }

  std::mutex mu;
  std::optional<Chan<clipboard::ClipItem>> out_;
  std::vector<clipboard::ClipItem> written;
  bool watching = false;
  bool failWrites = false;
};

// Clip timestamps have millisecond resolution and an equal time from the same origin loses,
// so a copy that must win over the previous one waits for the clock to move on.
inline void NextMilli() { std::this_thread::sleep_for(3ms); }

// Collects log lines.
// The lines live in shared state so that engine tasks still winding down after a test can log.
struct LogSink {
  struct Lines {
    std::mutex mu;
    std::vector<std::string> v;
  };
  std::shared_ptr<Lines> st = std::make_shared<Lines>();
  std::shared_ptr<Logger> logger() {
    return std::make_shared<Logger>([st = st](std::string_view l) {
      std::lock_guard lk(st->mu);
      st->v.emplace_back(l);
    });
  }
  bool Has(const std::string& needle) {
    std::lock_guard lk(st->mu);
    for (const auto& l : st->v)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  int Count(const std::string& needle) {
    std::lock_guard lk(st->mu);
    int n = 0;
    for (const auto& l : st->v)
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  std::string All() {
    std::lock_guard lk(st->mu);
    std::string s;
    for (const auto& l : st->v) s += l;
    return s;
  }
};

struct Device {
  fv::testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<identity::Identity> id;
  std::shared_ptr<trust::Store> trust;
  std::shared_ptr<FakeClipboard> cb = std::make_shared<FakeClipboard>();
  LogSink log;
  std::unique_ptr<Core> core;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread runner;

  explicit Device(const std::string& name) {
    cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->set_dir(dir.path());
    cfg->DeviceName = name;
    cfg->Port = 0;
    auto idr = identity::Load(dir.path());
    EXPECT_TRUE(idr.ok()) << idr.error().message();
    id = std::make_shared<identity::Identity>(std::move(*idr));
    cfg->DeviceID = id->DeviceID;
    auto st = trust::Store::Open(dir.path());
    EXPECT_TRUE(st.ok());
    trust = std::shared_ptr<trust::Store>(std::move(*st));
  }
  // Engine tasks are detached and may still be winding down: the engine is left alive.
  ~Device() {
    Stop();
    (void)core.release();
  }

  static Timing FastTiming() {
    Timing t;
    t.pingInterval = 200ms;
    // Generous enough that a loaded machine does not drop connections mid-test.
    t.readIdleTimeout = 4000ms;
    t.writeIdleTimeout = 4000ms;
    t.trustReload = 100ms;
    t.watchRetryBase = 20ms;
    t.dialBackoff = [](int) { return Millis(100); };
    t.advertise = false;
    t.browse = false;
    return t;
  }

  void Start(Timing t = FastTiming()) {
    (void)core.release();
    core = std::make_unique<Core>(cfg, cb, id, trust, log.logger(), std::move(t));
    auto [c, cancelFn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancelFn;
    runner = std::thread([this] { core->Run(ctx); });
    ASSERT_TRUE(fv::testing::WaitFor([&] { return core->listenPort() != 0 && cb->IsWatching(); }));
  }
  void Stop() {
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
  }

  trust::Device AsTrusted() const {
    return trust::Device{id->DeviceID, cfg->DeviceName, "linux", id->Fingerprint, 1};
  }
  discovery::Peer AsPeer() const {
    return discovery::Peer{id->DeviceID, cfg->DeviceName, "linux",
                           {"127.0.0.1:" + std::to_string(core->listenPort())}};
  }
  bool ConnectedTo(const Device& o) {
    return core->PeerMeta().first.count(o.id->DeviceID) > 0;
  }
};

// Makes a and b trust each other and tells each about the other.
inline void Link(Device& a, Device& b) {
  ASSERT_FALSE(a.trust->Add(b.AsTrusted()));
  ASSERT_FALSE(b.trust->Add(a.AsTrusted()));
  a.core->onPeerDiscovered(b.AsPeer());
  b.core->onPeerDiscovered(a.AsPeer());
  ASSERT_TRUE(fv::testing::WaitFor([&] { return a.ConnectedTo(b) && b.ConnectedTo(a); }))
      << a.log.All() << b.log.All();
}

// A hand-driven peer: it speaks the wire protocol directly so tests can send crafted frames.
struct RawPeer {
  Device dev;
  ConnPtr conn;
  explicit RawPeer(const std::string& name) : dev(name) {}

  // Dials target with TLS and exchanges hellos (the peer's own hello unless `hello` is given).
  Error Connect(Device& target, std::optional<Message> hello = std::nullopt) {
    auto tls = transport::MutualTLS(dev.id->cert(), dev.id->TLSCert.PrivateKey.get(),
                                    [&](const std::string&) { return true; });
    if (!tls) return tls.error();
    auto c = transport::Dial(Context::Background(),
                             "127.0.0.1:" + std::to_string(target.core->listenPort()), *tls);
    if (!c) return c.error();
    conn = *c;
    Message h;
    if (hello) {
      h = *hello;
    } else {
      h.Header.Type = transport::MsgHello;
      h.Header.DeviceID = dev.id->DeviceID;
      h.Header.DeviceName = dev.cfg->DeviceName;
      h.Header.Version = 1;
      h.Header.Timestamp = UnixMillis();
    }
    return conn->Send(h);
  }
  // The next frame that is not a ping, pong or roster.
  Result<Message> Next() {
    while (true) {
      auto m = conn->Receive();
      if (!m) return m;
      const auto& t = m->Header.Type;
      if (t == "ping" || t == "pong" || t == "roster" || t == "hello") continue;
      return m;
    }
  }
  Error SendClip(const std::string& text, const std::string& origin, int64_t ts) {
    auto item = clipboard::NewTextItem(text);
    Message m;
    m.Header.Type = transport::MsgClipUpdate;
    m.Header.ContentType = "text";
    m.Header.Origin = origin;
    m.Header.Timestamp = ts;
    m.Header.Hash = item.Hash;
    m.Body.assign(text.begin(), text.end());
    return conn->Send(m);
  }
};

}  // namespace fv::sync::testing
