/*
 * Runs a Systray end to end on a private bus, with the test thread acting as the menu host. The
 * tray's loop runs on its own thread. The test reads the initial layout and subscribes to the two
 * menu signals. It then changes items from a third thread and checks both the signals and the new
 * layout. Next it sends one event group, and finally quits from another thread and expects Run to
 * return no error. Signal callbacks run only when pump drains the host connection, and they fill
 * Signals under its mutex.
 */
#include "tray/systray.h"

#include "busfixture.h"

namespace fv::tray::testing {
namespace {

using fv::testing::WaitFor;

// Filled by the signal callbacks inside pump's sd_bus_process and read in pump's condition; mu
// guards both vectors.
struct Signals {
  std::mutex mu;
  std::vector<Node> updated;      // from ItemsPropertiesUpdated
  std::vector<uint32_t> layouts;  // revisions from LayoutUpdated
};

// Reads only the first array. Each entry becomes a Node with defaults for absent properties, so an
// update carrying only the label "a2" equals {1, "standard", "a2", true, true}.
int onItemsUpdated(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Signals*>(userdata);
  int r = sd_bus_message_enter_container(m, 'a', "(ia{sv})");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "ia{sv}")) > 0) {
    Node n;
    r = sd_bus_message_read(m, "i", &n.id);
    if (r >= 0) r = ReadProps(m, n);
    if (r >= 0) r = sd_bus_message_exit_container(m);
    std::lock_guard lk(s->mu);
    s->updated.push_back(n);
  }
  return 0;
}

// Records the revision only for parent 0, the root whose children the test compares.
int onLayoutUpdated(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<Signals*>(userdata);
  uint32_t rev = 0;
  int32_t parent = -1;
  if (sd_bus_message_read(m, "ui", &rev, &parent) >= 0 && parent == 0) {
    std::lock_guard lk(s->mu);
    s->layouts.push_back(rev);
  }
  return 0;
}

TEST(Systray, ChangesFromOtherThreadsReachTheHostAndClicksReachTheirItems) {
  SessionBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  Host host(bus.address());
  ASSERT_TRUE(host.ok());

  SystrayOptions opt;
  opt.busAddress = bus.address();
  Systray tray(opt);
  EXPECT_TRUE(tray.SetIcon({0x89, 'P', 'N', 'G'}));
  // Ids follow add order, the separator included: a is 1, b is 2, the separator is 3 and c is 4.
  MenuItem* a = tray.AddItem("a");
  MenuItem* b = tray.AddItem("b");
  tray.AddSeparator();
  MenuItem* c = tray.AddItem("c");
  c->Disable();
  Error runErr = Error::New("not returned");
  // runErr starts as an error, so only an error-free return from Run passes the last check.
  std::thread loop([&] { runErr = tray.Run(nullptr); });

  ASSERT_TRUE(WaitFor([&] { return !host.Names("org.kde.StatusNotifierItem-").empty(); }));
  const std::string service = tray.busName();
  ASSERT_EQ(host.Names("org.kde.StatusNotifierItem-").front(), service);
  auto initial = host.Layout(service);
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->second, (std::vector<Node>{{1, "standard", "a", true, true},
                                                 {2, "standard", "b", true, true},
                                                 {3, "separator", "", true, true},
                                                 {4, "standard", "c", false, true}}));

  Signals sig;
  ASSERT_GE(sd_bus_match_signal(host.bus(), nullptr, service.c_str(), "/MenuBar",
                                "com.canonical.dbusmenu", "ItemsPropertiesUpdated", onItemsUpdated,
                                &sig), 0);
  ASSERT_GE(sd_bus_match_signal(host.bus(), nullptr, service.c_str(), "/MenuBar",
                                "com.canonical.dbusmenu", "LayoutUpdated", onLayoutUpdated, &sig), 0);
  // Each attempt drains every pending message, which runs the callbacks, then checks cond under
  // sig.mu.
  auto pump = [&](const std::function<bool()>& cond) {
    return WaitFor([&] {
      while (sd_bus_process(host.bus(), nullptr) > 0) {
      }
      std::lock_guard lk(sig.mu);
      return cond();
    });
  };

  // Changes come from another thread, joined before waiting, so delivery across threads is what
  // gets checked.
  std::thread([&] {
    a->SetTitle("a2");
    b->Hide();
  }).join();
  EXPECT_TRUE(pump([&] {
    for (const auto& n : sig.updated)
      if (n == Node{1, "standard", "a2", true, true}) return true;
    return false;
  }));
  EXPECT_TRUE(pump([&] { return !sig.layouts.empty() && sig.layouts.back() > initial->first; }));
  auto after = host.Menu(service);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0].label, "a2");
  EXPECT_FALSE(after[1].visible);

  // One event group: a standard item, the hidden one, the separator, the disabled one and an
  // unknown id. Only the first is a click; the unknown id is reported back.
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  ASSERT_GE(sd_bus_message_new_method_call(host.bus(), &call, service.c_str(), "/MenuBar",
                                           "com.canonical.dbusmenu", "EventGroup"), 0);
  ASSERT_GE(sd_bus_message_open_container(call, 'a', "(isvu)"), 0);
  // The ids are hidden, separator, disabled and unknown; only 42 comes back, as exactly one int32
  // in the reply array.
  for (int id : {1, 2, 3, 4, 42})
    ASSERT_GE(sd_bus_message_append(call, "(isvu)", id, "clicked", "s", "", 0u), 0);
  ASSERT_GE(sd_bus_message_close_container(call), 0);
  ASSERT_GE(sd_bus_call(host.bus(), call, 0, nullptr, &reply), 0);
  const void* bad = nullptr;
  size_t badLen = 0;
  ASSERT_GE(sd_bus_message_read_array(reply, 'i', &bad, &badLen), 0);
  ASSERT_EQ(badLen, sizeof(int32_t));
  EXPECT_EQ(*static_cast<const int32_t*>(bad), 42);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);

  // try_recv does not wait. a must hold exactly the one click, while b (hidden) and c (disabled)
  // hold none.
  EXPECT_EQ(a->clicked().try_recv(), std::optional<int>(1));
  EXPECT_FALSE(b->clicked().try_recv());
  EXPECT_FALSE(c->clicked().try_recv());

  std::thread([&] { tray.Quit(); }).join();
  loop.join();
  EXPECT_FALSE(runErr) << runErr.message();
}

}  // namespace
}  // namespace fv::tray::testing
