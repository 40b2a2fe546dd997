// Keyboard/mouse sharing by hand ("kvm target", "kvm controller <peer>"), and the conversion of
// the user's KVM settings into controller options.
#include <cstdio>
#include <thread>

#include "base/format.h"
#include "cli/app.h"
#include "cli/flags.h"
#include "cli/kvm_opts.h"
#include "i18n/i18n.h"
#include "input/backend.h"
#include "kvm/controller.h"
#include "kvm/target.h"
#include "transport/client.h"
#include "transport/server.h"
#include "transport/tls.h"

namespace fv::cli {

std::optional<kvm::Side> ParseSide(const std::string& s) {
  if (s == "left") return kvm::SideLeft;
  if (s == "right") return kvm::SideRight;
  if (s == "top") return kvm::SideTop;
  if (s == "bottom") return kvm::SideBottom;
  return std::nullopt;
}

kvm::Options kvmOptionsFromSettings(const std::string& selfID, Logger& logger,
                                    const sync::Settings& s) {
  kvm::Options o;
  // An unrecognised side is logged and replaced by right, so the settings never block the
  // controller.
  auto side = ParseSide(s.KVMSide);
  if (!side) {
    logger.Print(i18n::Tf("kvm.side.invalid", s.KVMSide));
    side = kvm::SideRight;
  }
  o.Side = *side;
  // The layout is copied only when set; otherwise o.Layout keeps its default value.
  if (s.KVMLayout) o.Layout = *s.KVMLayout;
  // An empty agreed master id never makes this machine master, even if selfID is also empty.
  o.Master = !s.KVMMasterID.empty() && s.KVMMasterID == selfID;
  o.SelfID = selfID;
  o.SwitchDelay = std::chrono::milliseconds(s.KVMSwitchDelayMS);
  o.SwapModifiers = s.KVMSwapModifiers;
  o.Sensitivity = s.KVMSensitivity;
  o.CornerSize = double(s.KVMCornerSize);
  return o;
}

std::string hostPort(const std::string& host, int64_t port) {
  // Any colon, as in an IPv6 literal, adds brackets: "fe80::1" with port 9002 gives
  // "[fe80::1]:9002".
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

namespace {

void usageExit() {
  std::fputs((i18n::T("cli.usage.kvm") + "\n").c_str(), stderr);
  std::fflush(stderr);
  ExitProcess(2);
}

int kvmTarget(const Context& ctx, int64_t port, transport::TlsConfigPtr tls,
              const std::shared_ptr<Logger>& log) {
  log->Print(i18n::Tf("kvm.target.listen", port));
  Error e = transport::Listen(ctx, int(port), tls, [ctx, log](std::shared_ptr<transport::Conn> c) {
    kvm::serveTarget(ctx, c, nullptr, nullptr, log);
  });
  // A listen error is fatal only while ctx is still live; an error after shutdown has begun ends
  // quietly with status 0.
  if (e && !ctx.done()) log->Fatal(i18n::Tf("kvm.listen_fail", e));
  return 0;
}

int kvmController(const Context& ctx, const Env& env, const std::vector<std::string>& args,
                  transport::TlsConfigPtr tls, const std::shared_ptr<Logger>& log) {
  // args[0] is "controller" and args[1] the peer host, and flags start at args[2]; kvmCmd has
  // already checked that there are at least two arguments.
  const std::string host = args[1];
  std::string side = "right";
  double sensitivity = 0;
  // These flags default to the configuration's values, so a flag overrides the configuration; side
  // and sensitivity start from fixed values instead.
  int64_t delay = env.cfg.KVMSwitchDelayMS, corner = env.cfg.KVMCornerSize;
  bool swap = env.cfg.KVMSwapModifiers;
  FlagSet fs("kvm controller");
  fs.String("side", &side, "对端默认落位方位: left|right|top|bottom(画布未配时用)");
  fs.Float("sensitivity", &sensitivity, "灵敏度(本机移动→对端移动倍率;0=按对端分辨率自动,4K约2×)");
  fs.Int("switch-delay", &delay, "边缘停留多少毫秒才切换(0=立即)");
  fs.Int("corner-size", &corner, "边缘两端角落死区(px,0=关闭)");
  fs.Bool("swap-modifiers", &swap, "Cmd↔Ctrl 互换");
  fs.ParseOrExit(std::vector<std::string>(args.begin() + 2, args.end()));
  auto s = ParseSide(side);
  if (!s) log->Fatal(i18n::Tf("cli.unknown_side", side));
  auto b = input::DisplayBoundsUnion();
  // The union of the displays must have a positive width and height.
  if (b.maxX - b.minX <= 0 || b.maxY - b.minY <= 0) log->Fatal(i18n::T("kvm.controller.bounds_fail"));
  kvm::Options o;
  o.Master = true;
  o.SelfID = env.id->DeviceID;
  o.Side = *s;
  o.Sensitivity = sensitivity;
  o.SwitchDelay = std::chrono::milliseconds(delay);
  o.CornerSize = double(corner);
  o.SwapModifiers = swap;
  auto ctrl = kvm::NewController(b, o, nullptr, nullptr, nullptr, log);
  if (!ctrl) log->Fatal(i18n::Tf("kvm.controller.ended", ctrl.error()));
  std::shared_ptr<kvm::Controller> c(std::move(*ctrl));
  // The detached thread holds its own shared_ptr copy, so the controller stays alive regardless of
  // this frame.
  std::thread([c, ctx] { c->Run(ctx); }).detach();
  std::string addr = hostPort(host, kvmPort(env.cfg));
  log->Print(i18n::Tf("kvm.controller.connect", addr, b.minX, b.minY, b.maxX, b.maxY));
  auto conn = transport::Dial(ctx, addr, tls);
  if (!conn) log->Fatal(i18n::Tf("kvm.controller.dial_fail", conn.error()));
  // Register receives the cancel function, so the controller can end the wait below; the
  // connection is closed once connCtx is done.
  auto [connCtx, cancel] = WithCancel(ctx);
  c->Register(connCtx, cancel, host, *conn);
  connCtx.wait();
  (*conn)->Close();
  return 0;
}

}  // namespace

int kvmCmd(const std::vector<std::string>& args) {
  if (args.empty()) usageExit();
  Env env = loadEnv();
  auto store = env.trust;
  auto tls = transport::MutualTLS(env.id->cert(), env.id->TLSCert.PrivateKey.get(),
                                  [store](const std::string& fp) { return store->TrustsFingerprint(fp); });
  // The no-op deleter lets the process-wide default logger be passed where a shared_ptr is
  // expected without ever being deleted.
  auto log = std::shared_ptr<Logger>(&Logger::Default(), [](Logger*) {});
  if (!tls) log->Fatal(tls.error().message());
  // signalContext blocks SIGINT and SIGTERM before any target or controller thread starts, so
  // those threads inherit the mask.
  auto [ctx, stop] = signalContext();
  if (args[0] == "target") return kvmTarget(ctx, kvmPort(env.cfg), *tls, log);
  if (args[0] == "controller") {
    if (args.size() < 2) usageExit();
    return kvmController(ctx, env, args, *tls, log);
  }
  std::fputs(i18n::Tf("cli.unknown_kvm_sub", args[0]).c_str(), stderr);
  std::fflush(stderr);
  // An unknown subcommand returns 2 instead of exiting, so main performs the exit.
  return 2;
}

}  // namespace fv::cli
