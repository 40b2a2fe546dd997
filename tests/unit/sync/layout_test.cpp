#include "fixture.h"

namespace fv::sync::testing {
namespace {

using config::ScreenMap;
using config::ScreenPlacement;
using fv::testing::WaitFor;

int64_t nowMs() { return UnixMillis(); }

// The configuration is saved after the engine releases its lock, so tests poll the file.
bool fileHas(const std::string& path, const std::string& needle) {
  auto data = ReadFile(path);
  return data.ok() && data->find(needle) != std::string::npos;
}

TEST(Layout, VersionRulesAndNormalising) {
  struct Case {
    int64_t ver;
    std::string origin;
    bool newer;
  } cases[] = {{1000, "b2ff", true}, {1000, "a0ff", false}, {1000, "a1ff", false}, {999, "zz", false},
               {1001, "", true}};
  for (const auto& c : cases)
    EXPECT_EQ(layoutNewer(c.ver, c.origin, 1000, "a1ff"), c.newer) << c.ver << " " << c.origin;

  int64_t before = nowMs();
  int64_t v = bumpVer(5);
  EXPECT_GE(v, before);
  EXPECT_LE(v, nowMs());
  int64_t future = nowMs() + 3600000;
  EXPECT_EQ(bumpVer(future), future + 1);

  EXPECT_EQ(normalizeLayout({{"A", {-1777.78, 0, 1600, 1000}}, {"B", {0, 0, 1920, 1080}}}),
            (ScreenMap{{"A", {0, 0, 1600, 1000}}, {"B", {1777.78, 0, 1920, 1080}}}));
  EXPECT_EQ(normalizeLayout({{"A", {0, 0, 1, 1}}, {"B", {1600, -500, 1, 1}}}),
            (ScreenMap{{"A", {0, 500, 1, 1}}, {"B", {1600, 0, 1, 1}}}));
  EXPECT_TRUE(normalizeLayout({}).empty());
  EXPECT_FALSE(cloneScreens({}));
  EXPECT_TRUE(screensEqual({{"A", {1, 2, 3, 4}}}, {{"A", {1, 2, 3, 4}}}));
  EXPECT_FALSE(screensEqual({{"A", {1, 2, 3, 4}}}, {{"A", {1, 2, 3, 5}}}));
  EXPECT_FALSE(screensEqual({{"A", {1, 2, 3, 4}}}, {{"B", {1, 2, 3, 4}}}));
}

Message layoutFrame(const std::string& from, const std::string& body) {
  Message m;
  m.Header.Type = transport::MsgKVMLayout;
  m.Header.DeviceID = from;
  m.Body.assign(body.begin(), body.end());
  return m;
}

// A received layout is adopted only when newer, saved, handed to the KVM side when it is on,
// and passed on to the other peers.
TEST(Layout, AdoptNewerAndPassOn) {
  Device a("alpha"), b("beta");
  a.cfg->KVMLayout = {{"a1", {0, 0, 1600, 1000}}};
  a.cfg->KVMLayoutVer = 1000;
  a.cfg->KVMLayoutOrigin = "a1ff";
  a.cfg->KVMEnabled = true;
  a.Start();
  b.Start();
  int calls = 0;
  std::mutex mu;
  Settings got;
  a.core->SetKVMOptionsChangeHandler([&](const Settings& s) {
    std::lock_guard lk(mu);
    ++calls;
    got = s;
  });
  Link(a, b);
  ASSERT_TRUE(WaitFor([&] { return b.core->GetSettings().KVMLayoutVer == 1000; }));

  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  // The engine sends its own layout on connect.
  auto first = p.Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Header.Type, "kvm_layout");
  EXPECT_EQ(std::string(first->Body.begin(), first->Body.end()),
            R"({"layout":{"a1":{"x":0,"y":0,"w":1600,"h":1000}},"master_id":"","version":1000,"origin":"a1ff"})");

  const std::string from = p.dev.id->DeviceID;
  // Older, equal-version-lower-origin and garbage payloads change nothing.
  ASSERT_FALSE(p.conn->Send(layoutFrame(from, R"({"layout":null,"master_id":"x","version":999,"origin":"zz"})")));
  ASSERT_FALSE(p.conn->Send(layoutFrame(from, R"({"layout":null,"master_id":"x","version":1000,"origin":"a0ff"})")));
  ASSERT_FALSE(p.conn->Send(layoutFrame(from, R"({"layout":5,"master_id":"x","version":5000,"origin":"zz"})")));
  ASSERT_FALSE(p.conn->Send(layoutFrame(from, "not json")));
  // Equal version, greater origin: adopted as received (not normalised).
  ASSERT_FALSE(p.conn->Send(layoutFrame(
      from, R"({"layout":{"a1":{"x":-5,"y":0,"w":10,"h":10}},"master_id":"m1","version":1000,"origin":"b2ff"})")));
  ASSERT_TRUE(WaitFor([&] { return a.core->GetSettings().KVMMasterID == "m1"; }));
  EXPECT_EQ(a.cfg->KVMLayout.at("a1").x, -5);
  EXPECT_EQ(a.cfg->KVMLayoutOrigin, "b2ff");
  // The handler runs after the engine has stored the layout.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lk(mu);
    return calls == 1;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got.KVMMasterID, "m1");
  }
  ASSERT_TRUE(WaitFor([&] { return b.core->GetSettings().KVMMasterID == "m1"; }));  // passed on
  EXPECT_TRUE(WaitFor([&] { return fileHas(a.dir.file("config.json"), "\"kvm_master_id\": \"m1\""); }));

  // A newer empty layout with no master clears both.
  ASSERT_FALSE(p.conn->Send(layoutFrame(from, R"({"layout":null,"master_id":"","version":1200,"origin":"a1ff"})")));
  ASSERT_TRUE(WaitFor([&] { return a.core->GetSettings().KVMLayoutVer == 1200; }));
  EXPECT_TRUE(a.cfg->KVMLayout.empty());
  EXPECT_TRUE(a.cfg->KVMMasterID.empty());
  // The cleared layout travels on too.
  ASSERT_TRUE(WaitFor([&] { return b.core->GetSettings().KVMLayoutVer == 1200; }));
}

TEST(Layout, KVMOffAndPlacingEntries) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  int calls = 0;
  a.core->SetKVMOptionsChangeHandler([&](const Settings&) { ++calls; });
  // Nothing stored: no layout frame on connect.
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  ASSERT_FALSE(p.SendClip("marker", p.dev.id->DeviceID, UnixMillis()));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 1; }));
  Link(a, b);

  a.core->SetKVMLayoutEntry("dev9", {0, 0, 1920, 1080});
  int64_t v1 = a.cfg->KVMLayoutVer;
  EXPECT_GT(v1, 0);
  EXPECT_EQ(a.cfg->KVMLayoutOrigin, a.id->DeviceID);
  ASSERT_TRUE(WaitFor([&] { return b.core->GetSettings().KVMLayoutVer == v1; }));
  auto m = p.Next();  // the first frame the raw peer sees after connecting is the new layout
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Header.Type, "kvm_layout");
  EXPECT_EQ(m->Header.DeviceID, a.id->DeviceID);
  // The same placement again changes nothing.
  a.core->SetKVMLayoutEntry("dev9", {0, 0, 1920, 1080});
  EXPECT_EQ(a.cfg->KVMLayoutVer, v1);
  // B adopted it with KVM off: saved, but no handler; A's own placement calls none either.
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(WaitFor([&] { return fileHas(b.dir.file("config.json"), "dev9"); }));
}

}  // namespace
}  // namespace fv::sync::testing
