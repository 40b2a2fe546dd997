// The service's background update check: shortly after start, then twice a day.
#include "cli/app.h"
#include "cli/service.h"
#include "i18n/i18n.h"
#include "update/checker.h"

namespace fv::cli {

void autoUpdateChecker(const Context& ctx, sync::Core& core, Logger& logger, sync::Millis first,
                       sync::Millis every) {
  if (!ctx.sleep(first)) return;
  do {
    auto r = update::Check(ctx, kVersion);
    if (!r.ok()) continue;  // silent: the next round tries again
    core.SetUpdateInfo(*r);
    if (*r) logger.Print(i18n::Tf("update.available", (*r)->Version, (*r)->DownloadFor("linux")));
  } while (ctx.sleep(every));
}

}  // namespace fv::cli
