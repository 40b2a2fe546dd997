// The status snapshot, the editable settings and the pause switch.
#include "sync/status.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/util.h"
#include "input/backend.h"
#include "sync/core.h"

namespace fv::sync {

json::Value ToJSON(const FileXferStatus& s) {
  json::Value v = json::Value::object();
  v["name"] = s.Name;
  v["count"] = s.Count;
  v["sent"] = s.Sent;
  v["total"] = s.Total;
  v["sending"] = s.Sending;
  return v;
}

json::Value ToJSON(const HistoryItem& h) {
  json::Value v = json::Value::object();
  v["id"] = h.ID;
  v["type"] = h.Type;
  v["source"] = h.Source;
  v["label"] = h.Label;
  v["time"] = h.Time;
  return v;
}

json::Value DeviceJSON(const trust::Device& d) {
  json::Value v = json::Value::object();
  v["device_id"] = d.DeviceID;
  v["name"] = d.Name;
  v["platform"] = d.Platform;
  v["fingerprint"] = d.Fingerprint;
  v["paired_at"] = d.PairedAt;
  return v;
}

json::Value ToJSON(const PairStatus& p) {
  json::Value v = json::Value::object();
  v["state"] = p.State;
  // Code and message are left out when empty.
  if (!p.Code.empty()) v["code"] = p.Code;
  if (!p.Message.empty()) v["message"] = p.Message;
  if (p.Device) v["device"] = DeviceJSON(*p.Device);
  return v;
}

json::Value ToJSON(const Status& s) {
  json::Value v = json::Value::object();
  v["device_id"] = s.DeviceID;
  v["device_name"] = s.DeviceName;
  v["platform"] = s.Platform;
  v["port"] = s.Port;
  v["paused"] = s.Paused;
  json::Value peers = json::Value::array();
  for (const auto& p : s.Peers) {
    json::Value e = json::Value::object();
    e["device_id"] = p.DeviceID;
    e["name"] = p.Name;
    peers.push_back(std::move(e));
  }
  v["peers"] = std::move(peers);
  v["last_activity"] = s.LastActivity;
  v["accessibility_granted"] = s.AccessibilityGranted;
  v["accessibility_needs_restart"] = s.AccessibilityNeedsRestart;
  if (!s.Version.empty()) v["version"] = s.Version;
  v["local_screen_w"] = s.LocalScreenW;
  v["local_screen_h"] = s.LocalScreenH;
  if (!s.LocalDisplays.empty()) {
    json::Value ds = json::Value::array();
    // Each display is written as an [x, y, w, h] array.
    for (const auto& d : s.LocalDisplays) ds.push_back(json::Value::array({d[0], d[1], d[2], d[3]}));
    v["local_displays"] = std::move(ds);
  }
  if (s.UpdateAvailable) v["update_available"] = update::ToJSON(*s.UpdateAvailable);
  if (s.FileXfer) v["file_xfer"] = ToJSON(*s.FileXfer);
  if (!s.KVMCaptureError.empty()) v["kvm_capture_error"] = s.KVMCaptureError;
  return v;
}

json::Value ToJSON(const Settings& s) {
  json::Value v = json::Value::object();
  v["device_name"] = s.DeviceName;
  v["port"] = s.Port;
  v["file_size_cap_mb"] = s.FileSizeCapMB;
  v["sync_text"] = s.SyncText;
  v["sync_image"] = s.SyncImage;
  v["sync_files"] = s.SyncFiles;
  v["kvm_enabled"] = s.KVMEnabled;
  v["kvm_side"] = s.KVMSide;
  v["kvm_switch_delay_ms"] = s.KVMSwitchDelayMS;
  v["kvm_corner_size"] = s.KVMCornerSize;
  v["kvm_swap_modifiers"] = s.KVMSwapModifiers;
  v["kvm_sensitivity"] = s.KVMSensitivity;
  // An absent or empty layout, an empty master ID and version 0 are all left out.
  if (s.KVMLayout && !s.KVMLayout->empty()) v["kvm_layout"] = config::EncodeScreenMap(*s.KVMLayout);
  if (!s.KVMMasterID.empty()) v["kvm_master_id"] = s.KVMMasterID;
  if (s.KVMLayoutVer != 0) v["kvm_layout_ver"] = s.KVMLayoutVer;
  return v;
}

namespace {

Error wrongType(std::string_view key) { return Errorf("settings: wrong type for %q", key); }

Error takeString(const nlohmann::json& v, std::string_view key, std::string& out) {
  // A null leaves out untouched, so an explicit null behaves like a missing key.
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongType(key);
  out = v.get<std::string>();
  return {};
}

Error takeBool(const nlohmann::json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return wrongType(key);
  out = v.get<bool>();
  return {};
}

Error takeInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  auto n = json::AsInt64(v);
  if (!n) return wrongType(key);
  out = *n;
  return {};
}

Error takeFloat(const nlohmann::json& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  // Any JSON number is accepted, integers too.
  if (!v.is_number()) return wrongType(key);
  out = v.get<double>();
  return {};
}

}  // namespace

Result<Settings> ParseSettings(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error::New("settings: not JSON");
  if (!doc.is_object()) return Error::New("settings: not an object");
  Settings s;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const auto& v = it.value();
    // Unknown keys leave e empty and are skipped. The first error ends the parse.
    Error e;
    if (k == "device_name") e = takeString(v, k, s.DeviceName);
    else if (k == "port") e = takeInt(v, k, s.Port);
    else if (k == "file_size_cap_mb") e = takeInt(v, k, s.FileSizeCapMB);
    else if (k == "sync_text") e = takeBool(v, k, s.SyncText);
    else if (k == "sync_image") e = takeBool(v, k, s.SyncImage);
    else if (k == "sync_files") e = takeBool(v, k, s.SyncFiles);
    else if (k == "kvm_enabled") e = takeBool(v, k, s.KVMEnabled);
    else if (k == "kvm_side") e = takeString(v, k, s.KVMSide);
    else if (k == "kvm_switch_delay_ms") e = takeInt(v, k, s.KVMSwitchDelayMS);
    else if (k == "kvm_corner_size") e = takeInt(v, k, s.KVMCornerSize);
    else if (k == "kvm_swap_modifiers") e = takeBool(v, k, s.KVMSwapModifiers);
    else if (k == "kvm_sensitivity") e = takeFloat(v, k, s.KVMSensitivity);
    else if (k == "kvm_master_id") e = takeString(v, k, s.KVMMasterID);
    else if (k == "kvm_layout_ver") e = takeInt(v, k, s.KVMLayoutVer);
    else if (k == "kvm_layout" && !v.is_null()) {
      // A null kvm_layout leaves KVMLayout absent. A decoded map is stored even when empty, and an
      // empty map asks UpdateSettings to clear the layout.
      config::ScreenMap m;
      e = config::DecodeScreenMap(v, m);
      if (!e) s.KVMLayout = std::move(m);
    }
    if (e) return e;
  }
  return s;
}

// clampInt(9000, 0, 5000) gives 5000. Expects lo <= hi.
int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

double clampF64(double v, double lo, double hi) {
  // NaN compares false both ways, so std::max(NaN, lo) returns NaN and would pass through
  // unchanged. NaN therefore maps to lo.
  if (std::isnan(v)) return lo;
  return std::min(std::max(v, lo), hi);
}

Status Core::Snapshot() {
  // Display geometry comes from sysfs; read it before taking the lock.
  auto bounds = input::DisplayBoundsUnion();
  auto displays = input::DisplayList();
  Status st;
  std::lock_guard lk(mu_);
  st.DeviceID = cfg_->DeviceID;
  st.DeviceName = cfg_->DeviceName;
  st.Port = cfg_->Port;
  st.Paused = cfg_->Paused;
  // Connected peers whose name is unknown are listed with an empty name.
  for (const auto& [id, c] : conns_) {  // std::map: ascending byte order
    auto n = peerNames_.find(id);
    st.Peers.push_back({id, n == peerNames_.end() ? std::string() : n->second});
  }
  st.LastActivity = lastActivity_;
  st.AccessibilityGranted = true;
  st.AccessibilityNeedsRestart = !axAtStartup_;
  st.Version = version_;
  // Size of the union of all displays: minX -1920 and maxX 2560 give a width of 4480.
  st.LocalScreenW = int64_t(bounds.maxX - bounds.minX);
  st.LocalScreenH = int64_t(bounds.maxY - bounds.minY);
  for (const auto& d : displays) st.LocalDisplays.push_back({d.x, d.y, d.w, d.h});
  st.UpdateAvailable = updateInfo_;
  st.FileXfer = fileXferSnapshot();
  st.KVMCaptureError = kvmCaptureErrorLocked();
  return st;
}

// Called with mu_ held, so the provider runs while mu_ is locked.
std::string Core::kvmCaptureErrorLocked() { return captureErrFn_ ? captureErrFn_() : std::string(); }

Settings Core::GetSettings() {
  std::lock_guard lk(mu_);
  Settings s = kvmSnapshotLocked();
  s.DeviceName = cfg_->DeviceName;
  s.Port = cfg_->Port;
  s.FileSizeCapMB = cfg_->FileSizeCapMB;
  s.SyncText = cfg_->SyncText;
  s.SyncImage = cfg_->SyncImage;
  s.SyncFiles = cfg_->SyncFiles;
  s.KVMEnabled = cfg_->KVMEnabled;
  return s;
}

std::pair<bool, Error> Core::UpdateSettings(const Settings& s) {
  bool restart = false, options = false, layoutChanged = false, kvmOn = false;
  Settings kvmOpts;
  std::function<void(const Settings&)> handler;
  Core::ConfigSnap snap;
  {
    std::lock_guard lk(mu_);
    auto& c = *cfg_;
    // An empty name, a zero port or a non-positive cap means keep the current value. The three
    // sync flags are copied as sent, so false in a request turns them off.
    if (!s.DeviceName.empty() && s.DeviceName != c.DeviceName) {
      c.DeviceName = s.DeviceName;
      restart = true;
    }
    if (s.Port != 0 && s.Port != c.Port) {
      c.Port = s.Port;
      restart = true;
    }
    if (s.FileSizeCapMB > 0) c.FileSizeCapMB = s.FileSizeCapMB;
    c.SyncText = s.SyncText;
    c.SyncImage = s.SyncImage;
    c.SyncFiles = s.SyncFiles;
    if (s.KVMEnabled != c.KVMEnabled) {
      c.KVMEnabled = s.KVMEnabled;
      restart = true;
    }
    if (!s.KVMSide.empty() && s.KVMSide != c.KVMSide) {
      c.KVMSide = s.KVMSide;
      options = true;
    }
    // Delay, corner size and sensitivity are clamped before comparing, so 9000 ms is stored as
    // 5000. An option counts as changed only when the stored value differs.
    auto delay = clampInt(s.KVMSwitchDelayMS, 0, 5000);
    if (delay != c.KVMSwitchDelayMS) options = true;
    c.KVMSwitchDelayMS = delay;
    auto corner = clampInt(s.KVMCornerSize, 0, 512);
    if (corner != c.KVMCornerSize) options = true;
    c.KVMCornerSize = corner;
    if (s.KVMSwapModifiers != c.KVMSwapModifiers) options = true;
    c.KVMSwapModifiers = s.KVMSwapModifiers;
    auto sens = clampF64(s.KVMSensitivity, 0, 10);
    if (sens != c.KVMSensitivity) options = true;
    c.KVMSensitivity = sens;

    // A request that carries a layout version other than the current one was built on an older
    // layout, so its layout and master are ignored. A request at version 5 while this machine is
    // at 7 changes neither. Version 0 means no version was given and is never stale.
    bool stale = s.KVMLayoutVer != 0 && s.KVMLayoutVer != c.KVMLayoutVer;
    if (stale && (s.KVMLayout || !s.KVMMasterID.empty())) {
      log_->Printf("settings: 忽略基于旧布局版本 %d(当前 %d)的布局 / 主控提交", s.KVMLayoutVer,
                   c.KVMLayoutVer);
    }
    bool changed = false;
    // The request is compared as sent with the stored, normalized map. An offset copy of the same
    // arrangement therefore counts as a change.
    if (!stale && s.KVMLayout && !screensEqual(*s.KVMLayout, c.KVMLayout)) changed = true;
    if (!stale && !s.KVMMasterID.empty() && s.KVMMasterID != c.KVMMasterID) changed = true;
    if (changed) {
      // An absent KVMLayout keeps the map, and an empty one clears it. An empty master ID keeps
      // the current master.
      if (s.KVMLayout) c.KVMLayout = normalizeLayout(*s.KVMLayout);
      if (!s.KVMMasterID.empty()) c.KVMMasterID = s.KVMMasterID;
      // The new version exceeds the current one and names this device as origin, so it wins at
      // peers still holding the current version.
      c.KVMLayoutVer = bumpVer(c.KVMLayoutVer);
      c.KVMLayoutOrigin = c.DeviceID;
      options = true;
      layoutChanged = true;
    }
    kvmOpts = kvmSnapshotLocked();
    kvmOn = c.KVMEnabled;
    handler = onKVMOptionsChange_;
    snap = snapshotConfigLocked();
  }
  // Written outside the lock. A write error is returned, but the changes in memory stay.
  Error err = writeConfig(snap);
  if (options && kvmOn) {
    // Without a handler, changed KVM options take effect only on restart.
    if (handler) handler(kvmOpts);
    else restart = true;
  }
  // Only a layout or master change from this request is broadcast.
  if (layoutChanged) broadcastLayout();
  return {restart, err};
}

Error Core::SetPaused(bool paused) {
  Core::ConfigSnap snap;
  {
    std::lock_guard lk(mu_);
    cfg_->Paused = paused;
    snap = snapshotConfigLocked();
  }
  // The pause flag is saved with the rest of the configuration. A write error is returned while
  // the flag stays set in memory.
  return writeConfig(snap);
}

void Core::SetUpdateInfo(std::optional<UpdateInfo> info) {
  std::lock_guard lk(mu_);
  updateInfo_ = std::move(info);
}

std::optional<UpdateInfo> Core::GetUpdateInfo() {
  std::lock_guard lk(mu_);
  return updateInfo_;
}

void Core::SetKVMCaptureErrorProvider(std::function<std::string()> fn) {
  std::lock_guard lk(mu_);
  captureErrFn_ = std::move(fn);
}

void Core::SetKVMOptionsChangeHandler(std::function<void(const Settings&)> fn) {
  std::lock_guard lk(mu_);
  onKVMOptionsChange_ = std::move(fn);
}

}  // namespace fv::sync
