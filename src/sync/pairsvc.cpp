// The pairing service: show a PIN and wait for a peer, or connect to a peer that shows one.
#include <thread>

#include "i18n/i18n.h"
#include "pairing/net.h"
#include "pairing/pairing.h"
#include "sync/core.h"

namespace fv::sync {

using namespace std::chrono_literals;

trust::Device Core::pairSelf() {
  std::lock_guard lk(mu_);
  return trust::Device{cfg_->DeviceID, cfg_->DeviceName, "linux", id_->Fingerprint, 0};
}

int Core::pairTCPPort() {
  std::lock_guard lk(mu_);
  // The pairing port is the next one above the sync port: 7000 gives 7001.
  return int(cfg_->Port) + 1;
}

namespace {
pairing::Self selfOf(const trust::Device& d) {
  return pairing::Self{d.DeviceID, d.Name, d.Platform, d.Fingerprint};
}
}  // namespace

Result<Core::PairStart> Core::StartPairResponder(const Context& ctx) {
  auto pin = pairing::GeneratePIN();
  if (!pin) return pin.error();
  std::lock_guard lk(pair_.mu);
  // A new responder closes any earlier listener before binding again.
  if (pair_.ln) {
    pair_.ln->Close();
    pair_.ln.reset();
  }
  // seq marks this session. finishPair ignores a result whose seq is no longer current, so a
  // replaced session cannot overwrite the status.
  uint64_t seq = ++pair_.seq;
  int port = timing_.pairPort ? timing_.pairPort : pairTCPPort();
  auto ln = pairing::Listener::Listen(port);
  if (!ln) {
    pair_.status = PairStatus{"error", "network", pairing::ErrorMessage(ln.error()), std::nullopt};
    return ln.error();
  }
  std::shared_ptr<pairing::Listener> listener(std::move(*ln));
  pair_.ln = listener;
  pair_.status = PairStatus{"waiting", "", "", std::nullopt};
  auto [sctx, scancel] = WithTimeout(ctx, timing_.pairWindow);
  // Capacity 1 lets the single try_send below succeed even when nobody reads the channel.
  auto result = std::make_shared<Chan<PairResult>>(1);
  // The detached thread uses this, so the Core must stay alive until the thread ends.
  std::thread([this, sctx = sctx, scancel = scancel, listener, seq, result, code = *pin] {
    // Accept has no deadline of its own. The timeout or cancel closes the listener to unblock it,
    // and that failure is then reported as pairing::ErrTimeout.
    auto reg = sctx.on_cancel([listener] { listener->Close(); });
    PairResult res;
    auto st = listener->Accept(transport::kNoDeadline);
    if (!st) {
      res.Err = sctx.err().is_timeout() ? pairing::ErrTimeout() : st.error();
    } else {
      auto conn = pairing::NewConn(
          pairing::WithDeadline(std::move(*st), Clock::now() + timing_.pairConnDeadline));
      auto out = pairing::RunResponder(*conn, code, selfOf(pairSelf()), trust_->List());
      conn->Close();
      if (!out) {
        res.Err = out.error();
      } else {
        IngestPairResult(out->peer, out->roster);
        res.Device = out->peer;
      }
    }
    listener->Close();
    finishPair(seq, res);
    result->try_send(res);
    scancel();
  }).detach();
  return PairStart{*pin, result};
}

void Core::finishPair(uint64_t seq, const PairResult& res) {
  std::lock_guard lk(pair_.mu);
  // A result from a superseded session is dropped here, though its caller still receives it
  // through the channel.
  if (seq != pair_.seq) return;
  pair_.ln.reset();
  if (res.Err) {
    pair_.status = PairStatus{"error", pairing::ErrorCode(res.Err), pairing::ErrorMessage(res.Err),
                              std::nullopt};
    log_->Print(i18n::Tf("pair.failed", res.Err));
  } else {
    pair_.status = PairStatus{"ok", "", "", res.Device};
  }
}

PairStatus Core::GetPairStatus() {
  std::lock_guard lk(pair_.mu);
  return pair_.status;
}

Result<trust::Device> Core::PairConnect(const Context& ctx, const std::string& host,
                                        const std::string& pin) {
  int port = timing_.pairPort ? timing_.pairPort : pairTCPPort();
  auto st = pairing::DialTCP(ctx, pairing::JoinHostPort(host, port), timing_.pairDialTimeout);
  if (!st) return st.error();
  auto conn = pairing::NewConn(
      pairing::WithDeadline(std::move(*st), Clock::now() + timing_.pairInitiatorDeadline));
  auto out = pairing::RunInitiator(*conn, pin, selfOf(pairSelf()), trust_->List());
  conn->Close();
  if (!out) {
    log_->Print(i18n::Tf("pair.failed", out.error()));
    return out.error();
  }
  IngestPairResult(out->peer, out->roster);
  return out->peer;
}

void Core::IngestPairResult(const trust::Device& peer, const std::vector<trust::Device>& roster) {
  // A failure to write the store file does not undo the pairing in memory.
  (void)trust_->Add(peer);
  std::vector<trust::Device> list{peer};
  list.insert(list.end(), roster.begin(), roster.end());
  // The peer and the roster it sent go through the same path as a received roster, which leaves
  // out this device's own entry.
  learnMembers(list);
  reEvaluatePeers();
  broadcastRoster();
}

}  // namespace fv::sync
