#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "fixture.h"

namespace fv::sync::testing {
namespace {

using fv::testing::WaitFor;

Settings parse(const std::string& body) {
  auto s = ParseSettings(body);
  EXPECT_TRUE(s.ok()) << body;
  return s.ok() ? *s : Settings();
}

// Stored settings as the page would send them back, with one field changed by `edit`.
template <class F>
Settings edited(Core& core, F edit) {
  Settings s = core.GetSettings();
  edit(s);
  return s;
}

TEST(Status, SnapshotDocument) {
  Device a("alpha");
  a.Start();
  json::Value st = ToJSON(a.core->Snapshot());
  EXPECT_EQ(st["device_id"], a.id->DeviceID);
  EXPECT_EQ(st["platform"], "linux");
  EXPECT_EQ(json::Encode(st["peers"]), "[]");
  EXPECT_EQ(st["accessibility_granted"], true);
  EXPECT_EQ(st["accessibility_needs_restart"], false);
  EXPECT_FALSE(st.contains("version"));
  EXPECT_FALSE(st.contains("update_available"));
  EXPECT_FALSE(st.contains("kvm_capture_error"));
  int64_t w = st["local_screen_w"], h = st["local_screen_h"];
  EXPECT_GT(w, 0);
  EXPECT_EQ(json::Encode(st["local_displays"]), Sprintf("[[0,0,%d,%d]]", w, h));

  a.core->SetVersion("0.8.1");
  a.core->SetUpdateInfo(UpdateInfo{"0.9.0", "2026-12-01", "https://x/deb", "https://x/notes"});
  a.core->SetKVMCaptureErrorProvider([] { return std::string("no input devices"); });
  st = ToJSON(a.core->Snapshot());
  EXPECT_EQ(st["version"], "0.8.1");
  EXPECT_EQ(json::Encode(st["update_available"]),
            R"({"version":"0.9.0","released_at":"2026-12-01","release_notes_url":"https://x/notes"})");
  EXPECT_EQ(st["kvm_capture_error"], "no input devices");

  // Two peers: listed by device id, whatever order they connected in.
  Device b("beta"), c("gamma");
  b.Start();
  c.Start();
  Device& first = b.id->DeviceID < c.id->DeviceID ? b : c;
  Device& second = &first == &b ? c : b;
  Link(a, second);
  Link(a, first);
  auto peers = a.core->Snapshot().Peers;
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].DeviceID, first.id->DeviceID);
  EXPECT_EQ(peers[0].Name, first.cfg->DeviceName);
  EXPECT_EQ(peers[1].DeviceID, second.id->DeviceID);
}

TEST(Settings, ParseAndEncode) {
  // Absent keys stay zero; unknown keys are ignored; null layout means none, {} means empty.
  Settings s = parse(R"({"device_name":"x","kvm_sensitivity":1.5,"other":[1],"kvm_layout":null})");
  EXPECT_EQ(s.DeviceName, "x");
  EXPECT_EQ(s.Port, 0);
  EXPECT_FALSE(s.SyncText);
  EXPECT_EQ(s.KVMSensitivity, 1.5);
  EXPECT_FALSE(s.KVMLayout);
  s = parse(R"({"kvm_layout":{}})");
  ASSERT_TRUE(s.KVMLayout);
  EXPECT_TRUE(s.KVMLayout->empty());
  for (const char* bad : {"{", "[]", R"({"port":"1"})", R"({"port":1.5})", R"({"sync_text":1})",
                          R"({"kvm_layout":{"a":{"x":"0"}}})", R"({"kvm_layout":[1]})"}) {
    EXPECT_FALSE(ParseSettings(bad).ok()) << bad;
  }
  Settings out;
  out.DeviceName = "n";
  out.Port = 48512;
  out.FileSizeCapMB = 100;
  out.KVMSide = "right";
  out.KVMSensitivity = 1;
  EXPECT_EQ(json::Encode(ToJSON(out)),
            R"({"device_name":"n","port":48512,"file_size_cap_mb":100,"sync_text":false,)"
            R"("sync_image":false,"sync_files":false,"kvm_enabled":false,"kvm_side":"right",)"
            R"("kvm_switch_delay_ms":0,"kvm_corner_size":0,"kvm_swap_modifiers":false,)"
            R"("kvm_sensitivity":1})");
}

TEST(Settings, UpdateRules) {
  Device d("alpha");
  d.Start();
  int64_t port = d.cfg->Port;
  int calls = 0;
  Settings got;
  d.core->SetKVMOptionsChangeHandler([&](const Settings& s) {
    ++calls;
    got = s;
  });

  // Clamping; an omitted switch turns it off; omitted port, cap, name and side keep theirs.
  auto [restart, err] = d.core->UpdateSettings(parse(
      R"({"sync_image":true,"sync_files":true,"kvm_switch_delay_ms":9000,"kvm_corner_size":-3,"kvm_sensitivity":12.5})"));
  EXPECT_FALSE(err);
  EXPECT_FALSE(restart);
  EXPECT_EQ(d.cfg->KVMSwitchDelayMS, 5000);
  EXPECT_EQ(d.cfg->KVMCornerSize, 0);
  EXPECT_EQ(d.cfg->KVMSensitivity, 10);
  EXPECT_FALSE(d.cfg->SyncText);
  EXPECT_EQ(d.cfg->Port, port);
  EXPECT_EQ(d.cfg->FileSizeCapMB, 100);
  EXPECT_EQ(d.cfg->DeviceName, "alpha");
  EXPECT_EQ(calls, 0);  // KVM is off: no handler call
  // The file on disk holds the new values.
  auto disk = ReadFile(d.dir.file("config.json"));
  ASSERT_TRUE(disk.ok());
  EXPECT_NE(disk->find("\"kvm_switch_delay_ms\": 5000"), std::string::npos) << *disk;

  // Name and port need a restart; so does switching KVM on, which calls no handler by itself.
  EXPECT_TRUE(d.core->UpdateSettings(edited(*d.core, [](Settings& s) { s.DeviceName = "renamed"; })).first);
  EXPECT_TRUE(d.core->UpdateSettings(edited(*d.core, [](Settings& s) { s.KVMEnabled = true; })).first);
  EXPECT_EQ(calls, 0);
  // With KVM on, a changed option goes to the handler and needs no restart.
  EXPECT_FALSE(d.core->UpdateSettings(edited(*d.core, [](Settings& s) { s.KVMSwitchDelayMS = 250; })).first);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.KVMSwitchDelayMS, 250);
  EXPECT_TRUE(got.DeviceName.empty());  // only the KVM fields are filled
  // Without a handler the same change needs a restart.
  d.core->SetKVMOptionsChangeHandler(nullptr);
  EXPECT_TRUE(d.core->UpdateSettings(edited(*d.core, [](Settings& s) { s.KVMSide = "left"; })).first);

  EXPECT_FALSE(d.core->SetPaused(true));
  EXPECT_TRUE(d.core->Snapshot().Paused);
  EXPECT_NE(ReadFile(d.dir.file("config.json"))->find("\"paused\": true"), std::string::npos);

  // A failed write is reported, the values stay in memory. (A directory in the file's place
  // makes the rename fail whatever rights the test runs with.)
  ASSERT_EQ(::unlink(d.dir.file("config.json").c_str()), 0);
  ASSERT_EQ(::mkdir(d.dir.file("config.json").c_str(), 0700), 0);
  auto [r2, werr] = d.core->UpdateSettings(edited(*d.core, [](Settings& s) { s.FileSizeCapMB = 7; }));
  EXPECT_TRUE(werr);
  EXPECT_EQ(d.cfg->FileSizeCapMB, 7);
  EXPECT_EQ(d.core->GetSettings().FileSizeCapMB, 7);
}

TEST(Settings, LayoutVersionRule) {
  Device a("alpha"), b("beta");
  a.cfg->KVMLayout = {{"dev1", {0, 0, 1600, 1000}}};
  a.cfg->KVMLayoutVer = 7;
  a.cfg->KVMLayoutOrigin = "dev1";
  a.Start();
  b.Start();
  Link(a, b);
  ASSERT_TRUE(WaitFor([&] { return b.cfg->KVMLayoutVer == 7; }));  // sent on connect

  // Based on an old version: layout and master ignored, the rest applied.
  Settings s = a.core->GetSettings();
  s.KVMLayoutVer = 5;
  s.KVMLayout = config::ScreenMap{{"dev1", {0, 0, 800, 600}}};
  s.KVMMasterID = "dev1";
  s.SyncText = false;
  a.core->UpdateSettings(s);
  EXPECT_TRUE(a.log.Has("settings: 忽略基于旧布局版本 5(当前 7)的布局 / 主控提交"));
  EXPECT_EQ(a.cfg->KVMLayoutVer, 7);
  EXPECT_EQ(a.cfg->KVMLayout.at("dev1").w, 1600);
  EXPECT_TRUE(a.cfg->KVMMasterID.empty());
  EXPECT_FALSE(a.cfg->SyncText);

  // The same layout again: no new version.
  s = a.core->GetSettings();
  a.core->UpdateSettings(s);
  EXPECT_EQ(a.cfg->KVMLayoutVer, 7);

  // A moved screen: normalised, new version with this device as origin, sent to the peer.
  s.KVMLayout = config::ScreenMap{{"dev1", {-100, 50, 1600, 1000}}, {"dev2", {1500, 50, 1920, 1080}}};
  a.core->UpdateSettings(s);
  EXPECT_GT(a.cfg->KVMLayoutVer, 7);
  EXPECT_EQ(a.cfg->KVMLayoutOrigin, a.id->DeviceID);
  EXPECT_EQ(a.cfg->KVMLayout.at("dev2"), (config::ScreenPlacement{1600, 0, 1920, 1080}));
  ASSERT_TRUE(WaitFor([&] { return b.core->GetSettings().KVMLayoutVer == a.cfg->KVMLayoutVer; }));

  // An empty layout object clears the stored one and is passed on as well.
  s = a.core->GetSettings();
  s.KVMLayout = config::ScreenMap{};
  a.core->UpdateSettings(s);
  EXPECT_TRUE(a.cfg->KVMLayout.empty());
  EXPECT_FALSE(a.core->GetSettings().KVMLayout);
  ASSERT_TRUE(WaitFor([&] { return !b.core->GetSettings().KVMLayout; }));
}

TEST(Status, ActivityText) {
  i18n::SetCurrent("en");
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(Core::activityDesc("activity.received", "text", 1700000000000), "received text · 22:13:20");
  EXPECT_EQ(Core::activityDesc("activity.sent", "video", 1700000000000), "sent video · 22:13:20");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace fv::sync::testing
