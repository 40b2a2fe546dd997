// The driven side of a KVM connection: one session per accepted connection from a paired
// controller. A session creates its own virtual input devices, announces the screen with a
// hello, injects every event it receives, answers heartbeats and never leaves a key or button
// stuck: it lets go of everything when control leaves, when the controller falls silent and
// when the session ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "input/backend.h"
#include "kvm/channel.h"
#include "kvm/session.h"
#include "transport/conn.h"

namespace fv::kvm {

// Silence after which a session releases held keys and buttons (the input watchdog).
inline constexpr std::chrono::seconds targetIdleTimeout{15};

// Makes the injection backend of one session.
using InjectBackendFactory = std::function<Result<std::unique_ptr<input::InjectBackend>>()>;

// What a target session is built with. The defaults are the production values; tests shorten
// the times and hand in a recording backend.
struct TargetSettings {
  // Empty means input::NewInjectBackend (uinput).
  InjectBackendFactory newInjectBackend;
  Clock::duration idleTimeout = targetIdleTimeout;
  Clock::duration readIdle = kvmReadIdle;
  Clock::duration writeIdle = kvmWriteIdle;
};

// Runs one target session on an accepted connection until receiving fails (the peer closed,
// the read idle time ran out, or ctx was cancelled, which closes the connection) and returns
// that reason; a backend that cannot be made or started is returned before anything is sent.
// `st` may be null (the stand-alone `kvm target` command): then no mark is raised. Whatever
// ends the session, held keys and buttons are released, the virtual devices are destroyed and
// `st` is lowered. A null logger logs to standard error. The connection is not closed here
// unless ctx is cancelled; its owner closes it.
Error RunTarget(const Context& ctx, const std::shared_ptr<transport::Conn>& conn,
                const std::shared_ptr<SessionState>& st, const std::shared_ptr<Logger>& logger,
                const TargetSettings& settings = {});

// The open target sessions of each paired device, so that unpairing a device can end them.
class targetSessions : public std::enable_shared_from_this<targetSessions> {
 public:
  // Registers a session of deviceID with the function that cancels it. The returned function
  // removes the registration (call it once, when the session ends).
  std::function<void()> add(const std::string& deviceID, CancelFunc cancel);
  // Cancels every open session of deviceID. The sessions remove themselves as they end.
  void drop(const std::string& deviceID);
  // The number of sessions registered for deviceID, and in all.
  size_t count(const std::string& deviceID) const;
  size_t size() const;

 private:
  friend std::shared_ptr<targetSessions> newTargetSessions();
  targetSessions() = default;

  mutable std::mutex mu;
  uint64_t next = 0;
  std::map<std::string, std::map<uint64_t, CancelFunc>> m;
};

// An empty registry.
std::shared_ptr<targetSessions> newTargetSessions();

// The per-connection handler of a target listener: logs where the connection comes from,
// registers the session under the peer's device id (the first 16 characters of its
// certificate fingerprint; connections without one are served but not registered), runs
// RunTarget under a context of its own, logs why the session ended unless ctx was cancelled,
// and closes the connection. `st` and `sessions` may be null, which is how the stand-alone
// `kvm target` command serves connections.
void serveTarget(const Context& ctx, const std::shared_ptr<transport::Conn>& conn,
                 const std::shared_ptr<SessionState>& st,
                 const std::shared_ptr<targetSessions>& sessions,
                 const std::shared_ptr<Logger>& logger, const TargetSettings& settings = {});

}  // namespace fv::kvm
