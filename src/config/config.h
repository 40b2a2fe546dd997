// The per-user settings record (config.json) and the configuration directory it lives in.
//
// The directory also holds the identity, the trust store, the log and the settings-page files;
// Dir() locates it, Load() reads the record (writing the defaults on first start) and Save()
// replaces the file atomically.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace fv::config {

inline constexpr int DefaultPort = 48512;
inline constexpr int DefaultFileSizeCapMB = 100;

// Name of the configuration directory, and of the one the program used under its former name.
inline constexpr std::string_view kDirName = "ferrovane";
inline constexpr std::string_view kLegacyDirName = "lorrimel";
inline constexpr std::string_view kFileName = "config.json";

// One screen's rectangle on the shared keyboard/mouse canvas, in canvas units.
struct ScreenPlacement {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
  bool operator==(const ScreenPlacement&) const = default;
};

using ScreenMap = std::map<std::string, ScreenPlacement>;  // device id -> placement

struct Config {
  std::string DeviceID;  // set from the identity after loading; never stored
  std::string DeviceName;
  int64_t Port = DefaultPort;
  bool Paused = false;
  int64_t FileSizeCapMB = DefaultFileSizeCapMB;
  bool SyncText = true;
  bool SyncImage = true;
  bool SyncFiles = true;
  bool KVMEnabled = false;
  std::string KVMSide = "right";
  bool KVMMaster = false;    // older form; read only when the first layout is made
  ScreenMap KVMScreens;      // older form; folded into KVMLayout by MigrateKVMLayout
  ScreenMap KVMLayout;
  std::string KVMMasterID;
  int64_t KVMLayoutVer = 0;
  std::string KVMLayoutOrigin;
  int64_t KVMSwitchDelayMS = 0;
  int64_t KVMCornerSize = 0;
  bool KVMSwapModifiers = false;
  double KVMSensitivity = 0;

  // Marshal then WriteData.
  Error Save() const;
  // The record as config.json bytes: two-blank indent, keys in field order, empty optional
  // keys left out, no line end after the closing brace.
  std::string Marshal() const;
  // Replaces config.json in dir() atomically with exactly these bytes (bits 0600).
  Error WriteData(std::string_view data) const;
  // The file size cap in bytes; a cap of 0 or less counts as the default.
  int64_t FileSizeCapBytes() const;

  // The directory the record was loaded from, where Save writes.
  const std::string& dir() const { return dir_; }
  void set_dir(std::string d) { dir_ = std::move(d); }

 private:
  std::string dir_;
};

// The configuration directory: $FERROVANE_CONFIG_DIR when set, else $XDG_CONFIG_HOME/ferrovane,
// else ~/.config/ferrovane. Creates nothing.
Result<std::string> Dir();

// Locates the directory (moving one of the former name into place), creates it with bits 0700
// and reads config.json over the defaults. A missing file is written with the defaults; a file
// that does not parse is an error and is left alone.
Result<Config> Load();

// A layout map as JSON ({id: {"x","y","w","h"}} in ascending id order) and back; decoding
// adds to `out` and reports a value of the wrong type.
fv::json::Value EncodeScreenMap(const ScreenMap& m);
Error DecodeScreenMap(const nlohmann::json& v, ScreenMap& out);

// A record holding only the defaults (device name from the host name).
Config Defaults();

// Decodes config.json bytes over the values already in cfg. Unknown keys are ignored, missing
// keys and null values keep what cfg holds, a value of the wrong type is an error.
Error Unmarshal(std::string_view data, Config& cfg);

// Gives a record without a layout its first one, built around selfID and the older per-screen
// settings. Changes only the record in memory.
void MigrateKVMLayout(Config& cfg, const std::string& selfID);

// The host name, or "Ferrovane-linux" when it is unknown or empty.
std::string defaultDeviceName();

// Moves the directory of the former name to newDir when newDir is missing and the old one has a
// config.json. Every failure is ignored.
void migrateLegacyLorrimelDir(const std::string& newDir);

}  // namespace fv::config
