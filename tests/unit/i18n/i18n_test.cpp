#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "base/util.h"

namespace fv::i18n {
namespace {

// Restores the process-wide language after each test.
class I18nTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Current(); }
  void TearDown() override { SetCurrent(saved_); }

 private:
  Locale saved_;
};

using Env = std::map<std::string, std::string>;

EnvLookup FakeEnv(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DetectTest, PicksFirstUsableVariable) {
  struct Case {
    const char* name;
    Env env;
    const char* want;
  };
  const Case cases[] = {
      {"nothing set", {}, "en"},
      {"own variable beats LANG", {{"FERROVANE_LANG", "zh"}, {"LANG", "en_US.UTF-8"}}, "zh"},
      {"unusable own variable is skipped",
       {{"FERROVANE_LANG", "de"}, {"LANG", "zh_CN.UTF-8"}},
       "zh"},
      {"LC_ALL=C is skipped", {{"LC_ALL", "C"}, {"LANG", "zh_CN.UTF-8"}}, "zh"},
      {"LC_ALL before LC_MESSAGES", {{"LC_ALL", "en_GB.UTF-8"}, {"LC_MESSAGES", "zh_CN"}}, "en"},
      {"LC_MESSAGES before LANG", {{"LC_MESSAGES", "zh_TW.UTF-8"}, {"LANG", "en_US"}}, "zh"},
      {"surrounding blanks trimmed", {{"FERROVANE_LANG", "  en \n"}, {"LANG", "zh_CN"}}, "en"},
      {"set but empty is skipped", {{"FERROVANE_LANG", ""}, {"LC_ALL", " "}, {"LANG", "cht"}}, "zh"},
      {"nothing usable", {{"FERROVANE_LANG", "fr"}, {"LC_ALL", "POSIX"}, {"LANG", "C.UTF-8"}},
       "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect(FakeEnv(c.env)), c.want) << c.name;
  }
}

TEST(ParseLocaleTest, AcceptsEnglishAndChineseSpellings) {
  const std::pair<const char*, std::optional<Locale>> cases[] = {
      {"zh_CN.UTF-8", "zh"}, {"zh-TW", "zh"},   {"ZH", "zh"},        {"cht", "zh"},
      {"chs", "zh"},         {"zh@x", "zh"},    {" zh_HK ", "zh"},   {"en_US", "en"},
      {"en.UTF-8", "en"},    {"EN-gb", "en"},   {"en@euro", "en"},   {"", std::nullopt},
      {"  ", std::nullopt},  {"C", std::nullopt}, {"c", std::nullopt}, {"C.UTF-8", std::nullopt},
      {"POSIX", std::nullopt}, {"posix", std::nullopt}, {"fr_FR", std::nullopt},
      {"english", std::nullopt}, {"chinese", std::nullopt}, {"_en", std::nullopt},
      {".zh", std::nullopt},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(parseLocale(in), want) << "input \"" << in << "\"";
  }
}

// Init reads the real environment; the variables are put back afterwards.
TEST_F(I18nTest, InitStoresDetectedLanguage) {
  const char* names[] = {"FERROVANE_LANG", "LC_ALL", "LC_MESSAGES", "LANG"};
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* n : names) {
    saved[n] = GetEnv(n);
    unsetenv(n);
  }
  setenv("LC_ALL", "C", 1);
  setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(Init(), "zh");
  EXPECT_EQ(Current(), "zh");
  EXPECT_EQ(T("history.source.local"), "本机");

  setenv("FERROVANE_LANG", "en", 1);
  EXPECT_EQ(Init(), "en");
  EXPECT_EQ(T("history.source.local"), "this device");

  for (const auto& [n, v] : saved) {
    if (v) {
      setenv(n.c_str(), v->c_str(), 1);
    } else {
      unsetenv(n.c_str());
    }
  }
}

TEST_F(I18nTest, LookupFollowsLanguageThenChineseThenKey) {
  SetCurrent("en");
  EXPECT_EQ(T("tray.action.quit"), "Quit Ferrovane");
  SetCurrent("zh");
  EXPECT_EQ(T("tray.action.quit"), "退出 Ferrovane");
  // A language the catalogue lacks falls back to Chinese.
  SetCurrent("fr");
  EXPECT_EQ(Current(), "fr");
  EXPECT_EQ(T("tray.action.quit"), "退出 Ferrovane");
  EXPECT_EQ(Tf("tray.status.connected", 2), "已连接 2 台设备");

  for (const char* lang : {"en", "zh"}) {
    SetCurrent(lang);
    EXPECT_EQ(T("no.such.key"), "no.such.key");
    // A missing key is its own format.
    EXPECT_EQ(Tf("no.such.key %s=%d", "n", 7), "no.such.key n=7");
  }
}

TEST_F(I18nTest, TfFormatsInCurrentLanguage) {
  SetCurrent("en");
  EXPECT_EQ(Tf("cli.unknown_cmd", "frob"), "Unknown command: frob\n\n");
  EXPECT_EQ(Tf("tls.untrusted_fp", "0123456789ab"),
            "tls: peer fingerprint 0123456789ab… is not trusted, refused");
  SetCurrent("zh");
  EXPECT_EQ(Tf("cli.unknown_cmd", "frob"), "未知命令: frob\n\n");
  EXPECT_EQ(Tf("sync.clipboard.watch_retry", Error::New("boom"), std::chrono::seconds(4)),
            "剪贴板监听中断(boom),4s 后重连");
}

TEST_F(I18nTest, BannerQuotesDeviceName) {
  SetCurrent("en");
  EXPECT_EQ(Tf("startup.banner", "Ann's \"Box\"", "0123456789abcdef", 48512, 3),
            R"(Started: device="Ann's \"Box\"" id=0123456789abcdef port=48512 paired=3)");
  SetCurrent("zh");
  EXPECT_EQ(Tf("startup.banner", "a\"b", "0123456789abcdef", 48512, 0),
            R"(启动:device="a\"b" id=0123456789abcdef port=48512 已配对=0)");
}

TEST_F(I18nTest, ErrorTextsWrapTheirCause) {
  SetCurrent("en");
  Error cause = Error::New("address already in use");
  Error err = TErrorf("transport.listen_fail", 48512, cause);
  EXPECT_EQ(err.message(), "Failed to listen on :48512: address already in use");
  EXPECT_TRUE(err.is(cause));
  SetCurrent("zh");
  EXPECT_EQ(TErrorf("transport.listen_fail", 48512, cause).message(),
            "监听 :48512 失败: address already in use");
}

TEST(CatalogueTest, HoldsExactlyTheKnownKeysWithBothLanguages) {
  const std::vector<std::string_view> want = {
      "cli.usage", "cli.usage.pair", "cli.usage.pair.connect", "cli.usage.kvm",
      "cli.unknown_cmd", "cli.unknown_pair_sub", "cli.unknown_kvm_sub", "cli.unknown_side",
      "startup.banner", "startup.locale", "startup.bye", "err.load_config",
      "err.locate_config_dir", "err.load_identity", "err.load_trust", "err.write_trust",
      "settings.url.start_failed", "settings.url.print", "settings.url.stopped",
      "settings.cmd.print", "settings.cmd.not_found", "settings.cmd.open_manually", "run.error",
      "run.listen_end", "kvm.capture.linux_no_perm", "kvm.capture.linux_no_device",
      "kvm.daemon.capture_fail", "trust.unpaired", "discovery.register_fail",
      "discovery.reregister", "discovery.browse_fail", "history.files_gone",
      "sync.files.cache_cleaned", "sync.clipboard.watch_retry", "sync.clipboard.local_broadcast",
      "sync.clipboard.remote_recv", "sync.clipboard.write_fail", "sync.files.too_large",
      "sync.files.broadcast", "files.xfer.more", "sync.files.send_fail",
      "sync.files.recv_init_fail", "sync.files.recv_fail", "sync.files.recv_write_fail",
      "sync.files.recv_done", "sync.history.applied", "sync.history.apply_fail",
      "conn.handshake_fail", "conn.peer_connected", "conn.peer_disconnected",
      "conn.broadcast_fail", "trust.roster.learned", "trust.roster.merge_fail",
      "trust.reload_fail", "activity.sent", "activity.received", "activity.type.text",
      "activity.type.image", "activity.type.files", "history.label.empty_text",
      "history.label.image", "history.source.unknown", "history.source.local", "kvm.side.invalid",
      "kvm.target.listen", "kvm.target.daemon_listen", "kvm.target.conn_from",
      "kvm.target.session_end", "kvm.target.ready", "kvm.target.hello_fail",
      "kvm.target.decode_fail", "kvm.target.inject_fail", "kvm.listen_fail",
      "kvm.controller.ready", "kvm.controller.peer_detected", "kvm.controller.escape",
      "kvm.controller.forward_fail", "kvm.controller.enter", "kvm.controller.leave",
      "kvm.controller.bounds_fail", "kvm.controller.connect", "kvm.controller.dial_fail",
      "kvm.controller.ended", "kvm.daemon.controller_ready", "kvm.daemon.controller_disabled",
      "kvm.daemon.peer_connected", "kvm.daemon.run_end", "kvm.daemon.slave_mode",
      "kvm.daemon.opts_changed", "kvm.controller.lock_on", "kvm.controller.lock_off",
      "kvm.controller.sleep", "kvm.controller.hotkey_enter", "kvm.controller.relay",
      "pair.pin_gen_fail", "pair.pin_show", "pair.show.hint", "pair.show.local_ips",
      "pair.show.waiting", "pair.show.listen_fail", "pair.show.accept_fail", "pair.failed",
      "pair.success", "pair.roster.learned", "pair.connect.dialing", "pair.connect.dial_fail",
      "pair.connect.prompt", "pair.connect.no_pin", "pair.err.bad_pin", "pair.err.confirm_fail",
      "pair.err.proto", "pair.err.identity", "pair.err.timeout", "pair.err.network",
      "devices.none", "devices.list_header", "tray.tooltip", "tray.status.starting",
      "tray.status.paused", "tray.status.connected", "tray.history.header",
      "tray.action.open_settings", "tray.action.pause", "tray.action.resume", "tray.action.quit",
      "tray.update.available", "update.available", "transport.listen_fail",
      "transport.accept_fail", "transport.frame.head_too_big", "transport.frame.bad_head_len",
      "transport.frame.parse_head_fail", "transport.frame.bad_body_len", "tls.no_peer_cert",
      "tls.untrusted_fp", "clipboard.x11.connect_fail", "clipboard.x11.second_conn_fail",
      "clipboard.x11.xfixes_unavail", "clipboard.x11.xfixes_qv_fail",
      "clipboard.x11.select_input_fail", "clipboard.x11.not_ready",
      "clipboard.x11.write_queue_full",
  };
  ASSERT_EQ(want.size(), 142u);

  std::vector<std::string_view> got;
  for (const Message& m : Catalogue()) {
    got.push_back(m.key);
    EXPECT_FALSE(m.en.empty()) << m.key;
    EXPECT_FALSE(m.zh.empty()) << m.key;
    EXPECT_EQ(Find(m.key), &m) << m.key;
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::set<std::string_view>(got.begin(), got.end()).size(), got.size());
}

// The verbs of a format, flags and precision included ("%s", "%.2f", "%-20s"); "%%" is text.
std::vector<std::string> Verbs(std::string_view f) {
  std::vector<std::string> out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    size_t j = i + 1;
    while (j < f.size() && std::string_view("-+# 0123456789.").find(f[j]) != std::string::npos) {
      ++j;
    }
    if (j < f.size() && f[j] != '%') out.emplace_back(f.substr(i, j - i + 1));
    i = j;
  }
  return out;
}

TEST(CatalogueTest, BothLanguagesTakeTheSameArguments) {
  ASSERT_EQ(Verbs("a %d%% %-20s %.2f %q %w"),
            (std::vector<std::string>{"%d", "%-20s", "%.2f", "%q", "%w"}));
  const std::set<char> known = {'s', 'd', 'v', 'q', 'w', 'f'};
  for (const Message& m : Catalogue()) {
    auto en = Verbs(m.en);
    EXPECT_EQ(en, Verbs(m.zh)) << m.key;
    for (const auto& v : en) EXPECT_TRUE(known.count(v.back())) << m.key << " " << v;
  }
}

// Each command line: two blanks, the command padded to 44 display columns, the description.
TEST(CatalogueTest, UsageColumnsLineUp) {
  struct Row {
    std::string_view cmd_en, desc_en, cmd_zh, desc_zh;
  };
  const Row rows[] = {
      {"ferrovane run [--name NAME] [--port PORT]", "start the sync helper (mTLS, paired devices only)",
       "ferrovane run [--name NAME] [--port PORT]", "启动同步守护进程(mTLS,仅连已配对设备)"},
      {"ferrovane run --kvm [--kvm-side left]",
       "enable cross-screen keyboard/mouse (auto-discovers peers)",
       "ferrovane run --kvm [--kvm-side left]", "守护进程内启用跨屏键鼠(自动发现对端,免手动 IP)"},
      {"ferrovane pair show", "show PIN and wait for the other device to pair",
       "ferrovane pair show", "出码:显示 PIN 等待对端配对"},
      {"ferrovane pair connect <peer IP>", "connect to the other device and enter the PIN",
       "ferrovane pair connect <对端IP>", "输码:连接对端并输入 PIN 完成配对"},
      {"ferrovane devices", "list paired devices", "ferrovane devices", "列出已配对设备"},
      {"ferrovane kvm target", "keyboard/mouse target (Linux): listen and inject",
       "ferrovane kvm target", "跨屏键鼠:被控端(Linux),监听并注入"},
      {"ferrovane kvm controller <peer IP>",
       "keyboard/mouse controller (Mac): hit screen edge to hand off",
       "ferrovane kvm controller <对端IP>", "跨屏键鼠:主控端(Mac),移到屏幕边缘切换控制"},
      {"ferrovane settings", "open settings page in browser", "ferrovane settings",
       "在浏览器打开设置页"},
      {"ferrovane version", "print version", "ferrovane version", "打印版本"},
      {"ferrovane help", "show help", "ferrovane help", "显示帮助"},
  };
  const Message* usage = Find("cli.usage");
  ASSERT_NE(usage, nullptr);

  struct Lang {
    std::string_view text, title, heading;
    bool zh;
  };
  const Lang langs[] = {
      {usage->en, "ferrovane — cross-platform clipboard sharing", "Usage:", false},
      {usage->zh, "ferrovane — 跨平台剪贴板共享", "用法:", true},
  };
  for (const auto& lang : langs) {
    SCOPED_TRACE(lang.zh ? "zh" : "en");
    ASSERT_TRUE(HasSuffix(lang.text, "\n"));
    std::vector<std::string> lines = Split(lang.text.substr(0, lang.text.size() - 1), "\n");
    ASSERT_EQ(lines.size(), 3 + std::size(rows));
    EXPECT_EQ(lines[0], lang.title);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], lang.heading);
    for (size_t i = 0; i < std::size(rows); ++i) {
      std::string_view line = lines[3 + i];
      std::string_view cmd = lang.zh ? rows[i].cmd_zh : rows[i].cmd_en;
      std::string_view desc = lang.zh ? rows[i].desc_zh : rows[i].desc_en;
      ASSERT_TRUE(HasPrefix(line, std::string("  ") + std::string(cmd))) << line;
      ASSERT_TRUE(HasSuffix(line, desc)) << line;
      std::string_view field = line.substr(0, line.size() - desc.size());
      EXPECT_EQ(DisplayWidth(field), 2u + 44u) << line;
      EXPECT_EQ(field.substr(2 + cmd.size()).find_first_not_of(' '), std::string_view::npos)
          << line;
    }
  }
}

// Readers on other threads always see a whole text of one of the two languages.
TEST_F(I18nTest, LookupIsSafeWhileLanguageChanges) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string s = T("tray.action.pause");
        if (s != "Pause sync" && s != "暂停同步") bad.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 20000; ++i) SetCurrent(i % 2 ? "zh" : "en");
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace fv::i18n
