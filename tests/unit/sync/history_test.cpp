/*
 * Checks how the sync Core turns clipboard items into history labels and device names, and how the
 * history list behaves as a device copies items. The label cases pin three rules: text is cut to
 * 36 code points plus an ellipsis, whitespace is collapsed, and image sizes are rounded to whole
 * KB. HistoryDevice wraps a started Device so that each copy waits until the clipboard accepts it
 * and the newest entry shows its label. The later tests use it to check these behaviours: repeated
 * items move to the top, the list is capped at 30, a size budget evicts text and images but keeps
 * files, and old entries can be reapplied across two linked devices.
 */
#include "fixture.h"

namespace fv::sync::testing {
namespace {

using clipboard::ClipItem;
using fv::testing::WaitFor;

// Image sizes round half to even. 1536 bytes is 1.5 KB and 2560 bytes is 2.5 KB, and both show as
// 2. 3584 bytes is 3.5 KB and shows as 4. For files, the 📎 and its space count toward the same
// 36-code-point limit, so 34 name characters remain.
TEST(History, Labels) {
  // Labels are localised, so English is set for "(empty text)" and "Image" to match.
  i18n::SetCurrent("en");
  struct Case {
    ClipItem item;
    std::string want;
  } cases[] = {
      {clipboard::NewTextItem(std::string(40, 'x')), std::string(36, 'x') + "…"},
      {clipboard::NewTextItem(std::string(36, 'y')), std::string(36, 'y')},
      {clipboard::NewTextItem(" \n\r\t  "), "(empty text)"},
      {clipboard::NewTextItem("  a\n\nb \u3000 c  "), "a b c"},
      {clipboard::NewTextItem(std::string(37, 'z') /* code points, not bytes */), std::string(36, 'z') + "…"},
      {clipboard::NewTextItem("中文中文中文中文中文中文中文中文中文中文"), "中文中文中文中文中文中文中文中文中文中文"},
      {clipboard::NewFilesItem({{"/tmp/x/a.txt", 1}, {"/tmp/y/b.txt", 2}}), "📎 a.txt, b.txt"},
      {clipboard::NewFilesItem({{"/t/" + std::string(40, 'f'), 1}}), "📎 " + std::string(34, 'f') + "…"},
      {clipboard::NewImageItem(Bytes(1536)), "🖼 Image (2 KB)"},
      {clipboard::NewImageItem(Bytes(2560)), "🖼 Image (2 KB)"},
      {clipboard::NewImageItem(Bytes(3584)), "🖼 Image (4 KB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Core::historyLabel(c.item), c.want);
}

TEST(History, Sources) {
  i18n::SetCurrent("en");
  // The ".local" suffix is dropped from a name. With no name, the first 8 characters of the ID are
  // used, a shorter ID is used whole, and both empty give the localised placeholder.
  EXPECT_EQ(Core::displayName("mac.local", "0123456789abcdef"), "mac");
  EXPECT_EQ(Core::displayName("", "0123456789abcdef"), "01234567");
  EXPECT_EQ(Core::displayName("", "short"), "short");
  EXPECT_EQ(Core::displayName("", ""), "unknown device");
  EXPECT_TRUE(Core::isUnder("/a/b/c", "/a/b"));
  EXPECT_TRUE(Core::isUnder("/a/b", "/a/b"));
  // isUnder compares whole path components: "/a/bc" shares the text prefix with "/a/b" but is not
  // under it, while a path counts as under itself.
  EXPECT_FALSE(Core::isUnder("/a/bc", "/a/b"));
  EXPECT_FALSE(Core::isUnder("/a", "/a/b"));
}

struct HistoryDevice : Device {
  // The host name ends in ".local", so entries' Source shows the stripped form.
  HistoryDevice() : Device("alpha.local") { Start(); }
  void CopyAndWait(const ClipItem& item, size_t historyLen) {
    // Copy is retried under WaitFor until it reports success.
    ASSERT_TRUE(WaitFor([&] { return cb->Copy(item); }));
    ASSERT_TRUE(WaitFor([&] {
      auto h = core->History();
      // History is updated asynchronously, so both the length and the head label are polled. The
      // log is printed if they never match.
      return h.size() == historyLen && !h.empty() && h[0].Label == Core::historyLabel(item);
    })) << log.All();
  }
};

TEST(History, DedupeAndOrder) {
  HistoryDevice d;
  d.CopyAndWait(clipboard::NewTextItem("A"), 1);
  d.CopyAndWait(clipboard::NewTextItem("B"), 2);
  auto before = d.core->History();
  // Copying "A" again keeps the length at 2. The old entry is not duplicated; it moves to the
  // front with a larger ID.
  d.CopyAndWait(clipboard::NewTextItem("A"), 2);
  auto h = d.core->History();
  EXPECT_EQ(h[0].Label, "A");
  EXPECT_EQ(h[1].Label, "B");
  EXPECT_GT(h[0].ID, before[0].ID);
  EXPECT_EQ(h[0].Source, "alpha");  // ".local" is dropped
  d.core->ClearHistory();
  EXPECT_TRUE(d.core->History().empty());
}

TEST(History, CapAndBudget) {
  HistoryDevice d;
  for (int i = 0; i < 31; ++i)
    d.CopyAndWait(clipboard::NewTextItem("item " + std::to_string(i)), size_t(std::min(i + 1, 30)));
  auto h = d.core->History();
  EXPECT_EQ(h.back().Label, "item 1");  // item 0 was pushed out
  // A 70 MB image as newest keeps only itself among text and image entries; files stay.
  fv::testing::TempDir files;
  ASSERT_FALSE(WriteFile(files.file("f.txt"), "x"));
  // The expression is 30. The cap is already reached, so adding a files entry leaves the length
  // unchanged.
  d.CopyAndWait(clipboard::NewFilesItem({{files.file("f.txt"), 1}}), 31 > 30 ? 30 : 31);
  Bytes big(70 * 1024 * 1024, 7);
  auto img = clipboard::NewImageItem(big);
  ASSERT_TRUE(WaitFor([&] { return d.cb->Copy(img); }));
  // After the 70 MB image, only the image and the files entry survive the budget, so the length
  // falls from 30 to 2.
  ASSERT_TRUE(WaitFor([&] { return d.core->History().size() == 2; })) << d.log.All();
  h = d.core->History();
  EXPECT_EQ(h[0].Type, "image");
  EXPECT_EQ(h[1].Type, "files");
}

TEST(History, ApplyTextAndVanishedFiles) {
  Device a("alpha"), b("beta");
  a.Start();
  b.Start();
  Link(a, b);
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(clipboard::NewTextItem("old")); }));
  NextMilli();
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(clipboard::NewTextItem("new")); }));
  // Two writes on b show that both copies reached the peer before history is examined.
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 2; })) << a.log.All() << b.log.All();
  auto h = a.core->History();
  ASSERT_EQ(h.size(), 2u);
  NextMilli();
  // ApplyHistory returns a falsy error on success. Applying the older entry writes it to a's
  // clipboard, sends it to b as a third write, and moves it to the top.
  ASSERT_FALSE(a.core->ApplyHistory(h[1].ID));
  EXPECT_EQ(a.cb->Written().back().Text, "old");
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 3; }));
  EXPECT_EQ(b.cb->Written().back().Text, "old");
  EXPECT_EQ(a.core->History()[0].Label, "old");
  // An ID with no entry yields errNoHistory.
  EXPECT_TRUE(a.core->ApplyHistory(9999).is(errNoHistory()));

  fv::testing::TempDir files;
  ASSERT_FALSE(WriteFile(files.file("gone.txt"), "x"));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(clipboard::NewFilesItem({{files.file("gone.txt"), 1}})); }));
  ASSERT_TRUE(WaitFor([&] { return a.core->History().size() == 3; }));
  int64_t id = a.core->History()[0].ID;
  ::unlink(files.file("gone.txt").c_str());
  // Once the file is deleted, applying its entry fails with ErrHistoryFilesGone and the entry is
  // removed, so the length drops from 3 to 2.
  EXPECT_TRUE(a.core->ApplyHistory(id).is(ErrHistoryFilesGone()));
  EXPECT_EQ(a.core->History().size(), 2u);
}

}  // namespace
}  // namespace fv::sync::testing
