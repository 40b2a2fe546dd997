/*
 * Runs the sync engine's connection side and the helpers it shares with the other engine files.
 * Run builds mutual TLS from the device identity and trust store, then starts detached threads for
 * the clipboard watcher, trust reload, cache cleaning, the listener and optional advertising, and
 * blocks in browsing or on ctx. Discovered trusted peers get a dial loop, and each connection,
 * dialed or accepted, goes through handleConn. handleConn does the hello handshake, registers the
 * peer in the mu_-guarded maps and drains outgoing messages through a bounded per-connection
 * queue. Config saves are ordered by a sequence number so an older snapshot never overwrites a
 * newer one.
 */
#include "sync/core.h"

#include <cstdlib>

#include "base/util.h"
#include "i18n/i18n.h"

namespace fv::sync {

using namespace std::chrono_literals;

const Error& errBadHello() {
  static const Error e = Error::New("invalid hello message");
  return e;
}
const Error& errPeerIdentity() {
  static const Error e = Error::New("hello device id does not match peer certificate");
  return e;
}

// Starts from the production values and overrides only the keys named in the environment variable.
// Entries without exactly one "=", or with a non-positive or unparsable number, are skipped, and
// unknown keys are ignored.
Timing Timing::FromEnv() {
  Timing t;
  auto env = GetEnv("FERROVANE_TEST_TIMING");
  if (!env) return t;
  for (const auto& kv : Split(*env, ",")) {
    auto parts = Split(kv, "=");
    if (parts.size() != 2) continue;
    // strtol returns 0 on text that is not a number, so the check below drops it as well.
    long v = std::strtol(parts[1].c_str(), nullptr, 10);
    if (v <= 0) continue;
    Millis ms(v);
    const std::string& k = parts[0];
    if (k == "ping") t.pingInterval = ms;
    else if (k == "idle") t.readIdleTimeout = ms;
    else if (k == "write") t.writeIdleTimeout = ms;
    else if (k == "reload") t.trustReload = ms;
    else if (k == "retry") t.watchRetryBase = ms;
    else if (k == "browse") t.discovery.browseRoundDur = ms;
    else if (k == "addrcheck") t.discovery.addrCheckInterval = ms;
    else if (k == "update") t.updateFirstCheck = ms;
    else if (k == "updateevery") t.updateInterval = ms;
    else if (k == "backoff") t.dialBackoff = [ms](int n) { return ms * (1 << std::min(n, 4)); };
  }
  return t;
}

// One connection's outgoing queue and its writer.
struct Core::peerOut {
  ConnPtr conn;
  Chan<Message> q{outQueueLen};
};

Core::Core(std::shared_ptr<config::Config> cfg, std::shared_ptr<clipboard::Clipboard> cb,
           std::shared_ptr<identity::Identity> id, std::shared_ptr<trust::Store> trust,
           std::shared_ptr<Logger> log, Timing timing)
    : cfg_(std::move(cfg)),
      cb_(std::move(cb)),
      id_(std::move(id)),
      trust_(std::move(trust)),
      log_(std::move(log)),
      timing_(std::move(timing)),
      ignore_(5s),
      imgEcho_(10s),
      recv_(timing_.cacheRoot),
      peers_(discovery::NewAddrBook()) {}

Core::~Core() = default;

void Core::SetVersion(const std::string& v) {
  std::lock_guard lk(mu_);
  version_ = v;
}

void Core::SetUnpairHandler(std::function<void(const std::string&)> fn) {
  std::lock_guard lk(mu_);
  onUnpair_ = std::move(fn);
}

int64_t Core::nowMillis() { return UnixMillis(); }

Error Core::Run(const Context& ctx) {
  ctx_ = ctx;
  // The peer-verification callback asks the trust store on every handshake, so trust changes take
  // effect for new connections without rebuilding the TLS config.
  auto tls = transport::MutualTLS(id_->cert(), id_->TLSCert.PrivateKey.get(), [store = trust_](const std::string& fp) {
    return store->TrustsFingerprint(fp);
  });
  if (!tls) return tls.error();
  tlsConf_ = *tls;
  int port;
  std::string selfID;
  {
    std::lock_guard lk(mu_);
    // From here on, a peer presenting no certificate fingerprint fails handshake.
    requireTLSIdentity_ = true;
    port = int(cfg_->Port);
    selfID = cfg_->DeviceID;
  }

  std::thread([this, ctx] { watchClipboard(ctx); }).detach();
  std::thread([this] { trustReloadLoop(); }).detach();
  std::thread([this] { cleanFileCache(); }).detach();
  std::thread([this, ctx, port] {
    transport::ListenOptions lo;
    lo.handshake_timeout = timing_.dial.handshake_timeout;
    // Records the port actually bound, which differs from the configured one when the OS picks it
    // (configured port 0).
    lo.on_listening = [this](int p) { listenPort_ = p; };
    Error err = transport::Listen(ctx, port, tlsConf_,
                                  [this, ctx](ConnPtr c) { handleConn(ctx, std::move(c)); }, lo);
    if (err && !ctx.done()) log_->Print(i18n::Tf("run.listen_end", err));
  }).detach();
  if (timing_.advertise) {
    std::thread([this, ctx] {
      discovery::Advertise(
          ctx,
          [this]() {
            std::lock_guard lk(mu_);
            int p = listenPort_.load();
            // Falls back to the configured port while the listener has not reported its port yet.
            return discovery::Service{cfg_->DeviceID, cfg_->DeviceName,
                                      p ? p : int(cfg_->Port)};
          },
          *log_, timing_.discovery);
    }).detach();
  }
  // Without browsing, the call still blocks until ctx ends, as the header promises.
  if (!timing_.browse) {
    ctx.wait();
    return ctx.err();
  }
  return discovery::Browse(
      ctx, selfID, [this](const discovery::Peer& p) { onPeerDiscovered(p); }, *log_,
      timing_.discovery);
}

void Core::onPeerDiscovered(const discovery::Peer& peer) {
  peers_->Update(peer);
  // Untrusted peers stay in the address book so a later trust reload can dial them through
  // reEvaluatePeers.
  if (!trust_->Get(peer.DeviceID)) return;
  std::string self;
  {
    std::lock_guard lk(mu_);
    self = cfg_->DeviceID;
  }
  // Only the side with the smaller device id dials, so two trusted devices do not open two
  // connections to each other. Equal ids never dial.
  if (!(self < peer.DeviceID)) return;
  std::lock_guard lk(mu_);
  // dialing_ keeps one dial loop per peer, and its entry is erased when that loop exits.
  if (conns_.count(peer.DeviceID) || dialing_[peer.DeviceID]) return;
  dialing_[peer.DeviceID] = true;
  std::thread([this, id = peer.DeviceID] { dialLoop(id); }).detach();
}

void Core::reEvaluatePeers() {
  for (const auto& p : peers_->Peers()) onPeerDiscovered(p);
}

// Retries until ctx ends or the peer loses trust. On each pass it tries the known addresses in
// order, and a successful dial blocks in handleConn for the whole connection's life.
void Core::dialLoop(std::string id) {
  auto wake = peers_->Wake(id);
  int attempt = 0;
  while (!ctx_.done()) {
    if (!trust_->Get(id)) break;
    auto peer = peers_->Get(id);
    if (peer) {
      for (const auto& addr : peer->Addrs) {
        auto c = transport::Dial(ctx_, addr, tlsConf_, timing_.dial);
        if (!c) continue;
        handleConn(ctx_, *c);
        // After a connection ends, the next wait restarts at the shortest backoff.
        attempt = 0;
        break;
      }
    }
    auto d = timing_.dialBackoff(attempt);
    // A wake from the address book interrupts the wait early.
    auto w = wake.recv_for(ctx_, d);
    if (ctx_.done()) break;
    // Setting -1 before the increment makes a woken retry start again at attempt 0.
    if (w) attempt = -1;
    ++attempt;
  }
  std::lock_guard lk(mu_);
  dialing_.erase(id);
}

Message Core::helloMsg() {
  Message m;
  m.Header.Type = transport::MsgHello;
  {
    std::lock_guard lk(mu_);
    m.Header.DeviceID = cfg_->DeviceID;
    m.Header.DeviceName = cfg_->DeviceName;
  }
  m.Header.Version = transport::ProtocolVersion;
  m.Header.Timestamp = nowMillis();
  return m;
}

Result<Core::HelloInfo> Core::handshake(transport::Conn& conn) {
  if (Error e = conn.Send(helloMsg())) return e;
  auto r = conn.Receive();
  int64_t recvAt = nowMillis();
  if (!r) return r.error();
  const auto& h = r->Header;
  if (h.Type != transport::MsgHello || h.DeviceID.empty()) return errBadHello();
  auto fp = conn.PeerFingerprint();
  bool require;
  {
    std::lock_guard lk(mu_);
    require = requireTLSIdentity_;
  }
  if (fp && !fp->empty()) {
    // The hello's device id must be exactly the first 16 characters of the TLS peer fingerprint,
    // which ties the claimed id to the certificate.
    if (h.DeviceID.size() != 16 || fp->compare(0, 16, h.DeviceID) != 0) return errPeerIdentity();
  } else if (require) {
    return errPeerIdentity();
  }
  HelloInfo info;
  info.id = h.DeviceID;
  info.name = h.DeviceName;
  // Offset is the peer clock minus the local clock. Example: a peer timestamp of 10,500 received
  // at 10,000 gives +500. A zero timestamp counts as no skew.
  info.offset = h.Timestamp != 0 ? h.Timestamp - recvAt : 0;
  return info;
}

bool Core::enqueue(const std::shared_ptr<peerOut>& out, const Message& msg) {
  // try_send does not block. When all outQueueLen (64) slots are full, the connection is closed
  // rather than waiting.
  if (out->q.try_send(msg)) return true;
  // The peer is too slow or stuck: drop the connection instead of growing memory.
  out->conn->Close();
  return false;
}

// Serves one connection from handshake to close. The caller's thread becomes this connection's
// reader, and a detached writer thread and a ping thread end when cctx is cancelled.
void Core::handleConn(const Context& parent, ConnPtr conn) {
  conn->SetIdleTimeouts(timing_.readIdleTimeout, timing_.writeIdleTimeout);
  auto hs = handshake(*conn);
  if (!hs) {
    log_->Print(i18n::Tf("conn.handshake_fail", conn->RemoteAddr(), hs.error()));
    conn->Close();
    return;
  }
  const HelloInfo& hello = *hs;
  auto [cctx, ccancel] = WithCancel(parent);
  auto out = std::make_shared<peerOut>();
  out->conn = conn;
  // The single writer serialises all sends on this connection. A send error closes the connection,
  // which also ends the reader loop below.
  std::thread([this, out, cctx = cctx] {
    while (true) {
      auto m = out->q.recv(cctx);
      if (!m) return;
      if (Error e = out->conn->Send(*m)) {
        log_->Print(i18n::Tf("conn.broadcast_fail", out->conn->RemoteAddr(), e));
        out->conn->Close();
        return;
      }
    }
  }).detach();

  {
    std::lock_guard lk(mu_);
    // A connection whose handshake was under way while the device was unpaired must not
    // register after Unpair looked for connections to close (it removes trust first).
    if (!trust_->Get(hello.id)) {
      conn->Close();
      ccancel();
      return;
    }
    // A newer connection for the same peer replaces the old one. The old connection's cleanup then
    // finds a different conn stored and leaves the new entry alone.
    auto it = conns_.find(hello.id);
    if (it != conns_.end()) it->second->Close();
    conns_[hello.id] = conn;
    outs_[conn.get()] = out;
    peerNames_[hello.id] = hello.name;
    clockOffset_[hello.id] = hello.offset;
    lastSeen_[hello.id] = nowMillis();
  }
  // Skews beyond ±2000 ms are only logged; the offset is stored either way.
  if (hello.offset > 2000 || hello.offset < -2000)
    log_->Printf("clip: 对端 %s 时钟与本机偏差 %dms,已按偏移归一化 LWW", hello.id, hello.offset);
  log_->Print(i18n::Tf("conn.peer_connected", hello.name, hello.id));
  sendRoster(out);
  sendLayout(out);

  std::thread([this, out, cctx = cctx] {
    while (cctx.sleep(timing_.pingInterval)) {
      Message ping;
      ping.Header.Type = transport::MsgPing;
      if (!enqueue(out, ping)) return;
    }
  }).detach();

  while (true) {
    auto r = conn->Receive();
    if (!r) break;
    const Message& m = *r;
    const std::string& t = m.Header.Type;
    if (t == transport::MsgPing) {
      Message pong;
      pong.Header.Type = transport::MsgPong;
      enqueue(out, pong);
    } else if (t == transport::MsgRoster) {
      onRoster(m);
    } else if (t == transport::MsgClipUpdate) {
      onClipUpdate(hello.id, m);
    } else if (t == transport::MsgFileBegin) {
      onFileBegin(conn.get(), hello.id, m);
    } else if (t == transport::MsgFileChunk) {
      onFileChunk(conn.get(), m);
    } else if (t == transport::MsgFileEnd) {
      onFileEnd(conn.get(), m);
    } else if (t == transport::MsgFileAbort) {
      onFileAbort(conn.get(), m);
    } else if (t == transport::MsgKVMLayout) {
      onKVMLayout(m);
    }
    // Anything else (a second hello, types of newer builds) is ignored.
  }

  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(hello.id);
    // lastSeen_ is updated only when this connection was still the registered one for the peer.
    if (it != conns_.end() && it->second == conn) {
      conns_.erase(it);
      lastSeen_[hello.id] = nowMillis();
    }
    outs_.erase(conn.get());
    peerClip_.erase(conn.get());
  }
  // Incoming transfers tied to this connection can no longer finish, so they are dropped.
  abortIncomingFrom(conn.get());
  log_->Print(i18n::Tf("conn.peer_disconnected", hello.id));
  ccancel();
  conn->Close();
}

// Copies the targets under mu_ and enqueues outside it, so a slow close in enqueue never holds the
// engine lock.
void Core::broadcast(const Message& msg) {
  std::vector<std::shared_ptr<peerOut>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, c] : conns_) {
      auto it = outs_.find(c.get());
      if (it != outs_.end()) targets.push_back(it->second);
    }
  }
  for (auto& o : targets) enqueue(o, msg);
}

// Messages for a connection that is no longer registered are silently dropped.
void Core::sendTo(transport::Conn* conn, const Message& msg) {
  std::shared_ptr<peerOut> out;
  {
    std::lock_guard lk(mu_);
    auto it = outs_.find(conn);
    if (it == outs_.end()) return;
    out = it->second;
  }
  enqueue(out, msg);
}

// Trust is removed before looking up the connection, so a handshake finishing later is rejected by
// handleConn's trust check under mu_.
Error Core::Unpair(const std::string& deviceID) {
  if (Error e = trust_->Remove(deviceID)) return e;
  ConnPtr c;
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(deviceID);
    if (it != conns_.end()) c = it->second;
    hook = onUnpair_;
  }
  if (c) c->Close();
  // The hook runs outside mu_, so it may call back into the engine.
  if (hook) hook(deviceID);
  log_->Print(i18n::Tf("trust.unpaired", deviceID));
  return Error();
}

// Returns copies taken under mu_, so callers can read them without the lock.
std::pair<std::set<std::string>, std::map<std::string, int64_t>> Core::PeerMeta() {
  std::lock_guard lk(mu_);
  std::set<std::string> connected;
  for (const auto& [id, c] : conns_) connected.insert(id);
  return {connected, lastSeen_};
}

void Core::trustReloadLoop() {
  // sleep returns false once ctx_ ends, which stops the loop. A failed reload is logged and
  // retried next interval.
  while (ctx_.sleep(timing_.trustReload)) {
    auto [added, err] = trust_->Reload();
    if (err) {
      log_->Print(i18n::Tf("trust.reload_fail", err));
      continue;
    }
    if (added > 0) {
      log_->Print(i18n::Tf("trust.roster.learned", added));
      reEvaluatePeers();
      broadcastRoster();
    }
  }
}

// Reads snapSeq_ and cfg_, which are in mu_'s guarded set, so callers hold mu_. Each snapshot gets
// a new, higher sequence number.
Core::ConfigSnap Core::snapshotConfigLocked() {
  ConfigSnap s;
  s.seq = ++snapSeq_;
  s.data = cfg_->Marshal();
  return s;
}

Error Core::writeConfig(const ConfigSnap& s) {
  if (s.err) return s.err;
  std::lock_guard lk(saveMu_);
  // Snapshots may reach here out of order. Example: if snapshot 6 was written first, snapshot 5
  // returns without writing.
  if (s.seq <= savedSeq_) return Error();
  if (Error e = cfg_->WriteData(s.data)) return e;
  savedSeq_ = s.seq;
  return Error();
}

std::string Core::LastActivity() {
  std::lock_guard lk(mu_);
  return lastActivity_;
}

std::string Core::activityDesc(const std::string& dirKey, const std::string& type, int64_t ts) {
  // ts is in Unix milliseconds. A value of zero or less formats the current time instead.
  time_t t = ts <= 0 ? time(nullptr) : time_t(ts / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  std::string clock = Sprintf("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string word = type;
  // Only the three known types are translated; any other type string is shown as given.
  if (type == "text" || type == "image" || type == "files") word = i18n::T("activity.type." + type);
  return Sprintf("%s %s · %s", i18n::T(dirKey), word, clock);
}

}  // namespace fv::sync
