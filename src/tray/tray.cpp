/*
 * Builds the running service's tray menu on top of Systray and opens web addresses through
 * xdg-open. Run creates the menu inside the onReady callback on the loop thread, then starts
 * worker threads: one refreshes titles and visibility from core, one per history slot applies the
 * clicked entry, and one dispatches the shared action queue. Every task waits on tasksCtx, which
 * is cancelled once tray.Run returns, and all are joined before Run returns. Either the Quit item
 * or cancellation of ctx ends the loop, and tray.Quit is called at most once.
 */
#include "tray/tray.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/util.h"
#include "i18n/i18n.h"
#include "tray/icon.h"
#include "update/checker.h"

namespace fv::tray {
namespace {

// The first executable called name on PATH, or empty.
std::string findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  // When PATH is unset a fixed list is searched; empty components are skipped rather than taken as
  // the current directory.
  for (const auto& dir : Split(path ? path : "/usr/local/bin:/usr/bin:/bin", ":")) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

// Only web addresses from the update document are handed to the desktop.
bool isWebURL(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

void openURL(const std::string& url) {
  const std::string prog = findOnPath("xdg-open");
  if (prog.empty()) return;
  const char* argv[] = {prog.c_str(), url.c_str(), nullptr};
  // The intermediate child leaves at once so the opener is adopted by init and never becomes
  // our zombie; only that short-lived child is waited for.
  pid_t child = ::fork();
  // A failed fork opens nothing and reports nothing, as the header promises.
  if (child < 0) return;
  if (child == 0) {
    // The grandchild clears the inherited signal mask and closes every descriptor from 3 upward
    // before execv; if execv fails it falls through to _exit(0).
    if (::fork() == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      ::execv(argv[0], const_cast<char* const*>(argv));
    }
    ::_exit(0);
  }
  // The wait is retried only after EINTR; any other waitpid failure ends it.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Error Run(const Context& ctx, sync::Core& core, const std::string& settingsURL,
          const std::function<void()>& onQuit, Options opt) {
  Systray tray(opt.systray);
  Logger& log = opt.log ? *opt.log : Logger::Default();
  // A supplied opener takes the place of openURL for both the settings page and update downloads.
  auto open = opt.openURL ? opt.openURL : std::function<void(const std::string&)>(openURL);

  std::atomic<bool> quitAsked{false};
  auto quit = [&] {
    // exchange returns the previous value, so only the first caller of quit reaches tray.Quit.
    if (!quitAsked.exchange(true)) tray.Quit();
  };
  // The tray's tasks end with ctx or with the tray, whichever comes first.
  auto [tasksCtx, stopTasks] = WithCancel(ctx);
  auto onCancel = ctx.on_cancel(quit);
  std::vector<std::thread> tasks;
  bool ready = false;

  Error err = tray.Run([&] {
    // Marks that the tray was shown; this decides below whether onQuit runs.
    ready = true;
    (void)tray.SetIcon(iconColor());
    tray.SetTooltip(i18n::T("tray.tooltip"));
    tray.SetTitle("Ferrovane");

    MenuItem* status = tray.AddItem(i18n::T("tray.status.starting"));
    status->Disable();
    tray.AddSeparator();
    tray.AddItem(i18n::T("tray.history.header"))->Disable();
    // historyMenuCount hidden placeholders, each with its own click queue; refresh fills and shows
    // them.
    std::vector<MenuItem*> slots;
    for (int i = 0; i < historyMenuCount; ++i) {
      slots.push_back(tray.AddItem(""));
      slots.back()->Hide();
    }
    tray.AddSeparator();
    // One queue shared by the four action items; a single task tells them apart by id.
    ClickQueue actions(clickQueueLen);
    MenuItem* openSettings = tray.AddItem(i18n::T("tray.action.open_settings"), actions);
    MenuItem* pause = tray.AddItem(i18n::T("tray.action.pause"), actions);
    MenuItem* update = tray.AddItem("", actions);
    update->Hide();
    tray.AddSeparator();
    MenuItem* quitItem = tray.AddItem(i18n::T("tray.action.quit"), actions);

    // Tasks capture tctx and the menu pointers by value because onReady's locals end when it
    // returns; what they reach by reference belongs to Run and outlives them, since they are
    // joined after tray.Run returns.
    const Context tctx = tasksCtx;
    tasks.emplace_back([&, tctx, status, slots, pause, update] {
      auto refresh = [&] {
        const sync::Status st = core.Snapshot();
        if (st.Paused) {
          status->SetTitle(i18n::T("tray.status.paused"));
          pause->SetTitle(i18n::T("tray.action.resume"));
        } else {
          status->SetTitle(i18n::Tf("tray.status.connected", int64_t(st.Peers.size())));
          pause->SetTitle(i18n::T("tray.action.pause"));
        }
        const auto hist = core.History();
        // With 3 history entries slots 0–2 are titled and shown and slots 3–9 are hidden.
        for (size_t i = 0; i < slots.size(); ++i) {
          if (i < hist.size()) {
            slots[i]->SetTitle(hist[i].Label + " — " + hist[i].Source);
            slots[i]->Show();
          } else {
            slots[i]->Hide();
          }
        }
        if (auto info = core.GetUpdateInfo()) {
          update->SetTitle(i18n::Tf("tray.update.available", info->Version));
          update->Show();
        } else {
          update->Hide();
        }
      };
      // A false sleep means tctx ended, so the task stops, possibly before any refresh; otherwise
      // refresh runs at once and again after each refreshInterval.
      if (!tctx.sleep(opt.firstRefresh)) return;
      do refresh();
      while (tctx.sleep(opt.refreshInterval));
    });

    for (size_t i = 0; i < slots.size(); ++i) {
      tasks.emplace_back([&, tctx, i, clicks = slots[i]->clicked()]() mutable {
        while (clicks.recv(tctx)) {
          // The entry at this position now, which may have moved since the title was set.
          const auto hist = core.History();
          // A slot whose entry is gone since the last refresh ignores the click.
          if (i >= hist.size()) continue;
          if (Error e = core.ApplyHistory(hist[i].ID))
            log.Print(i18n::Tf("sync.history.apply_fail", e));
        }
      });
    }

    tasks.emplace_back([&, tctx, actions, openSettings, pause, update, quitItem]() mutable {
      // recv yields nothing once tctx ends, which ends this task.
      while (auto id = actions.recv(tctx)) {
        if (*id == openSettings->id()) {
          open(settingsURL);
        } else if (*id == pause->id()) {
          (void)core.SetPaused(!core.Snapshot().Paused);
        } else if (*id == update->id()) {
          if (auto info = core.GetUpdateInfo()) {
            update::Info u{info->Version, info->ReleasedAt, info->DownloadLinuxDeb,
                           info->ReleaseNotesURL};
            // Only an http or https download address for Linux is passed to the opener.
            const std::string url = u.DownloadFor("linux");
            if (isWebURL(url)) open(url);
          }
        } else if (*id == quitItem->id()) {
          quit();
        }
      }
    });
  });

  // Unregisters the ctx callback so a later cancellation no longer reaches quit, which refers to
  // this frame's tray.
  onCancel.reset();
  stopTasks();
  for (auto& t : tasks) t.join();
  // Without ready the tray was never shown, so the error returns without onQuit.
  if (!ready) return err;
  if (onQuit) onQuit();
  return err;
}

}  // namespace fv::tray
