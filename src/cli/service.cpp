#include "cli/service.h"

#include "cli/app.h"

#include <thread>

#include "clipboard/clipboard_linux.h"
#include "i18n/i18n.h"
#include "sync/core.h"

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

  // Headless: the engine runs on this thread until the context ends.
  Error err = core->Run(ctx);
  if (err && !ctx.done()) parts.log->Fatal(i18n::Tf("run.error", err));
}

}  // namespace fv::cli
