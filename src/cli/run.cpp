#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "cli/app.h"
#include "cli/flags.h"
#include "cli/service.h"
#include "i18n/i18n.h"

namespace fv::cli {


// A context cancelled by SIGINT or SIGTERM, or by calling the returned stop function.
std::pair<Context, CancelFunc> signalContext() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Block the signals in this thread and every thread started after it; one thread waits for
  // them synchronously.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread([set, cancel = cancel] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel();
  }).detach();
  return {ctx, cancel};
}

int runCmd(const std::vector<std::string>& args) {
  auto& deflog = Logger::Default();

  // 1. Flags.
  std::string name, kvmSide;
  int64_t port = 0;
  bool noUI = false, noTray = false, tray = false, kvm = false;
  FlagSet fs("run");
  fs.String("name", &name, "本机展示名(覆盖配置)");
  fs.Int("port", &port, "监听端口(覆盖配置)");
  fs.Bool("no-ui", &noUI, "不启动 localhost 设置页");
  fs.Bool("no-tray", &noTray, "不显示托盘/菜单栏(无头模式)");
  fs.Bool("tray", &tray, "强制显示托盘(Linux 默认关闭,因 GNOME 托盘不稳定)");
  fs.Bool("kvm", &kvm, "启用跨屏键鼠(自动发现已配对对端;macOS 需辅助功能)");
  fs.String("kvm-side", &kvmSide, "通往对端的本机边: left|right|top|bottom(覆盖配置)");
  fs.ParseOrExit(args);
  ServiceOptions opts;
  opts.useTray = tray && !noTray;
  opts.noUI = noUI;

  // 2. Configuration and overrides (memory only; run never saves it itself).
  auto cfgr = config::Load();
  if (!cfgr) deflog.Fatal(i18n::Tf("err.load_config", cfgr.error()));
  auto cfg = std::make_shared<config::Config>(std::move(*cfgr));
  if (!name.empty()) cfg->DeviceName = name;
  if (port != 0) cfg->Port = port;
  if (kvm) cfg->KVMEnabled = true;
  if (!kvmSide.empty()) cfg->KVMSide = kvmSide;

  // 3. Directory, identity, default layout, trust store.
  auto dir = config::Dir();
  if (!dir) deflog.Fatal(i18n::Tf("err.locate_config_dir", dir.error()));
  auto idr = identity::Load(*dir);
  if (!idr) deflog.Fatal(i18n::Tf("err.load_identity", idr.error()));
  auto id = std::make_shared<identity::Identity>(std::move(*idr));
  cfg->DeviceID = id->DeviceID;
  config::MigrateKVMLayout(*cfg, cfg->DeviceID);
  auto store = trust::Store::Open(*dir);
  if (!store) deflog.Fatal(i18n::Tf("err.load_trust", store.error()));

  // 4-6. Service logger, banner, language.
  auto log = std::make_shared<Logger>(logWriter(*dir));
  log->Print(i18n::Tf("startup.banner", cfg->DeviceName, cfg->DeviceID, cfg->Port,
                      (*store)->List().size()));
  log->Print(i18n::Tf("startup.locale", i18n::Current()));

  // 7. Shutdown context.
  auto [ctx, stop] = signalContext();

  // 8-13. The service itself.
  ServiceParts parts{cfg, id, std::shared_ptr<trust::Store>(std::move(*store)), log, *dir};
  runService(ctx, stop, parts, opts);

  // 14.
  log->Print(i18n::T("startup.bye"));
  stop();
  return 0;
}

}  // namespace fv::cli
