// The keyboard/mouse manager of the running service: every machine serves the target side on
// the KVM port; the keyboard master also runs a controller that finds the paired devices by
// mDNS and keeps a connection to each of them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "discovery/addrbook.h"
#include "discovery/discovery.h"
#include "kvm/controller.h"
#include "kvm/session.h"
#include "kvm/target.h"
#include "transport/client.h"
#include "transport/server.h"
#include "transport/tls.h"
#include "trust/trust.h"

namespace fv::kvm {

struct ManagerDeps {
  std::string SelfID;
  int Port = 0;  // the KVM port: the sync port + 2
  transport::TlsConfigPtr TLS;
  std::shared_ptr<trust::Store> Trust;
  Options Opts;
  std::function<void()> OnEnter;                                            // may be empty
  std::function<void(const std::string&, const ScreenPlacement&)> OnPlace;  // may be empty
  std::shared_ptr<fv::Logger> Logger;
};

// What the manager builds its parts with; tests replace them.
struct ManagerHooks {
  std::function<input::Bounds()> displayBounds;  // empty: input::DisplayBoundsUnion
  std::function<Result<std::unique_ptr<input::CaptureBackend>>()> newCaptureBackend;  // empty: platform
  TargetSettings target;  // injection backend and time-outs of the target sessions
  // Finds peers and dials them for the controller; empty: browseAndDial (mDNS).
  std::function<Error(const Context&, const ManagerDeps&, std::shared_ptr<Controller>)> browseAndDial;
  discovery::Settings discovery;
  std::function<std::chrono::milliseconds(int)> dialBackoff;  // empty: transport::Backoff
  transport::DialOptions dial;
  ControllerTiming controllerTiming;
};

const Error& errControllerDisabled();

class Manager {
 public:
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Applies new options: live when the master role stays, else restarts the controller side.
  void UpdateOptions(const Options& opts);
  // Ends every KVM connection with the device, in both roles.
  void DropPeer(const std::string& deviceID);
  // The last capture failure, or empty.
  std::string CaptureError() const;

  // The current controller, if any.
  std::shared_ptr<Controller> controller();
  std::shared_ptr<SessionState> state() const { return state_; }
  // Dials the peer's addresses at their port + 2; the first connection that succeeds.
  std::shared_ptr<transport::Conn> dialKVM(const Context& ctx, const discovery::Peer& peer);
  // The address the KVM port of "host:port" is dialled at, or empty when it does not split.
  static std::string kvmAddr(const std::string& syncAddr);

 private:
  friend std::unique_ptr<Manager> StartDaemon(const Context& parent, ManagerDeps deps,
                                              ManagerHooks hooks);
  Manager() = default;

  void startLocked();
  Result<std::unique_ptr<Controller>> buildController();
  Error browseAndDial(const Context& ctx, const ManagerDeps& deps, std::shared_ptr<Controller> ctrl);
  void controllerDialLoop(const Context& ctx, ManagerDeps deps, std::shared_ptr<Controller> ctrl,
                          std::shared_ptr<discovery::AddrBook> book, std::string deviceID);
  Error runTargetDaemon(const Context& ctx, ManagerDeps deps);

  Context parent_ = Context::Background();
  std::shared_ptr<Logger> logger_;
  ManagerHooks hooks_;
  std::shared_ptr<SessionState> state_ = std::make_shared<SessionState>();
  std::shared_ptr<targetSessions> sessions_ = newTargetSessions();
  std::mutex restartMu_;
  mutable std::mutex errMu_;
  std::string captureErr_;

  std::mutex mu_;  // guards deps_.Opts, cancel_, done_, ctrl_
  ManagerDeps deps_;
  CancelFunc cancel_;
  std::shared_ptr<Chan<bool>> done_;  // closed when the current controller run has ended
  std::shared_ptr<Controller> ctrl_;
};

// Starts the target listener and, on the keyboard master, the controller side.
std::unique_ptr<Manager> StartDaemon(const Context& parent, ManagerDeps deps,
                                     ManagerHooks hooks = {});

}  // namespace fv::kvm
