// The settings page as built into the program: its text table, that it needs nothing from the
// network, and its script's behaviour under node.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "testsupport.h"
#include "ui/server.h"

namespace fv::ui {
namespace {

// Both text tables must list exactly these keys in exactly this order, because the test compares
// the whole key vector and not a set. Adding, removing or reordering a key means changing both
// tables, this list and the count asserted in the test below.
const std::vector<std::string> kPageKeys = {
    "page.title", "tab.overview", "tab.devices", "tab.settings", "overview.sync_state",
    "overview.status", "overview.last_activity", "overview.local", "overview.port",
    "overview.version", "overview.peers", "xfer.label", "state.running", "state.paused",
    "peers.empty_offline", "onboard.overview", "onboard.add_link", "onboard.step1",
    "onboard.step2", "onboard.step3", "history.title", "history.search", "history.clear",
    "history.empty", "history.no_match", "history.applied", "history.cleared", "devices.paired",
    "devices.empty", "devices.online", "devices.offline", "devices.lastseen", "devices.fp",
    "time.justnow", "time.min", "time.hour", "time.day", "devices.unpair", "devices.unpair_arm",
    "devices.unpair_done", "devices.add", "pair.mode.show", "pair.mode.connect", "pair.show.hint",
    "pair.show.gen", "pair.show.waiting", "pair.show.ok", "pair.connect.hint", "pair.connect.host",
    "pair.connect.pin", "pair.connect.submit", "pair.connect.doing", "pair.connect.ok",
    "pair.connect.fail", "pair.err.ip", "pair.err.pin", "pair.fail.hint", "pair.err.proto",
    "pair.err.identity", "pair.err.timeout", "pair.show.regen", "kvm.layout", "kvm.side",
    "kvm.canvas.local", "kvm.master.cur", "kvm.master.none_web", "settings.device_name",
    "settings.port", "settings.restart_hint", "settings.file_cap", "settings.sync_text",
    "settings.sync_image", "settings.sync_files", "settings.save", "settings.saving",
    "settings.save_fail", "settings.saved", "settings.saved_restart", "kvm.status.off",
    "kvm.status.need_ax", "kvm.status.waiting", "kvm.status.no_master", "kvm.status.ready",
    "kvm.status.controlled", "kvm.status.master_off", "kvm.header", "kvm.restart_hint",
    "kvm.enable", "kvm.side_hint", "kvm.side.left", "kvm.side.right", "kvm.side.top",
    "kvm.side.bottom", "kvm.swap_mods", "kvm.swap_mods_hint", "kvm.switch_delay",
    "kvm.delay.off", "kvm.corner", "kvm.corner_hint", "kvm.corner.off", "kvm.sensitivity",
    "kvm.sens.auto", "kvm.tip",
};

// The keys of one text table ("const NAME = { ... };"), in order, with their texts.
std::vector<std::pair<std::string, std::string>> tableOf(const std::string& name) {
  // indexHTML is the page text built into the program; each call scans it again, so each table is
  // parsed on its own.
  std::string page(indexHTML);
  auto start = page.find("const " + name + " = {");
  // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value.
  // The missing table name is reported and the function carries on.
  EXPECT_NE(start, std::string::npos) << name;
  // The table ends at the first "};" that starts a line after its opening, so no line inside a
  // table may begin with "};".
  auto end = page.find("\n};", start);
  std::string body = page.substr(start, end - start);
  std::vector<std::pair<std::string, std::string>> out;
  // Matches one entry per line: two spaces of indent, a quoted key, a quoted text that may hold
  // backslash escapes, and a trailing comma. An entry without the comma, or with other
  // indentation, is silently left out, and the key check then fails. For example, `\n  "a.b":
  // "x\"y",` yields key a.b and text x\"y, with the backslash kept.
  std::regex line(R"re(\n  "([^"]+)": "((?:[^"\\]|\\.)*)",)re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), line); it != std::sregex_iterator(); ++it)
    out.emplace_back((*it)[1], (*it)[2]);
  return out;
}

TEST(Page, TextTablesHoldExactlyThePageKeys) {
  // Guards the list itself, so a key lost or duplicated while editing kPageKeys is caught here
  // rather than hidden by both tables changing with it.
  ASSERT_EQ(kPageKeys.size(), 103u);
  for (const char* name : {"TEXT_ZH", "TEXT_EN"}) {
    auto table = tableOf(name);
    std::vector<std::string> keys;
    for (const auto& [k, text] : table) {
      keys.push_back(k);
      // An empty text would leave its element blank on the page, so each key in each table needs
      // some text.
      EXPECT_FALSE(text.empty()) << name << " " << k;
    }
    EXPECT_EQ(keys, kPageKeys) << name;
  }
  // Quoted texts are used as they stand.
  auto en = tableOf("TEXT_EN");
  auto zh = tableOf("TEXT_ZH");
  // Index 0 is "page.title", the first key in kPageKeys, so this also shows that the tables' order
  // is the one checked above.
  EXPECT_EQ(en[0].second, "Ferrovane Settings");
  EXPECT_EQ(zh[0].second, "Ferrovane 设置");
}

// The page may fetch nothing from outside itself: no absolute URLs, script or image sources,
// stylesheet links, imports or CSS urls. The placeholder the server swaps for the token must occur
// once, inside the TOKEN constant, and the script must send it as a Bearer header.
TEST(Page, IsSelfContainedWithOneTokenSlot) {
  const std::string page(indexHTML);
  for (const char* banned : {"http://", "https://", "src=", "<link", "@import", "url(", "//cdn"})
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  auto first = page.find("%%TOKEN%%");
  ASSERT_NE(first, std::string::npos);
  // Searching again from one past the first hit finds any second copy, which would also be
  // replaced and so put the token somewhere else in the page.
  EXPECT_EQ(page.find("%%TOKEN%%", first + 1), std::string::npos);
  EXPECT_NE(page.find("const TOKEN = \"%%TOKEN%%\";"), std::string::npos);
  EXPECT_NE(page.find("\"Bearer \" + TOKEN"), std::string::npos);
}

// Writes the page to a temporary file and runs the JavaScript harness on it. The test is skipped
// rather than failed when node is not on the PATH.
TEST(Page, ScriptBehavesUnderNode) {
  if (fv::testing::RunCommand("command -v node >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "node is not installed (scripts/deps/ui.txt lists nodejs)";
  fv::testing::TempDir dir;
  {
    std::ofstream f(dir.file("page.html"));
    f << indexHTML;
  }
  std::string out;
  // Stderr is merged into the captured output, so a node error shows up in the failure message.
  int rc = fv::testing::RunCommand("node " + fv::testing::SourceDir() +
                                       "/tests/unit/ui/page_test.js " + dir.file("page.html") + " 2>&1",
                                   &out);
  EXPECT_EQ(rc, 0) << out;
  // Exit code 0 alone is not enough; the harness's summary must also report that no case failed.
  EXPECT_NE(out.find("0 failed"), std::string::npos) << out;
}

}  // namespace
}  // namespace fv::ui
