// The tray menu of the running service: a status line, the latest clipboard history entries,
// open settings, pause/resume, an available update, and quit.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "sync/core.h"
#include "tray/systray.h"

namespace fv::tray {

// How many history entries the menu can show.
inline constexpr int historyMenuCount = 10;

struct Options {
  // How often the status, history and update entries are refreshed, and how long the first
  // refresh waits after the menu is built.
  std::chrono::milliseconds refreshInterval{2000};
  std::chrono::milliseconds firstRefresh{0};
  // Opens an address in the desktop's browser; openURL when empty.
  std::function<void(const std::string&)> openURL;
  // Where failures to apply a history entry go; the default logger when null.
  Logger* log = nullptr;
  SystrayOptions systray;
};

// Shows the tray and serves it on the calling thread until the user chooses Quit or ctx ends;
// then its tasks are stopped and onQuit runs. Returns at once with an error, without calling
// onQuit, when the tray cannot be shown (no session bus); an error after the tray was shown
// (the bus connection lost) is returned after onQuit ran.
Error Run(const Context& ctx, sync::Core& core, const std::string& settingsURL,
          const std::function<void()>& onQuit, Options opt = {});

// Starts "xdg-open" with url as its only argument and does not wait for it; a failure to start
// is ignored.
void openURL(const std::string& url);

}  // namespace fv::tray
