#include "kvm/manager.h"

#include <thread>

#include "base/format.h"
#include "i18n/i18n.h"
#include "input/backend.h"

namespace fv::kvm {

const Error& errControllerDisabled() {
  static const Error e = Error::New("controller disabled: no local display bounds");
  return e;
}

std::unique_ptr<Manager> StartDaemon(const Context& parent, ManagerDeps deps, ManagerHooks hooks) {
  std::unique_ptr<Manager> m(new Manager());
  m->parent_ = parent;
  m->logger_ = deps.Logger ? deps.Logger : std::shared_ptr<Logger>(&Logger::Default(), [](Logger*) {});
  m->hooks_ = std::move(hooks);
  m->deps_ = deps;
  Manager* self = m.get();
  std::thread([self, parent, deps] {
    Error e = self->runTargetDaemon(parent, deps);
    if (e && !parent.done()) self->logger_->Print(i18n::Tf("kvm.daemon.run_end", e));
  }).detach();
  {
    std::lock_guard lk(m->mu_);
    m->startLocked();
  }
  return m;
}

Manager::~Manager() = default;

Error Manager::runTargetDaemon(const Context& ctx, ManagerDeps deps) {
  logger_->Print(i18n::Tf("kvm.target.daemon_listen", deps.Port));
  auto state = state_;
  auto sessions = sessions_;
  auto logger = logger_;
  TargetSettings settings = hooks_.target;
  return transport::Listen(ctx, deps.Port, deps.TLS,
                           [ctx, state, sessions, logger, settings](std::shared_ptr<transport::Conn> c) {
                             serveTarget(ctx, c, state, sessions, logger, settings);
                           });
}

void Manager::startLocked() {
  auto [ctx, cancel] = WithCancel(parent_);
  cancel_ = cancel;
  done_ = std::make_shared<Chan<bool>>(1);
  ctrl_.reset();
  if (!deps_.Opts.Master) {
    logger_->Print(i18n::T("kvm.daemon.slave_mode"));
    done_->close();
    return;
  }
  auto built = buildController();
  if (!built) {
    logger_->Print(i18n::T("kvm.daemon.controller_disabled"));
    done_->close();
    return;
  }
  ctrl_ = std::shared_ptr<Controller>(std::move(*built));
  {
    std::lock_guard lk(errMu_);
    captureErr_.clear();
  }
  auto ctrl = ctrl_;
  auto done = done_;
  ManagerDeps deps = deps_;
  std::thread([this, ctx = ctx, cancel = cancel, ctrl, done, deps] {
    std::thread([this, ctx, ctrl, deps] {
      if (hooks_.browseAndDial) hooks_.browseAndDial(ctx, deps, ctrl);
      else browseAndDial(ctx, deps, ctrl);
    }).detach();
    Error e = ctrl->Run(ctx);
    if (e && !ctx.done()) {
      logger_->Print(i18n::Tf("kvm.daemon.capture_fail", e));
      {
        std::lock_guard lk(errMu_);
        captureErr_ = e.message();
      }
      cancel();
    }
    done->close();
  }).detach();
}

Result<std::unique_ptr<Controller>> Manager::buildController() {
  input::Bounds b = hooks_.displayBounds ? hooks_.displayBounds() : input::DisplayBoundsUnion();
  double w = b.maxX - b.minX, h = b.maxY - b.minY;
  if (w <= 0 || h <= 0) return errControllerDisabled();
  auto onEnter = deps_.OnEnter;
  Controller::EnterFunc enter = [onEnter](const std::string&) {
    if (onEnter) onEnter();
  };
  std::unique_ptr<Controller> ctrl;
  if (hooks_.newCaptureBackend) {
    auto cap = hooks_.newCaptureBackend();
    if (!cap) return cap.error();
    ctrl = newControllerWithCap(std::move(*cap), b, deps_.Opts, state_, enter, deps_.OnPlace,
                                logger_, hooks_.controllerTiming);
  } else {
    auto c = NewController(b, deps_.Opts, state_, enter, deps_.OnPlace, logger_,
                           hooks_.controllerTiming);
    if (!c) return c.error();
    ctrl = std::move(*c);
  }
  if (deps_.OnPlace) {
    double nw = 1000 * w / h;
    auto it = deps_.Opts.Layout.find(deps_.SelfID);
    if (it == deps_.Opts.Layout.end() || it->second.w != nw || it->second.h != 1000) {
      double x = it == deps_.Opts.Layout.end() ? 0 : it->second.x;
      double y = it == deps_.Opts.Layout.end() ? 0 : it->second.y;
      deps_.OnPlace(deps_.SelfID, ScreenPlacement{x, y, nw, 1000});
    }
  }
  logger_->Print(i18n::Tf("kvm.daemon.controller_ready", String(deps_.Opts.Side), b.minX, b.minY,
                          b.maxX, b.maxY));
  return ctrl;
}

Error Manager::browseAndDial(const Context& ctx, const ManagerDeps& deps,
                             std::shared_ptr<Controller> ctrl) {
  auto book = std::shared_ptr<discovery::AddrBook>(discovery::NewAddrBook());
  auto running = std::make_shared<std::pair<std::mutex, std::set<std::string>>>();
  auto c = ctrl;
  return discovery::Browse(
      ctx, deps.SelfID,
      [this, ctx, deps, c, book, running](const discovery::Peer& p) {
        if (!deps.Trust || !deps.Trust->Get(p.DeviceID)) return;
        book->Update(p);
        {
          std::lock_guard lk(running->first);
          if (!running->second.insert(p.DeviceID).second) return;
        }
        std::thread([this, ctx, deps, c, book, running, id = p.DeviceID] {
          controllerDialLoop(ctx, deps, c, book, id);
          std::lock_guard lk(running->first);
          running->second.erase(id);
        }).detach();
      },
      *logger_, hooks_.discovery);
}

std::string Manager::kvmAddr(const std::string& syncAddr) {
  auto colon = syncAddr.rfind(':');
  if (colon == std::string::npos || colon + 1 >= syncAddr.size()) return "";
  std::string host = syncAddr.substr(0, colon), port = syncAddr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return "";
  int p = std::stoi(port) + 2;
  if (host.find(':') != std::string::npos) return Sprintf("[%s]:%d", host, p);
  return Sprintf("%s:%d", host, p);
}

std::shared_ptr<transport::Conn> Manager::dialKVM(const Context& ctx, const discovery::Peer& peer) {
  for (const auto& a : peer.Addrs) {
    std::string addr = kvmAddr(a);
    if (addr.empty()) continue;
    auto c = transport::Dial(ctx, addr, deps_.TLS, hooks_.dial);
    if (c) return *c;
  }
  return nullptr;
}

void Manager::controllerDialLoop(const Context& ctx, ManagerDeps deps, std::shared_ptr<Controller> ctrl,
                                 std::shared_ptr<discovery::AddrBook> book, std::string deviceID) {
  auto wake = book->Wake(deviceID);
  int attempt = 0;
  while (!ctx.done()) {
    if (!deps.Trust || !deps.Trust->Get(deviceID)) return;
    if (auto peer = book->Get(deviceID)) {
      if (auto conn = dialKVM(ctx, *peer)) {
        logger_->Print(i18n::Tf("kvm.daemon.peer_connected", deviceID));
        auto [connCtx, cancel] = WithCancel(ctx);
        ctrl->Register(connCtx, cancel, deviceID, conn);
        connCtx.wait();
        ctrl->Unregister(deviceID);
        conn->Close();
        cancel();
        attempt = 0;
      }
    }
    auto backoff = hooks_.dialBackoff ? hooks_.dialBackoff(attempt) : transport::Backoff(attempt);
    auto w = wake.recv_for(ctx, backoff);
    if (ctx.done()) return;
    if (w) attempt = -1;
    ++attempt;
  }
}

void Manager::UpdateOptions(const Options& opts) {
  std::lock_guard rlk(restartMu_);
  std::unique_lock lk(mu_);
  if (opts.equal(deps_.Opts)) return;
  bool wasMaster = deps_.Opts.Master;
  deps_.Opts = opts;
  if (opts.Master == wasMaster && ctrl_) {
    auto ctrl = ctrl_;
    lk.unlock();
    ctrl->SetCanvas(opts);
    logger_->Print(i18n::Tf("kvm.daemon.opts_changed", String(opts.Side), Duration(opts.SwitchDelay),
                            opts.CornerSize, opts.SwapModifiers, opts.Sensitivity));
    return;
  }
  if (cancel_) cancel_();
  auto done = done_;
  lk.unlock();
  if (done) done->recv(Context::Background());
  lk.lock();
  startLocked();
}

void Manager::DropPeer(const std::string& deviceID) {
  std::shared_ptr<Controller> ctrl;
  {
    std::lock_guard lk(mu_);
    ctrl = ctrl_;
  }
  if (ctrl) ctrl->DropPeer(deviceID);
  sessions_->drop(deviceID);
}

std::string Manager::CaptureError() const {
  std::lock_guard lk(errMu_);
  return captureErr_;
}

std::shared_ptr<Controller> Manager::controller() {
  std::lock_guard lk(mu_);
  return ctrl_;
}

}  // namespace fv::kvm
