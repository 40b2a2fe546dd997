// The documents the engine shows to the settings page and the tray: the status snapshot, the
// editable settings, and the JSON forms of the records the local API returns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "trust/trust.h"
#include "update/checker.h"

namespace fv::sync {

// Progress of the one file transfer shown to the user.
struct FileXferStatus {
  std::string Name;
  int64_t Count = 0;
  int64_t Sent = 0;
  int64_t Total = 0;
  bool Sending = false;
  std::string id;  // not serialised
};

// One clipboard history entry as the interfaces see it.
struct HistoryItem {
  int64_t ID = 0;
  std::string Type;
  std::string Source;
  std::string Label;
  int64_t Time = 0;
};

// The state of the pairing session shown to the user.
struct PairStatus {
  std::string State;    // "", "waiting", "ok", "error"
  std::string Code;     // on "error"
  std::string Message;  // on "error"
  std::optional<trust::Device> Device;  // on "ok"
};

// A newer release found by the update check, as the status shows it.
using UpdateInfo = update::Info;

struct PeerStatus {
  std::string DeviceID;
  std::string Name;
};

struct Status {
  std::string DeviceID;
  std::string DeviceName;
  std::string Platform = "linux";
  int64_t Port = 0;
  bool Paused = false;
  std::vector<PeerStatus> Peers;
  std::string LastActivity;
  bool AccessibilityGranted = true;
  bool AccessibilityNeedsRestart = false;
  std::string Version;
  int64_t LocalScreenW = 0;
  int64_t LocalScreenH = 0;
  std::vector<std::array<double, 4>> LocalDisplays;
  std::optional<UpdateInfo> UpdateAvailable;
  std::optional<FileXferStatus> FileXfer;
  std::string KVMCaptureError;
};

// The user-editable part of the configuration. KVMLayout is absent when the request had none
// (or null); an empty map is a request to clear the layout.
struct Settings {
  std::string DeviceName;
  int64_t Port = 0;
  int64_t FileSizeCapMB = 0;
  bool SyncText = false;
  bool SyncImage = false;
  bool SyncFiles = false;
  bool KVMEnabled = false;
  std::string KVMSide;
  int64_t KVMSwitchDelayMS = 0;
  int64_t KVMCornerSize = 0;
  bool KVMSwapModifiers = false;
  double KVMSensitivity = 0;
  std::optional<config::ScreenMap> KVMLayout;
  std::string KVMMasterID;
  int64_t KVMLayoutVer = 0;
};

json::Value ToJSON(const FileXferStatus& s);
json::Value ToJSON(const HistoryItem& h);
json::Value ToJSON(const PairStatus& p);
json::Value ToJSON(const Status& s);
json::Value ToJSON(const Settings& s);
json::Value DeviceJSON(const trust::Device& d);

// Decodes a settings document into an all-zero value: absent keys and nulls stay zero, unknown
// keys are ignored, a value of the wrong type (or a fraction for an integer) is an error.
Result<Settings> ParseSettings(std::string_view body);

// Limits a value to lo … hi.
int64_t clampInt(int64_t v, int64_t lo, int64_t hi);
double clampF64(double v, double lo, double hi);

// Layout helpers shared by the settings and the layout agreement.
bool screensEqual(const config::ScreenMap& a, const config::ScreenMap& b);
std::optional<config::ScreenMap> cloneScreens(const config::ScreenMap& m);
config::ScreenMap normalizeLayout(const config::ScreenMap& m);
// The next layout version: now in Unix ms when that is greater than cur, else cur + 1.
int64_t bumpVer(int64_t cur);
// Whether version a from origin oa wins over version b from origin ob.
bool layoutNewer(int64_t a, const std::string& oa, int64_t b, const std::string& ob);

}  // namespace fv::sync
