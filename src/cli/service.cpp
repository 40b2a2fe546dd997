#include "cli/service.h"

#include "cli/app.h"

#include <thread>

#include "base/fs.h"
#include "clipboard/clipboard_linux.h"
#include "i18n/i18n.h"
#include "sync/core.h"
#include "ui/server.h"

namespace fv::cli {

void runService(const Context& ctx, const CancelFunc& stop, const ServiceParts& parts,
                const ServiceOptions& opts) {
  // The X11 clipboard backend with a write queue of 4 items.
  clipboard::X11Options xo;
  xo.writeQueue = 4;
  xo.log = parts.log.get();
  std::shared_ptr<clipboard::Clipboard> cb = clipboard::New(xo);

  // The engine. It lives until the process ends; background tasks may still use it.
  sync::Timing timing = sync::Timing::FromEnv();
  auto* core = new sync::Core(parts.cfg, cb, parts.id, parts.trust, parts.log, timing);
  core->SetVersion(kVersion);

  std::thread([ctx, core, log = parts.log, timing] {
    autoUpdateChecker(ctx, *core, *log, timing.updateFirstCheck, timing.updateInterval);
  }).detach();

  // The settings page and its API on loopback.
  if (!opts.noUI) {
    auto srv = ui::NewServer(*core, parts.cfg, parts.trust, parts.dir);
    if (!srv) {
      parts.log->Print(i18n::Tf("settings.url.start_failed", srv.error()));
    } else {
      ui::Server* server = srv->release();  // serves until the process ends
      server->SetShutdownHandler([stop] { stop(); });
      std::string url = server->URL();
      (void)WriteFileAtomic(parts.dir + "/ui-url", url, 0600);
      // The token stays in the 0600 file; the log shows the address without it.
      parts.log->Print(i18n::Tf("settings.url.print", Sprintf("http://127.0.0.1:%d/", server->port())));
      std::thread([server, ctx, log = parts.log] {
        if (Error e = server->Serve(ctx)) log->Print(i18n::Tf("settings.url.stopped", e));
      }).detach();
    }
  }

  // Headless: the engine runs on this thread until the context ends.
  Error err = core->Run(ctx);
  if (err && !ctx.done()) parts.log->Fatal(i18n::Tf("run.error", err));
}

}  // namespace fv::cli
