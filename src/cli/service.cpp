#include "cli/service.h"

#include "cli/app.h"

#include <thread>

#include "base/fs.h"
#include "clipboard/clipboard_linux.h"
#include "i18n/i18n.h"
#include "cli/kvm_opts.h"
#include "kvm/manager.h"
#include "sync/core.h"
#include "tray/tray.h"
#include "transport/tls.h"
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

  // Keyboard/mouse sharing, wired to the engine by three hooks.
  if (parts.cfg->KVMEnabled) {
    auto store = parts.trust;
    auto tls = transport::MutualTLS(parts.id->cert(), parts.id->TLSCert.PrivateKey.get(),
                                    [store](const std::string& fp) { return store->TrustsFingerprint(fp); });
    if (!tls) {
      parts.log->Print(i18n::Tf("kvm.daemon.run_end", tls.error()));
    } else {
      const std::string self = parts.cfg->DeviceID;
      kvm::ManagerDeps deps;
      deps.SelfID = self;
      deps.Port = int(kvmPort(*parts.cfg));
      deps.TLS = *tls;
      deps.Trust = parts.trust;
      deps.Opts = kvmOptionsFromSettings(self, *parts.log, core->GetSettings());
      deps.OnEnter = [core] { core->RepushClipboard(); };
      deps.OnPlace = [core](const std::string& id, const kvm::ScreenPlacement& p) {
        core->SetKVMLayoutEntry(id, p);
      };
      deps.Logger = parts.log;
      kvm::Manager* mgr = kvm::StartDaemon(ctx, deps).release();  // lives until the process ends
      core->SetKVMOptionsChangeHandler([mgr, self, log = parts.log](const sync::Settings& s) {
        mgr->UpdateOptions(kvmOptionsFromSettings(self, *log, s));
      });
      core->SetUnpairHandler([mgr](const std::string& id) { mgr->DropPeer(id); });
      core->SetKVMCaptureErrorProvider([mgr] { return mgr->CaptureError(); });
    }
  }

  std::thread([ctx, core, log = parts.log, timing] {
    autoUpdateChecker(ctx, *core, *log, timing.updateFirstCheck, timing.updateInterval);
  }).detach();

  // The settings page and its API on loopback.
  std::string settingsURL;
  if (!opts.noUI) {
    auto srv = ui::NewServer(*core, parts.cfg, parts.trust, parts.dir);
    if (!srv) {
      parts.log->Print(i18n::Tf("settings.url.start_failed", srv.error()));
    } else {
      ui::Server* server = srv->release();  // serves until the process ends
      server->SetShutdownHandler([stop] { stop(); });
      std::string url = server->URL();
      settingsURL = url;
      (void)WriteFileAtomic(parts.dir + "/ui-url", url, 0600);
      // The token stays in the 0600 file; the log shows the address without it.
      parts.log->Print(i18n::Tf("settings.url.print", Sprintf("http://127.0.0.1:%d/", server->port())));
      std::thread([server, ctx, log = parts.log] {
        if (Error e = server->Serve(ctx)) log->Print(i18n::Tf("settings.url.stopped", e));
      }).detach();
    }
  }

  if (opts.useTray) {
    // The engine beside, the tray's event loop on this thread.
    std::thread([core, ctx, stop, log = parts.log] {
      Error err = core->Run(ctx);
      if (err && !ctx.done()) {
        log->Print(i18n::Tf("run.error", err));
        stop();
      }
    }).detach();
    tray::Options topts;
    topts.log = parts.log.get();
    if (Error e = tray::Run(ctx, *core, settingsURL, stop, topts)) {
      // No tray to show (no session bus): carry on headless until the context ends.
      parts.log->Print(i18n::Tf("run.error", e));
      ctx.wait();
    }
    return;
  }

  // Headless: the engine runs on this thread until the context ends.
  Error err = core->Run(ctx);
  if (err && !ctx.done()) parts.log->Fatal(i18n::Tf("run.error", err));
}

}  // namespace fv::cli
