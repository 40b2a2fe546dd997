/*
 * Reads and writes the per-user settings record as JSON, and locates its directory. Load finds the
 * directory, moves a legacy one into place, creates it, then lays config.json over the defaults
 * and fills in required values that are still empty. Unmarshal routes each known key to a typed
 * decoder that leaves the field alone for null and returns an error for a wrong type. Marshal
 * writes the fields back and skips the empty optional ones, and Save hands those bytes to an
 * atomic file write in the directory the record was loaded from.
 */
#include "config/config.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/util.h"

namespace fv::config {

namespace {

using Json = nlohmann::json;

// An unset HOME and an empty HOME both count as undefined.
Result<std::string> HomeDir() {
  auto home = GetEnv("HOME");
  if (!home || home->empty()) return Error::New("$HOME is not defined");
  return *home;
}

// All three JSON number kinds share the name "number", so error messages do not reveal integer
// versus float.
const char* KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

// Numbers are shown with their value. For example, 3.5 under "port" reports number 3.5 and the
// integer field port, while a string there reports only the kind "string".
Error TypeError(const Json& v, std::string_view key, std::string_view want) {
  std::string what = v.is_number() ? "number " + v.dump() : std::string(KindName(v));
  return Errorf("cannot decode %s into %s field %q", what, want, key);
}

// Each decoder leaves `out` alone for a JSON null, like a missing key.
Error DecodeString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, key, "string");
  out = v.get<std::string>();
  return {};
}

Error DecodeBool(const Json& v, std::string_view key, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, key, "bool");
  out = v.get<bool>();
  return {};
}

// Integers must be written as integers that fit in 64 bits: 1.0 and 1e3 are refused.
Error DecodeInt(const Json& v, std::string_view key, int64_t& out) {
  if (v.is_null()) return {};
  if (auto n = json::AsInt64(v)) {
    out = *n;
    return {};
  }
  return TypeError(v, key, "integer");
}

Error DecodeFloat(const Json& v, std::string_view key, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return TypeError(v, key, "number");
  out = v.get<double>();
  return {};
}

// Keys other than x, y, w and h are ignored, and a missing coordinate keeps what `out` already
// holds, which is 0 for a fresh placement.
Error DecodePlacement(const Json& v, std::string_view key, ScreenPlacement& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, key, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    double* f = nullptr;
    if (it.key() == "x") f = &out.x;
    else if (it.key() == "y") f = &out.y;
    else if (it.key() == "w") f = &out.w;
    else if (it.key() == "h") f = &out.h;
    if (f) {
      // The error names the coordinate key, such as "w", and not the screen id or the outer field.
      if (Error err = DecodeFloat(it.value(), it.key(), *f)) return err;
    }
  }
  return {};
}

Error DecodeScreens(const Json& v, std::string_view key, ScreenMap& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, key, "object");
  for (auto it = v.begin(); it != v.end(); ++it) {
    ScreenPlacement p;
    // The outer field name is passed down, so a non-object placement is reported under kvm_layout
    // or kvm_screens. Ids already in `out` that are absent from the JSON are kept.
    if (Error err = DecodePlacement(it.value(), key, p)) return err;
    out[it.key()] = p;
  }
  return {};
}

fv::json::Value EncodeScreens(const ScreenMap& m) {
  fv::json::Value obj = fv::json::Value::object();
  for (const auto& [id, p] : m) {  // std::map: ascending byte order
    fv::json::Value e = fv::json::Value::object();
    e["x"] = p.x;
    e["y"] = p.y;
    e["w"] = p.w;
    e["h"] = p.h;
    obj[id] = std::move(e);
  }
  return obj;
}

}  // namespace

fv::json::Value EncodeScreenMap(const ScreenMap& m) { return EncodeScreens(m); }

Error DecodeScreenMap(const nlohmann::json& v, ScreenMap& out) {
  // Errors from this entry point always name kvm_layout, whichever field the map came from.
  return DecodeScreens(v, "kvm_layout", out);
}

std::string defaultDeviceName() {
  // The buffer is zeroed and gethostname is given one byte less than its size, so the name stays
  // terminated even if it is truncated.
  char buf[HOST_NAME_MAX + 2] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name = TrimSpace(buf);
    if (!name.empty()) return name;
  }
  return "Ferrovane-linux";
}

Result<std::string> Dir() {
  if (auto d = GetEnv("FERROVANE_CONFIG_DIR"); d && !d->empty()) return *d;
  if (auto x = GetEnv("XDG_CONFIG_HOME"); x && !x->empty()) return JoinPath(*x, kDirName);
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return JoinPath(JoinPath(*home, ".config"), kDirName);
}

void migrateLegacyLorrimelDir(const std::string& newDir) {
  struct stat st {};
  // stat succeeding for anything at newDir, even a plain file, stops the migration.
  if (::stat(newDir.c_str(), &st) == 0) return;
  auto home = HomeDir();
  if (!home.ok()) return;
  std::string oldDir;
  // The legacy path follows XDG_CONFIG_HOME or HOME but never FERROVANE_CONFIG_DIR. HOME must be
  // set even when XDG_CONFIG_HOME is used.
  if (auto x = GetEnv("XDG_CONFIG_HOME"); x && !x->empty()) {
    oldDir = JoinPath(*x, kLegacyDirName);
  } else {
    oldDir = JoinPath(JoinPath(*home, ".config"), kLegacyDirName);
  }
  if (!FileExists(JoinPath(oldDir, kFileName))) return;
  (void)MkdirAll(DirName(newDir), 0700);
  (void)::rename(oldDir.c_str(), newDir.c_str());
}

Config Defaults() {
  Config c;
  c.DeviceName = defaultDeviceName();
  return c;
}

Error Unmarshal(std::string_view data, Config& cfg) {
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  // A document that is only null changes nothing in cfg.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Errorf("cannot decode %s into the configuration object", KindName(doc));

  // Keys are applied one by one, so an error on a later key leaves the earlier keys already
  // written into cfg.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    Error err;
    if (k == "device_name") err = DecodeString(v, k, cfg.DeviceName);
    else if (k == "port") err = DecodeInt(v, k, cfg.Port);
    else if (k == "paused") err = DecodeBool(v, k, cfg.Paused);
    else if (k == "file_size_cap_mb") err = DecodeInt(v, k, cfg.FileSizeCapMB);
    else if (k == "sync_text") err = DecodeBool(v, k, cfg.SyncText);
    else if (k == "sync_image") err = DecodeBool(v, k, cfg.SyncImage);
    else if (k == "sync_files") err = DecodeBool(v, k, cfg.SyncFiles);
    else if (k == "kvm_enabled") err = DecodeBool(v, k, cfg.KVMEnabled);
    else if (k == "kvm_side") err = DecodeString(v, k, cfg.KVMSide);
    else if (k == "kvm_master") err = DecodeBool(v, k, cfg.KVMMaster);
    else if (k == "kvm_screens") err = DecodeScreens(v, k, cfg.KVMScreens);
    else if (k == "kvm_layout") err = DecodeScreens(v, k, cfg.KVMLayout);
    else if (k == "kvm_master_id") err = DecodeString(v, k, cfg.KVMMasterID);
    else if (k == "kvm_layout_ver") err = DecodeInt(v, k, cfg.KVMLayoutVer);
    else if (k == "kvm_layout_origin") err = DecodeString(v, k, cfg.KVMLayoutOrigin);
    else if (k == "kvm_switch_delay_ms") err = DecodeInt(v, k, cfg.KVMSwitchDelayMS);
    else if (k == "kvm_corner_size") err = DecodeInt(v, k, cfg.KVMCornerSize);
    else if (k == "kvm_swap_modifiers") err = DecodeBool(v, k, cfg.KVMSwapModifiers);
    else if (k == "kvm_sensitivity") err = DecodeFloat(v, k, cfg.KVMSensitivity);
    if (err) return err;
  }
  return {};
}

std::string Config::Marshal() const {
  fv::json::Value o = fv::json::Value::object();
  o["device_name"] = DeviceName;
  o["port"] = Port;
  o["paused"] = Paused;
  o["file_size_cap_mb"] = FileSizeCapMB;
  o["sync_text"] = SyncText;
  o["sync_image"] = SyncImage;
  o["sync_files"] = SyncFiles;
  o["kvm_enabled"] = KVMEnabled;
  o["kvm_side"] = KVMSide;
  o["kvm_master"] = KVMMaster;
  // Empty or zero optional fields are left out. Reading the file back then keeps whatever cfg held
  // for them, which is an empty map, an empty string or 0.
  if (!KVMScreens.empty()) o["kvm_screens"] = EncodeScreens(KVMScreens);
  if (!KVMLayout.empty()) o["kvm_layout"] = EncodeScreens(KVMLayout);
  if (!KVMMasterID.empty()) o["kvm_master_id"] = KVMMasterID;
  if (KVMLayoutVer != 0) o["kvm_layout_ver"] = KVMLayoutVer;
  if (!KVMLayoutOrigin.empty()) o["kvm_layout_origin"] = KVMLayoutOrigin;
  o["kvm_switch_delay_ms"] = KVMSwitchDelayMS;
  o["kvm_corner_size"] = KVMCornerSize;
  o["kvm_swap_modifiers"] = KVMSwapModifiers;
  o["kvm_sensitivity"] = KVMSensitivity;
  return fv::json::EncodeIndent(o, 2);
}

Error Config::WriteData(std::string_view data) const {
  // A record that never got a directory, such as one from Defaults(), cannot be saved.
  if (dir_.empty()) return Error::New("config: no directory to write config.json to");
  return WriteFileAtomic(JoinPath(dir_, kFileName), data, 0600);
}

Error Config::Save() const { return WriteData(Marshal()); }

int64_t Config::FileSizeCapBytes() const {
  // For example, a cap of 0 or -5 becomes 100 MB, which is 104857600 bytes, and 3 becomes 3145728.
  int64_t mb = FileSizeCapMB <= 0 ? DefaultFileSizeCapMB : FileSizeCapMB;
  return mb * 1048576;
}

Result<Config> Load() {
  auto dir = Dir();
  if (!dir.ok()) return dir.error();
  // Migration must run before MkdirAll. Creating newDir first would make stat succeed, and the
  // legacy directory would then never be moved.
  migrateLegacyLorrimelDir(*dir);
  if (Error err = MkdirAll(*dir, 0700)) return Errorf("创建配置目录失败: %w", err);

  Config cfg = Defaults();
  cfg.set_dir(*dir);

  auto data = ReadFile(JoinPath(*dir, kFileName));
  if (!data.ok()) {
    // On first start the defaults are saved and returned as they are; the fill-ins below are not
    // needed because Defaults already set them.
    if (IsNotExist(data.error())) {
      if (Error err = cfg.Save()) return err;
      return cfg;
    }
    return Errorf("读取配置失败: %w", data.error());
  }
  if (Error err = Unmarshal(*data, cfg)) return Errorf("解析配置失败: %w", err);

  // Values the file set to empty or zero are replaced. For example, "port": 0 becomes 48512,
  // "file_size_cap_mb": -1 becomes 100, and an empty kvm_side becomes "right".
  if (cfg.DeviceName.empty()) cfg.DeviceName = defaultDeviceName();
  if (cfg.Port == 0) cfg.Port = DefaultPort;
  if (cfg.FileSizeCapMB <= 0) cfg.FileSizeCapMB = DefaultFileSizeCapMB;
  if (cfg.KVMSide.empty()) cfg.KVMSide = "right";
  return cfg;
}

void MigrateKVMLayout(Config& cfg, const std::string& selfID) {
  // Only a record without a layout and with a known selfID is changed, so running this again after
  // a layout exists does nothing.
  if (!cfg.KVMLayout.empty() || selfID.empty()) return;
  ScreenMap layout;
  layout[selfID] = ScreenPlacement{0, 0, 1600, 1000};
  // Older screens are copied after the self entry, so an older entry stored under selfID replaces
  // the default 1600 by 1000 rectangle at the origin.
  for (const auto& [id, p] : cfg.KVMScreens) layout[id] = p;
  cfg.KVMLayout = std::move(layout);
  cfg.KVMLayoutOrigin = selfID;
  // The master id and version 1 are set only when the older master flag was on; otherwise they
  // keep their loaded values.
  if (cfg.KVMMaster) {
    cfg.KVMMasterID = selfID;
    cfg.KVMLayoutVer = 1;
  }
}

}  // namespace fv::config
