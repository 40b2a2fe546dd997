// A small system tray facility on the session bus: one StatusNotifierItem with a
// com.canonical.dbusmenu menu, registered with the desktop's StatusNotifierWatcher.
//
// One thread owns the bus connection and runs the event loop (Run). Everything else – item
// titles, visibility, the icon, the tooltip, Quit – may be called from any thread: changes are
// recorded under a lock and the loop is woken through an eventfd to tell the menu host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"

namespace fv::tray {

// Clicks are delivered as the clicked item's id on a bounded queue; a click that finds the queue
// full is dropped.
using ClickQueue = Chan<int>;
inline constexpr size_t clickQueueLen = 8;

class Systray;

// One entry of the menu. Operations are safe from any thread and never block on the bus.
class MenuItem {
 public:
  int id() const { return id_; }
  void SetTitle(const std::string& title);
  void Show();
  void Hide();
  void Disable();
  void Enable();
  // The queue this item's clicks arrive on (shared with other items when so created).
  ClickQueue clicked() const { return clicks_; }

 private:
  friend class Systray;
  MenuItem(Systray* tray, int id, ClickQueue clicks) : tray_(tray), id_(id), clicks_(clicks) {}
  Systray* tray_;
  int id_;
  ClickQueue clicks_;
};

struct SystrayOptions {
  // The StatusNotifierItem "Id" and the prefix of the bus name.
  std::string appID = "ferrovane";
  // Empty: connect to the session bus named by the environment.
  std::string busAddress;
};

class Systray {
 public:
  explicit Systray(SystrayOptions opt = {});
  ~Systray();
  Systray(const Systray&) = delete;
  Systray& operator=(const Systray&) = delete;

  // Connects, exports the item and its menu, registers with the watcher (now, or whenever one
  // appears), calls onReady on the loop thread and then serves the bus until Quit. Returns an
  // error when the bus cannot be reached or the objects cannot be exported, or when the
  // connection is lost while running.
  Error Run(const std::function<void()>& onReady);
  // Ends Run. Safe from any thread, before or during Run, any number of times.
  void Quit();

  // The bus name the item is exported under (set once Run has connected).
  std::string busName() const;

  // A PNG image; decoded into the pixmap the item shows. An error when it is not a valid PNG.
  Error SetIcon(const std::vector<uint8_t>& png);
  void SetTitle(const std::string& title);
  void SetTooltip(const std::string& tooltip);

  // Adds an entry at the end of the menu. Without a queue the item gets one of its own.
  MenuItem* AddItem(const std::string& title);
  MenuItem* AddItem(const std::string& title, ClickQueue clicks);
  void AddSeparator();

  struct Impl;

 private:
  friend class MenuItem;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fv::tray
