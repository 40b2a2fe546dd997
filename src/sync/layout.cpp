// Screen layout agreement: every machine of the group keeps the newest layout and master id,
// sends its own on connect and passes on what it adopts.
#include <chrono>

#include "base/json.h"
#include "sync/core.h"

namespace fv::sync {

bool screensEqual(const config::ScreenMap& a, const config::ScreenMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [id, p] : a) {
    auto it = b.find(id);
    if (it == b.end() || !(it->second == p)) return false;
  }
  return true;
}

// An empty map becomes an absent value, so Settings shows no layout rather than an empty one.
std::optional<config::ScreenMap> cloneScreens(const config::ScreenMap& m) {
  if (m.empty()) return std::nullopt;
  return m;
}

// Shifts every screen so the smallest x and y become 0 and keeps sizes. {A:(100,50), B:(-1920,0)}
// has minX -1920 and minY 0, giving A:(2020,50) and B:(0,0).
config::ScreenMap normalizeLayout(const config::ScreenMap& m) {
  if (m.empty()) return m;
  double minX = m.begin()->second.x, minY = m.begin()->second.y;
  for (const auto& [id, p] : m) {
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
  }
  if (minX == 0 && minY == 0) return m;
  config::ScreenMap out;
  for (const auto& [id, p] : m) out[id] = {p.x - minX, p.y - minY, p.w, p.h};
  return out;
}

int64_t bumpVer(int64_t cur) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Uses wall-clock milliseconds, but the result always exceeds cur, even when the clock has gone
  // back.
  return now > cur ? now : cur + 1;
}

bool layoutNewer(int64_t a, const std::string& oa, int64_t b, const std::string& ob) {
  // Equal versions are decided by comparing origin strings, so every machine picks the same
  // winner. At version 5, origin "b" beats "a".
  return a > b || (a == b && oa > ob);
}

Settings Core::kvmSnapshotLocked() {
  Settings s;
  s.KVMSide = cfg_->KVMSide;
  s.KVMSwitchDelayMS = cfg_->KVMSwitchDelayMS;
  s.KVMCornerSize = cfg_->KVMCornerSize;
  s.KVMSwapModifiers = cfg_->KVMSwapModifiers;
  s.KVMSensitivity = cfg_->KVMSensitivity;
  s.KVMLayout = cloneScreens(cfg_->KVMLayout);
  s.KVMMasterID = cfg_->KVMMasterID;
  s.KVMLayoutVer = cfg_->KVMLayoutVer;
  return s;
}

std::optional<Message> Core::layoutMsg() {
  json::Value body = json::Value::object();
  std::string self;
  {
    std::lock_guard lk(mu_);
    // A machine that never had a layout has nothing to say. One whose layout was cleared still
    // sends the cleared version, or its peers would keep the old layout for ever.
    if (cfg_->KVMLayout.empty() && cfg_->KVMMasterID.empty() && cfg_->KVMLayoutVer == 0)
      return std::nullopt;
    // A cleared layout is sent as null, next to the version that cleared it.
    body["layout"] = cfg_->KVMLayout.empty() ? json::Value(nullptr)
                                             : config::EncodeScreenMap(cfg_->KVMLayout);
    body["master_id"] = cfg_->KVMMasterID;
    body["version"] = cfg_->KVMLayoutVer;
    body["origin"] = cfg_->KVMLayoutOrigin;
    self = cfg_->DeviceID;
  }
  std::string data = json::Encode(body);
  Message m;
  m.Header.Type = transport::MsgKVMLayout;
  m.Header.DeviceID = self;
  m.Body.assign(data.begin(), data.end());
  return m;
}

void Core::sendLayout(const std::shared_ptr<peerOut>& out) {
  if (auto m = layoutMsg()) enqueue(out, *m);
}

void Core::broadcastLayout() {
  if (auto m = layoutMsg()) broadcast(*m);
}

void Core::onKVMLayout(const Message& msg) {
  // Parsed without exceptions. Any field of the wrong type, or a layout that fails to decode,
  // drops the whole message. Unknown keys are ignored.
  auto doc = nlohmann::json::parse(msg.Body.begin(), msg.Body.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  config::ScreenMap layout;
  std::string master, origin;
  int64_t version = 0;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const auto& v = it.value();
    if (it.key() == "layout") {
      if (config::DecodeScreenMap(v, layout)) return;
    } else if (it.key() == "master_id") {
      if (v.is_null()) continue;
      if (!v.is_string()) return;
      master = v.get<std::string>();
    } else if (it.key() == "origin") {
      if (v.is_null()) continue;
      if (!v.is_string()) return;
      origin = v.get<std::string>();
    } else if (it.key() == "version") {
      if (v.is_null()) continue;
      auto n = json::AsInt64(v);
      if (!n) return;
      version = *n;
    }
  }
  Settings opts;
  bool kvmOn;
  std::function<void(const Settings&)> handler;
  Core::ConfigSnap snap;
  {
    std::lock_guard lk(mu_);
    // The strict comparison makes a repeat of the current version lose. The rebroadcast below
    // therefore stops once every machine holds it. A message with no version stays at 0 and cannot
    // win.
    if (!layoutNewer(version, origin, cfg_->KVMLayoutVer, cfg_->KVMLayoutOrigin)) return;
    cfg_->KVMLayout = std::move(layout);
    cfg_->KVMMasterID = master;
    cfg_->KVMLayoutVer = version;
    cfg_->KVMLayoutOrigin = origin;
    opts = kvmSnapshotLocked();
    kvmOn = cfg_->KVMEnabled;
    handler = onKVMOptionsChange_;
    snap = snapshotConfigLocked();
  }
  if (Error e = writeConfig(snap)) log_->Printf("layout: saving the configuration failed: %v", e);
  if (kvmOn && handler) handler(opts);
  // Adopted layouts are passed on so that peers not connected to the sender also receive them.
  broadcastLayout();
}

void Core::SetKVMLayoutEntry(const std::string& deviceID, const config::ScreenPlacement& p) {
  Core::ConfigSnap snap;
  {
    std::lock_guard lk(mu_);
    auto it = cfg_->KVMLayout.find(deviceID);
    // An unchanged placement keeps the version as it is, so nothing is saved or sent.
    if (it != cfg_->KVMLayout.end() && it->second == p) return;
    cfg_->KVMLayout[deviceID] = p;
    cfg_->KVMLayoutVer = bumpVer(cfg_->KVMLayoutVer);
    cfg_->KVMLayoutOrigin = cfg_->DeviceID;
    snap = snapshotConfigLocked();
  }
  if (Error e = writeConfig(snap)) log_->Printf("layout: saving the configuration failed: %v", e);
  broadcastLayout();
}

}  // namespace fv::sync
