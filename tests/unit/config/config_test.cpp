/*
 * Tests config loading and saving: which directory is chosen from the environment, the defaults
 * written on first start, the exact bytes Marshal writes, decoding over defaults with mending,
 * rejected input, wrapped read and directory errors, moving a legacy directory, the file size cap,
 * KVM layout migration and atomic saving. The ConfigEnv fixture saves the three variables that
 * decide the directory, points HOME at a temporary directory and selects an explicit directory
 * under it; it restores the variables afterwards. The helpers list directories, read permission
 * bits and read files, so tests can check that no stray temporary files remain and that files they
 * should not touch keep their content.
 */
#include "config/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "testsupport.h"

namespace fv::config {
namespace {

// Names in dir except "." and ".."; a directory that cannot be opened gives an empty set, so
// comparing against {"config.json"} also fails when the directory is missing.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

// Permission bits including setuid, setgid and sticky; 0 when stat fails, so a missing path fails
// the 0700 and 0600 checks.
mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A missing file yields a marker string, so a file that is absent is told apart from one whose
// content is empty.
std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? r.value() : std::string("<missing>");
}

// Sets the three variables that decide the directory and restores them afterwards.
class ConfigEnv : public ::testing::Test {
 protected:
  // Values are saved before they are changed. XDG_CONFIG_HOME is unset and HOME moved into the
  // temporary directory, so paths derived from HOME, including the legacy .config directory, stay
  // inside it.
  void SetUp() override {
    for (const char* n : kVars) {
      const char* v = std::getenv(n);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", tmp_.path().c_str(), 1);
    UseDir(tmp_.file("cfg"));
  }
  // saved_[i] belongs to kVars[i]; variables that were unset before the test are unset again.
  void TearDown() override {
    for (size_t i = 0; i < std::size(kVars); i++) {
      if (saved_[i]) ::setenv(kVars[i], saved_[i]->c_str(), 1);
      else ::unsetenv(kVars[i]);
    }
  }
  void UseDir(const std::string& d) { ::setenv("FERROVANE_CONFIG_DIR", d.c_str(), 1); }
  std::string dir() const { return tmp_.file("cfg"); }
  std::string file() const { return tmp_.file("cfg/config.json"); }
  // MkdirAll and WriteFile return an error that tests false on success, which is what these
  // ASSERT_FALSE checks rely on.
  void WriteConfig(const std::string& content) {
    ASSERT_FALSE(MkdirAll(dir(), 0700));
    ASSERT_FALSE(WriteFile(file(), content));
  }

  static constexpr const char* kVars[] = {"FERROVANE_CONFIG_DIR", "XDG_CONFIG_HOME", "HOME"};
  fv::testing::TempDir tmp_;
  std::vector<std::optional<std::string>> saved_;
};

// The exact bytes of a freshly written file. The empty KVM maps and empty strings such as
// kvm_master_id are absent here, while the full record below shows them. The device name depends
// on the host, so it is encoded with the same JSON encoder.
std::string DefaultBytes() {
  return "{\n"
         "  \"device_name\": " + fv::json::EncodeString(defaultDeviceName()) + ",\n"
         "  \"port\": 48512,\n"
         "  \"paused\": false,\n"
         "  \"file_size_cap_mb\": 100,\n"
         "  \"sync_text\": true,\n"
         "  \"sync_image\": true,\n"
         "  \"sync_files\": true,\n"
         "  \"kvm_enabled\": false,\n"
         "  \"kvm_side\": \"right\",\n"
         "  \"kvm_master\": false,\n"
         "  \"kvm_switch_delay_ms\": 0,\n"
         "  \"kvm_corner_size\": 0,\n"
         "  \"kvm_swap_modifiers\": false,\n"
         "  \"kvm_sensitivity\": 0\n"
         "}";
}

// Every missing parent is created; the directory gets mode 0700 and the file 0600, and only
// config.json is left, so no temporary file remains.
TEST_F(ConfigEnv, FirstStartCreatesDirectoryAndWritesDefaults) {
  UseDir(tmp_.file("deep/er/cfg"));
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::string d = tmp_.file("deep/er/cfg");
  EXPECT_EQ(cfg->dir(), d);
  EXPECT_EQ(Mode(d), 0700u);
  EXPECT_EQ(Mode(d + "/config.json"), 0600u);
  EXPECT_EQ(Slurp(d + "/config.json"), DefaultBytes());
  EXPECT_EQ(cfg->Port, 48512);
  EXPECT_EQ(cfg->FileSizeCapMB, 100);
  EXPECT_TRUE(cfg->SyncText && cfg->SyncImage && cfg->SyncFiles);
  EXPECT_EQ(cfg->KVMSide, "right");
  EXPECT_EQ(cfg->DeviceName, defaultDeviceName());
  EXPECT_FALSE(defaultDeviceName().empty());
  EXPECT_TRUE(cfg->DeviceID.empty());
  EXPECT_EQ(ListDir(d), std::set<std::string>{"config.json"});
}

TEST(ConfigMarshal, ExactBytesOfAFullRecord) {
  Config c = Defaults();
  c.DeviceName = "Desk <A&B>";
  c.Port = 40000;
  c.Paused = true;
  c.FileSizeCapMB = 7;
  c.SyncImage = false;
  c.KVMEnabled = true;
  c.KVMSide = "top";
  c.KVMMaster = true;
  c.KVMScreens["zz"] = {-0.5, 0, 1e21, 1e-7};
  c.KVMLayout["b2"] = {1600, 0, 16000.0 / 9.0, 1000};
  c.KVMLayout["B1"] = {0, 0, 1600, 1000};
  c.KVMMasterID = "b2";
  c.KVMLayoutVer = 12;
  c.KVMLayoutOrigin = "B1";
  c.KVMSwitchDelayMS = 250;
  c.KVMCornerSize = 3;
  c.KVMSwapModifiers = true;
  c.KVMSensitivity = 1.25;
  const std::string want =
      "{\n"
      "  \"device_name\": \"Desk \\u003cA\\u0026B\\u003e\",\n"
      "  \"port\": 40000,\n"
      "  \"paused\": true,\n"
      "  \"file_size_cap_mb\": 7,\n"
      "  \"sync_text\": true,\n"
      "  \"sync_image\": false,\n"
      "  \"sync_files\": true,\n"
      "  \"kvm_enabled\": true,\n"
      "  \"kvm_side\": \"top\",\n"
      "  \"kvm_master\": true,\n"
      "  \"kvm_screens\": {\n"
      "    \"zz\": {\n"
      "      \"x\": -0.5,\n"
      "      \"y\": 0,\n"
      "      \"w\": 1e+21,\n"
      "      \"h\": 1e-7\n"
      "    }\n"
      "  },\n"
      "  \"kvm_layout\": {\n"
      "    \"B1\": {\n"
      "      \"x\": 0,\n"
      "      \"y\": 0,\n"
      "      \"w\": 1600,\n"
      "      \"h\": 1000\n"
      "    },\n"
      "    \"b2\": {\n"
      "      \"x\": 1600,\n"
      "      \"y\": 0,\n"
      "      \"w\": 1777.7777777777778,\n"
      "      \"h\": 1000\n"
      "    }\n"
      "  },\n"
      "  \"kvm_master_id\": \"b2\",\n"
      "  \"kvm_layout_ver\": 12,\n"
      "  \"kvm_layout_origin\": \"B1\",\n"
      "  \"kvm_switch_delay_ms\": 250,\n"
      "  \"kvm_corner_size\": 3,\n"
      "  \"kvm_swap_modifiers\": true,\n"
      "  \"kvm_sensitivity\": 1.25\n"
      "}";
  EXPECT_EQ(c.Marshal(), want);

  // What was written reads back as the same record.
  Config back;
  ASSERT_FALSE(Unmarshal(want, back));
  EXPECT_EQ(back.DeviceName, c.DeviceName);
  EXPECT_EQ(back.KVMLayout, c.KVMLayout);
  EXPECT_EQ(back.KVMScreens, c.KVMScreens);
  EXPECT_EQ(back.Marshal(), want);
}

// A file that is only partly filled is read over the defaults but written back unchanged.
TEST_F(ConfigEnv, PartialFileKeepsDefaultsAndIsNotRewritten) {
  const std::string content = "{\"sync_text\": false}";
  WriteConfig(content);
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_FALSE(cfg->SyncText);
  Config want = Defaults();
  want.SyncText = false;
  EXPECT_EQ(cfg->Marshal(), want.Marshal());
  EXPECT_EQ(Slurp(file()), content);
}

// Each case writes a file and compares the result with the defaults after its own change. Port 0,
// a negative cap and empty strings fall back to the defaults, but port -3 is kept. Key match is
// case-sensitive ("Port" is ignored). A null value keeps the default, the last duplicate wins,
// missing rectangle fields are 0, and an integer is accepted for a floating field. None of these
// files is rewritten.
TEST_F(ConfigEnv, DecodesOverDefaultsAndMends) {
  struct Case {
    const char* name;
    const char* content;
    std::function<void(Config&)> want;  // applied to the defaults
  };
  const Case cases[] = {
      {"zero and empty values are mended",
       R"({"port": 0, "file_size_cap_mb": -5, "kvm_side": "", "device_name": ""})",
       [](Config&) {}},
      {"negative port stays", R"({"port": -3})", [](Config& c) { c.Port = -3; }},
      {"unknown keys ignored",
       R"({"port": 5000, "future": {"x": [1, 2]}, "device_name": "desk", "Port": 1})",
       [](Config& c) {
         c.Port = 5000;
         c.DeviceName = "desk";
       }},
      {"null values keep defaults", R"({"port": null, "kvm_layout": null, "sync_files": null})",
       [](Config&) {}},
      {"top-level null", "null", [](Config&) {}},
      {"later duplicate wins", R"({"port": 1, "port": 2})", [](Config& c) { c.Port = 2; }},
      {"layout read", R"({"kvm_layout": {"a": {"x": 1.5, "w": 2}, "b": null}, "kvm_layout_ver": 4})",
       [](Config& c) {
         c.KVMLayout["a"] = {1.5, 0, 2, 0};
         c.KVMLayout["b"] = {};
         c.KVMLayoutVer = 4;
       }},
      {"sensitivity from an integer", R"({"kvm_sensitivity": 2})",
       [](Config& c) { c.KVMSensitivity = 2; }},
  };
  // WriteConfig overwrites the same file each round, so the cases do not affect each other.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    WriteConfig(tc.content);
    auto cfg = Load();
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    Config want = Defaults();
    tc.want(want);
    EXPECT_EQ(cfg->Marshal(), want.Marshal());
    EXPECT_EQ(Slurp(file()), tc.content);
  }
}

// Rejected input: bad or trailing JSON, a top level that is not an object, wrong value types,
// non-integers and integers too large for the field. Each gives an error with the fixed parse
// prefix and a cause, and the file and directory are left exactly as they were.
TEST_F(ConfigEnv, UnparsableFileFailsAndIsLeftAlone) {
  const char* cases[] = {
      "",
      "{",
      "not json",
      "{} trailing",
      "[1]",
      "\"text\"",
      R"({"port": "48512"})",
      R"({"port": 1.5})",
      R"({"port": 1e3})",
      R"({"port": 99999999999999999999})",
      R"({"kvm_layout_ver": 9223372036854775808})",
      R"({"sync_text": "yes"})",
      R"({"sync_text": 0})",
      R"({"device_name": 5})",
      R"({"kvm_layout": []})",
      R"({"kvm_screens": {"a": 1}})",
      R"({"kvm_layout": {"a": {"x": "1"}}})",
      R"({"kvm_sensitivity": true})",
  };
  for (const char* content : cases) {
    SCOPED_TRACE(content);
    WriteConfig(content);
    auto cfg = Load();
    ASSERT_FALSE(cfg.ok());
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the prefix.
    EXPECT_EQ(cfg.error().message().rfind("解析配置失败: ", 0), 0u) << cfg.error().message();
    EXPECT_TRUE(cfg.error().cause());
    EXPECT_EQ(Slurp(file()), content);
    EXPECT_EQ(ListDir(dir()), std::set<std::string>{"config.json"});
  }
}

// A directory in place of config.json gives a read error; a plain file on the path of the
// directory gives a directory creation error, each with its own prefix.
TEST_F(ConfigEnv, ReadAndDirectoryErrorsAreWrapped) {
  // config.json that cannot be read as a file.
  ASSERT_FALSE(MkdirAll(file() + "/sub"));
  auto cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("读取配置失败: ", 0), 0u) << cfg.error().message();

  // A directory that cannot be created because a file is in the way.
  ASSERT_FALSE(WriteFile(tmp_.file("plain"), "x"));
  UseDir(tmp_.file("plain/cfg"));
  cfg = Load();
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message().rfind("创建配置目录失败: ", 0), 0u) << cfg.error().message();
}

// Priority: the explicit variable, then XDG_CONFIG_HOME plus the program's directory name, then
// HOME/.config. An empty value counts as unset, and with none of them set both Dir and Load fail.
TEST_F(ConfigEnv, DirFollowsEnvironment) {
  UseDir("/some/where");
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  EXPECT_EQ(Dir().value(), "/some/where");
  UseDir("");
  EXPECT_EQ(Dir().value(), "/xdg/ferrovane");
  ::setenv("XDG_CONFIG_HOME", "", 1);
  ::setenv("HOME", "/home/me", 1);
  EXPECT_EQ(Dir().value(), "/home/me/.config/ferrovane");
  ::unsetenv("HOME");
  EXPECT_FALSE(Dir().ok());
  EXPECT_FALSE(Load().ok());
}

// With no explicit directory, a legacy directory under HOME/.config that holds a config.json is
// moved whole, other files included, and the old path disappears.
TEST_F(ConfigEnv, LegacyDirectoryIsMovedIntoPlace) {
  ::unsetenv("FERROVANE_CONFIG_DIR");
  std::string old = tmp_.file(".config/lorrimel");
  ASSERT_FALSE(MkdirAll(old));
  ASSERT_FALSE(WriteFile(old + "/config.json", R"({"device_name": "old-name", "port": 41000})"));
  ASSERT_FALSE(WriteFile(old + "/cert.pem", "CERT"));

  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::string now = tmp_.file(".config/ferrovane");
  EXPECT_EQ(cfg->dir(), now);
  EXPECT_EQ(cfg->DeviceName, "old-name");
  EXPECT_EQ(cfg->Port, 41000);
  EXPECT_EQ(Slurp(now + "/cert.pem"), "CERT");
  EXPECT_FALSE(FileExists(old));
}

// With XDG_CONFIG_HOME set, the legacy directory is looked for there and is moved into the
// explicit directory, which does not exist yet.
TEST_F(ConfigEnv, LegacyMoveUnderXdgAndExplicitDirectory) {
  ::setenv("XDG_CONFIG_HOME", tmp_.file("xdg").c_str(), 1);
  std::string old = tmp_.file("xdg/lorrimel");
  ASSERT_FALSE(MkdirAll(old));
  ASSERT_FALSE(WriteFile(old + "/config.json", R"({"port": 41001})"));
  UseDir(tmp_.file("explicit/fv"));  // missing: the old directory moves here

  auto cfg = Load();
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->Port, 41001);
  EXPECT_FALSE(FileExists(old));
}

// The first Load finds no config.json in the legacy directory, so it leaves it alone and creates
// the new directory with defaults. The second Load finds that new directory, so the legacy config
// is not moved and the port stays 48512.
TEST_F(ConfigEnv, LegacyDirectoryStaysWhenNotApplicable) {
  ::unsetenv("FERROVANE_CONFIG_DIR");
  std::string old = tmp_.file(".config/lorrimel");
  std::string now = tmp_.file(".config/ferrovane");

  // Without a config.json the old directory is not the program's.
  ASSERT_FALSE(MkdirAll(old));
  ASSERT_FALSE(WriteFile(old + "/other", "x"));
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(FileExists(old + "/other"));
  EXPECT_FALSE(FileExists(now + "/other"));

  // An existing new directory is never replaced.
  ASSERT_FALSE(WriteFile(old + "/config.json", R"({"port": 41002})"));
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->Port, 48512);
  EXPECT_TRUE(FileExists(old + "/config.json"));
}

// A cap of 0 or below falls back to 100 MB; 4096 MB gives 4294967296, a byte count that does not
// fit in 32 bits.
TEST(ConfigFileSizeCap, BytesFromMegabytes) {
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 104857600}, {-1, 104857600}, {100, 104857600}, {1, 1048576}, {4096, 4294967296}};
  for (auto [mb, want] : cases) {
    Config c;
    c.FileSizeCapMB = mb;
    EXPECT_EQ(c.FileSizeCapBytes(), want) << mb;
  }
}

// When no layout exists, one is built from the old screen map. A non-master gets its own entry at
// 0,0 with size 1600x1000, an empty master id and version 0. A master that already has its own
// entry in the screen map keeps that entry and gets itself as master id and version 1. In both
// cases the origin is the given id and the old map is kept.
TEST(ConfigMigrateKVMLayout, BuildsFirstLayout) {
  Config c;
  c.KVMScreens["peer"] = {1600, 0, 1920, 1080};
  MigrateKVMLayout(c, "self");
  ScreenMap want{{"self", {0, 0, 1600, 1000}}, {"peer", {1600, 0, 1920, 1080}}};
  EXPECT_EQ(c.KVMLayout, want);
  EXPECT_EQ(c.KVMLayoutOrigin, "self");
  EXPECT_EQ(c.KVMMasterID, "");
  EXPECT_EQ(c.KVMLayoutVer, 0);
  EXPECT_EQ(c.KVMScreens.size(), 1u);

  Config m;
  m.KVMMaster = true;
  m.KVMScreens["self"] = {10, 20, 30, 40};  // replaces the made-up entry
  MigrateKVMLayout(m, "self");
  EXPECT_EQ(m.KVMLayout, (ScreenMap{{"self", {10, 20, 30, 40}}}));
  EXPECT_EQ(m.KVMMasterID, "self");
  EXPECT_EQ(m.KVMLayoutVer, 1);
}

// An existing layout or an empty id leaves the record byte for byte unchanged.
TEST(ConfigMigrateKVMLayout, LeavesExistingLayoutOrMissingIdAlone) {
  Config has;
  has.KVMMaster = true;
  has.KVMLayout["x"] = {1, 2, 3, 4};
  std::string before = has.Marshal();
  MigrateKVMLayout(has, "self");
  EXPECT_EQ(has.Marshal(), before);

  Config noid;
  noid.KVMMaster = true;
  noid.KVMScreens["p"] = {1, 1, 1, 1};
  before = noid.Marshal();
  MigrateKVMLayout(noid, "");
  EXPECT_EQ(noid.Marshal(), before);
}

// A non-empty directory where config.json was makes the final rename fail; Save reports the error,
// removes its temporary file and leaves the directory alone.
TEST_F(ConfigEnv, FailedWriteLeavesNoTemporaryFile) {
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  // Replace config.json by a non-empty directory so that the final rename fails.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_FALSE(MkdirAll(file() + "/keep"));
  cfg->Port = 1;
  EXPECT_TRUE(cfg->Save());
  EXPECT_EQ(ListDir(dir()), std::set<std::string>{"config.json"});
  EXPECT_EQ(ListDir(file()), std::set<std::string>{"keep"});
}

// Save writes exactly the bytes of Marshal with mode 0600, and loading them again gives the same
// record; a Config that was never loaded has no directory, so Save fails.
TEST_F(ConfigEnv, SaveReplacesFileAtomicallyWithMarshalBytes) {
  auto cfg = Load();
  ASSERT_TRUE(cfg.ok());
  cfg->KVMLayoutVer = 3;
  cfg->KVMLayout["a"] = {0, 0, 1600, 1000};
  ASSERT_FALSE(cfg->Save());
  EXPECT_EQ(Slurp(file()), cfg->Marshal());
  EXPECT_EQ(Mode(file()), 0600u);
  auto again = Load();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Marshal(), cfg->Marshal());

  Config nowhere;  // not loaded: no directory to write to
  EXPECT_TRUE(nowhere.Save());
}

}  // namespace
}  // namespace fv::config
