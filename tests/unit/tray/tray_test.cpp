/*
 * Tests tray::Run on a private bus, with a Watcher and a Host in the desktop's roles and a sync
 * test Device as the core. SetUp points the session bus at the daemon and starts the device. Each
 * test may start the watcher, runs the tray on runner with a cancellable context, waits for
 * registration, then reads or clicks entries by id. TearDown cancels and joins, so a test may end
 * with the tray still running. The last two tests cover openURL and the icon decoder without a
 * bus.
 */
#include "tray/tray.h"

#include "../sync/fixture.h"
#include "busfixture.h"
#include "i18n/i18n.h"
#include "tray/icon.h"

namespace fv::tray::testing {
namespace {

using namespace std::chrono_literals;
using fv::testing::WaitFor;

// Menu item ids, in the order the menu is built.
constexpr int kStatus = 1, kHeader = 3, kFirstSlot = 4, kOpenSettings = 15, kPause = 16,
              kUpdate = 17, kQuit = 19;

class TrayTest : public ::testing::Test {
 protected:
  // The language is set before any label is compared, and the skip comes before the bus is used.
  // Run is given no address, so MakeDefault points the environment's session bus at the daemon.
  void SetUp() override {
    i18n::SetCurrent("en");
    if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
    bus.MakeDefault();
    host = std::make_unique<Host>(bus.address());
    ASSERT_TRUE(host->ok());
    dev.Start();
  }
  void TearDown() override {
    if (cancel) cancel();
    if (runner.joinable()) runner.join();
  }

  void StartWatcher() {
    watcher = std::make_unique<Watcher>(bus.address());
    ASSERT_TRUE(watcher->ok());
  }

  // A 100 ms refresh makes status changes show quickly; openURL only records the address under mu
  // instead of launching anything.
  Options Fast() {
    Options o;
    o.refreshInterval = 100ms;
    o.openURL = [this](const std::string& url) {
      std::lock_guard lk(mu);
      opened.push_back(url);
    };
    o.log = &log;
    return o;
  }

  // Each run gets a fresh cancellable context, kept so tests can cancel it and check done().
  // runErr is written before returned is set, so a test that saw returned may read it.
  void StartTray(Options opt) {
    auto [c, cancelFn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancelFn;
    runner = std::thread([this, opt] {
      runErr = tray::Run(ctx, *dev.core, "http://127.0.0.1:9/?t=x", [this] { ++quits; }, opt);
      returned = true;
    });
  }

  // Waits for the tray to register with the watcher and remembers its bus name.
  void WaitRegistered() {
    ASSERT_TRUE(WaitFor([&] { return !watcher->Registered().empty(); }));
    service = watcher->Registered().front();
  }

  // Entries are numbered from 1 in menu order, so id maps to index id-1; an id past the end gives
  // a default Node, visible with an empty label.
  Node At(int id) {
    auto menu = host->Menu(service);
    return size_t(id) <= menu.size() ? menu[id - 1] : Node{};
  }
  bool Shows(int id, const std::string& label, bool visible = true) {
    Node n = At(id);
    return n.label == label && n.visible == visible;
  }
  std::vector<std::string> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }

  // Declared first, so the daemon is destroyed last, after the watcher and host connections close.
  SessionBus bus;
  std::unique_ptr<Watcher> watcher;
  std::unique_ptr<Host> host;
  sync::testing::Device dev{"alpha"};
  sync::testing::LogSink logLines;
  std::shared_ptr<Logger> logger = logLines.logger();
  Logger& log = *logger;

  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread runner;
  std::atomic<int> quits{0};
  std::atomic<bool> returned{false};
  Error runErr;
  std::string service;
  std::mutex mu;
  std::vector<std::string> opened;
};

// Takes only the first entry of IconPixmap; on any failure the data is empty and w, h keep their
// values.
std::vector<uint8_t> ReadPixmap(sd_bus* bus, const std::string& service, int& w, int& h) {
  sd_bus_message* reply = nullptr;
  std::vector<uint8_t> data;
  int r = sd_bus_get_property(bus, service.c_str(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "IconPixmap", nullptr, &reply,
                              "a(iiay)");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(iiay)");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "iiay");
  const void* p = nullptr;
  size_t n = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "ii", &w, &h);
  if (r >= 0) r = sd_bus_message_read_array(reply, 'y', &p, &n);
  if (r >= 0) data.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  sd_bus_message_unref(reply);
  return data;
}

// ToolTip is (icon name, pixmaps, title, text); only the title is returned, or "<error>" on
// failure.
std::string ReadTooltipTitle(sd_bus* bus, const std::string& service) {
  sd_bus_message* reply = nullptr;
  const char *icon = nullptr, *title = nullptr, *text = nullptr;
  int r = sd_bus_get_property(bus, service.c_str(), "/StatusNotifierItem",
                              "org.kde.StatusNotifierItem", "ToolTip", nullptr, &reply,
                              "(sa(iiay)ss)");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss");
  if (r >= 0) r = sd_bus_message_read(reply, "s", &icon);
  if (r >= 0) r = sd_bus_message_skip(reply, "a(iiay)");
  if (r >= 0) r = sd_bus_message_read(reply, "ss", &title, &text);
  std::string out = r >= 0 ? title : "<error>";
  sd_bus_message_unref(reply);
  return out;
}

TEST_F(TrayTest, RegistersItemWithIconTooltipAndInitialMenu) {
  StartWatcher();
  Options opt = Fast();
  opt.firstRefresh = 1h;  // keep the titles the menu is built with
  StartTray(opt);
  WaitRegistered();
  EXPECT_EQ(service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << service;

  std::vector<Node> want = {
      {1, "standard", "Status: starting…", false, true},
      {2, "separator", "", true, true},
      {3, "standard", "Recent clipboard", false, true},
  };
  // Slots stay hidden with empty labels until history fills them; the fixed ids below assume the
  // last slot is 13.
  for (int id = kFirstSlot; id < kFirstSlot + historyMenuCount; ++id)
    want.push_back({id, "standard", "", true, false});
  want.push_back({14, "separator", "", true, true});
  want.push_back({15, "standard", "Open settings…", true, true});
  want.push_back({16, "standard", "Pause sync", true, true});
  want.push_back({17, "standard", "", true, false});
  want.push_back({18, "separator", "", true, true});
  want.push_back({19, "standard", "Quit Ferrovane", true, true});
  // Compares only once the full size is seen, retrying while GetLayout fails or comes back short.
  ASSERT_TRUE(WaitFor([&] { return host->Menu(service).size() == want.size(); }));
  EXPECT_EQ(host->Menu(service), want);

  EXPECT_EQ(ReadTooltipTitle(host->bus(), service), "Ferrovane — clipboard sync");
  int w = 0, h = 0;
  auto px = ReadPixmap(host->bus(), service, w, h);
  ASSERT_EQ(w, 128);
  ASSERT_EQ(h, 128);
  ASSERT_EQ(px.size(), 128u * 128 * 4);
  // The image is 128 × 128 pixels of 4 bytes, row-major, alpha first. For (1, 1) the offset is
  // (1*128 + 1)*4 = 516.
  auto argb = [&](int x, int y) {
    const uint8_t* p = &px[(size_t(y) * 128 + x) * 4];
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  };
  // Alpha first: opaque white on the tile and on a dash, clear in the corner, inside the
  // pointer cut out of the tile, and in a gap between dashes.
  EXPECT_EQ(argb(75, 110), 0xFFFFFFFFu);
  EXPECT_EQ(argb(65, 13), 0xFFFFFFFFu);
  EXPECT_EQ(argb(1, 1) >> 24, 0u);
  EXPECT_EQ(argb(34, 80) >> 24, 0u);
  EXPECT_EQ(argb(74, 13) >> 24, 0u);

  // Clicks on disabled entries go nowhere; the tray keeps running.
  EXPECT_TRUE(host->Click(service, kStatus));
  EXPECT_TRUE(host->Click(service, kHeader));
  // Disabled entries still accept the call; only the unknown id 99 gets an error reply.
  EXPECT_FALSE(host->Click(service, 99));
  EXPECT_FALSE(returned);
}

// With no watcher yet, the tray already owns its name; once a watcher appears, it registers under
// that same name.
TEST_F(TrayTest, RegistersWhenTheWatcherAppearsLater) {
  StartTray(Fast());
  ASSERT_TRUE(WaitFor([&] { return !host->Names("org.kde.StatusNotifierItem-").empty(); }));
  const std::string name = host->Names("org.kde.StatusNotifierItem-").front();
  StartWatcher();
  WaitRegistered();
  EXPECT_EQ(service, name);
}

TEST_F(TrayTest, HistorySlotsShowEntriesAndApplyThePositionClicked) {
  size_t n = 0;
  // Each copy waits for history to grow and show the newest text on top, so the order is fixed:
  // third, second, first.
  for (const char* text : {"first", "second", "third"}) {
    ++n;
    ASSERT_TRUE(WaitFor([&] { return dev.cb->Copy(clipboard::NewTextItem(text)); }));
    ASSERT_TRUE(WaitFor([&] {
      auto h = dev.core->History();
      return h.size() == n && h[0].Label == text;
    }));
  }
  const auto hist = dev.core->History();
  StartWatcher();
  StartTray(Fast());
  WaitRegistered();

  ASSERT_TRUE(WaitFor([&] {
    auto menu = host->Menu(service);
    if (menu.size() != 19) return false;
    for (int i = 0; i < historyMenuCount; ++i) {
      const Node& s = menu[kFirstSlot - 1 + i];
      if (size_t(i) < hist.size()) {
        // Used slots read "<label> — <source>" and are visible; the rest stay hidden.
        if (s.label != hist[i].Label + " — " + hist[i].Source || !s.visible) return false;
      } else if (s.visible) {
        return false;
      }
    }
    return true;
  })) << ::testing::PrintToString(host->Menu(service));
  EXPECT_EQ(At(kFirstSlot).label.rfind("third — ", 0), 0u) << At(kFirstSlot).label;

  // Slot 2 holds the second newest entry.
  ASSERT_TRUE(host->Click(service, kFirstSlot + 1));
  ASSERT_TRUE(WaitFor([&] { return !dev.cb->Written().empty(); }));
  EXPECT_EQ(dev.cb->Written().back().Text, "second");

  {
    std::lock_guard lk(dev.cb->mu);
    // From here clipboard writes fail, so clicking slot 3 must log the apply failure.
    dev.cb->failWrites = true;
  }
  ASSERT_TRUE(host->Click(service, kFirstSlot + 2));
  EXPECT_TRUE(WaitFor([&] { return logLines.Has("History apply failed: "); })) << logLines.All();
}

TEST_F(TrayTest, PausedStatusAndResumeClick) {
  ASSERT_FALSE(dev.core->SetPaused(true));
  StartWatcher();
  StartTray(Fast());
  WaitRegistered();
  ASSERT_TRUE(WaitFor([&] { return Shows(kStatus, "Status: paused") && Shows(kPause, "Resume sync"); }))
      << ::testing::PrintToString(host->Menu(service));

  ASSERT_TRUE(host->Click(service, kPause));
  ASSERT_TRUE(WaitFor([&] { return !dev.core->Snapshot().Paused; }));
  EXPECT_TRUE(WaitFor([&] {
    return Shows(kStatus, "Connected to 0 device(s)") && Shows(kPause, "Pause sync");
  })) << ::testing::PrintToString(host->Menu(service));

  ASSERT_TRUE(host->Click(service, kPause));
  EXPECT_TRUE(WaitFor([&] { return dev.core->Snapshot().Paused; }));
}

TEST_F(TrayTest, UpdateItemAppearsAndOpensItsDownload) {
  StartWatcher();
  StartTray(Fast());
  WaitRegistered();
  ASSERT_TRUE(WaitFor([&] { return Shows(kStatus, "Connected to 0 device(s)"); }));
  EXPECT_FALSE(At(kUpdate).visible);

  ASSERT_TRUE(host->Click(service, kOpenSettings));
  ASSERT_TRUE(WaitFor([&] { return Opened().size() == 1; }));
  EXPECT_EQ(Opened().back(), "http://127.0.0.1:9/?t=x");

  // The first case prefers the download address. The second falls back to the notes address when
  // download is empty. The third has a download address with the file scheme and expects nothing
  // opened, not even the notes.
  struct Case {
    sync::UpdateInfo info;
    std::string want;  // empty: nothing is opened
  } cases[] = {
      {{"1.2.3", "2024-05-01", "https://dl.example/f.deb", "https://dl.example/notes"},
       "https://dl.example/f.deb"},
      {{"1.2.4", "", "", "https://dl.example/notes"}, "https://dl.example/notes"},
      {{"1.2.5", "", "file:///etc/passwd", "https://dl.example/notes"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info.Version);
    dev.core->SetUpdateInfo(c.info);
    ASSERT_TRUE(WaitFor([&] {
      return Shows(kUpdate, "v" + c.info.Version + " available — click to download");
    })) << ::testing::PrintToString(host->Menu(service));
    // The settings click after the update click is a fence: once its address is last, every
    // address between before and it came from the update click.
    const size_t before = Opened().size();
    ASSERT_TRUE(host->Click(service, kUpdate));
    // Clicks are handled in order, so once the settings click shows up the update click is done.
    ASSERT_TRUE(host->Click(service, kOpenSettings));
    ASSERT_TRUE(WaitFor([&] { return Opened().size() > before && Opened().back() == "http://127.0.0.1:9/?t=x"; }));
    auto got = Opened();
    std::vector<std::string> added(got.begin() + before, got.end() - 1);
    EXPECT_EQ(added, c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }

  dev.core->SetUpdateInfo(std::nullopt);
  EXPECT_TRUE(WaitFor([&] { return !At(kUpdate).visible; }));
}

TEST_F(TrayTest, QuitClickOrCancelEndsRunOnce) {
  // Runs twice, once per way of ending. Each pass gets a new watcher, so Registered() starts empty
  // and service is the new tray's name.
  for (bool byClick : {true, false}) {
    SCOPED_TRACE(byClick ? "quit clicked" : "context cancelled");
    watcher.reset();
    StartWatcher();
    quits = 0;
    returned = false;
    StartTray(Fast());
    WaitRegistered();
    if (byClick) {
      ASSERT_TRUE(host->Click(service, kQuit));
    } else {
      cancel();
    }
    ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
    // Joined before the next pass, since assigning a new thread to a joinable std::thread would
    // terminate.
    runner.join();
    EXPECT_FALSE(runErr) << runErr.message();
    // onQuit runs exactly once, whether Quit was clicked or the context was cancelled.
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(ctx.done(), !byClick);  // Quit ends the tray; stopping the service is onQuit's job
    // When Run ends, the tray's bus name must also be released.
    EXPECT_TRUE(WaitFor([&] { return !host->HasOwner(service); }));
    cancel();
  }
}

TEST_F(TrayTest, NoSessionBusIsAnErrorWithoutQuit) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ferrovane-bus", 1);
  // The environment now names a socket that does not exist, overriding SetUp; Run must return an
  // error without calling onQuit.
  StartTray(Fast());
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_TRUE(runErr);
  EXPECT_EQ(quits, 0);
}

// A fake xdg-open, first on PATH, writes its argument count and arguments, each followed by '|',
// to a temp file and renames it, so the reader never sees half a file.
TEST(OpenURL, RunsXdgOpenWithTheAddressAsItsOnlyArgument) {
  fv::testing::TempDir dir;
  const std::string out = dir.file("args");
  {
    std::ofstream s(dir.file("xdg-open"));
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out << ".tmp && mv " << out << ".tmp " << out << "\n";
  }
  ::chmod(dir.file("xdg-open").c_str(), 0755);
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", (dir.path() + ":" + saved).c_str(), 1);
  // The address holds a space, a command substitution and quotes. "1|url|" proves one untouched
  // argument, and the absent file proves no shell ran the substitution.
  const std::string url = "http://127.0.0.1:1/a b?x=$(touch " + dir.file("pwned") + ")&y='1'";
  openURL(url);
  ::setenv("PATH", saved.c_str(), 1);
  std::string got;
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(out);
    got.assign(std::istreambuf_iterator<char>(in), {});
    return !got.empty();
  }));
  EXPECT_EQ(got, "1|" + url + "|");
  EXPECT_NE(::access(dir.file("pwned").c_str(), F_OK), 0);
}

// The PNG must decode to an iconSize square and match drawIcon pixel for pixel once alpha moves
// from last to first: argb[i] is rgba[i+3], then red, green and blue follow.
TEST(Icon, PNGDecodesToTheDrawnImage) {
  const auto& png = iconColor();
  ASSERT_FALSE(png.empty());
  auto pm = pixmapFromPNG(png);
  ASSERT_TRUE(pm) << pm.error().message();
  EXPECT_EQ(pm->width, iconSize);
  EXPECT_EQ(pm->height, iconSize);
  const auto rgba = drawIcon();
  ASSERT_EQ(pm->argb.size(), rgba.size());
  size_t opaque = 0;
  bool same = true;
  for (size_t i = 0; i < rgba.size(); i += 4) {
    same = same && pm->argb[i] == rgba[i + 3] && pm->argb[i + 1] == rgba[i] &&
           pm->argb[i + 2] == rgba[i + 1] && pm->argb[i + 3] == rgba[i + 2];
    if (rgba[i + 3] == 255) ++opaque;
  }
  EXPECT_TRUE(same);
  // Line art, not a filled square or an empty canvas.
  EXPECT_GT(opaque, size_t(iconSize * iconSize / 8));
  EXPECT_LT(opaque, size_t(iconSize * iconSize / 2));

  // Three bytes that are not a PNG must fail to decode.
  EXPECT_FALSE(pixmapFromPNG({1, 2, 3}));
}

}  // namespace
}  // namespace fv::tray::testing
