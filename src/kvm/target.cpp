#include "kvm/target.h"

#include <condition_variable>
#include <thread>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "kvm/wire.h"
#include "transport/message.h"

namespace fv::kvm {

namespace {

Logger& logOf(const std::shared_ptr<Logger>& logger) {
  return logger ? *logger : Logger::Default();
}

// Calls fire once when reset() has not been called for `idle`; reset() arms it again. fire runs
// on the watchdog's own thread, outside its lock; stop() waits for a running fire to finish.
class Watchdog {
 public:
  Watchdog(Clock::duration idle, std::function<void()> fire)
      : idle_(idle), fire_(std::move(fire)) {
    deadline_ = Clock::now() + idle_;
    thread_ = std::thread([this] { loop(); });
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void reset() {
    std::lock_guard lk(mu_);
    deadline_ = Clock::now() + idle_;
    // A waiting thread only needs waking when it had nothing to wait for; a deadline that moves
    // later is noticed when the earlier one passes.
    if (!armed_) {
      armed_ = true;
      cv_.notify_one();
    }
  }

  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stopped_) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      Clock::time_point d = deadline_;
      if (Clock::now() < d) {
        cv_.wait_until(lk, d);
        continue;
      }
      armed_ = false;
      lk.unlock();
      fire_();
      lk.lock();
    }
  }

  const Clock::duration idle_;
  std::function<void()> fire_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_;
  bool armed_ = true;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace

Error RunTarget(const Context& ctx, const std::shared_ptr<transport::Conn>& conn,
                const std::shared_ptr<SessionState>& st, const std::shared_ptr<Logger>& logger,
                const TargetSettings& settings) {
  Logger& log = logOf(logger);

  auto made = settings.newInjectBackend ? settings.newInjectBackend() : input::NewInjectBackend();
  if (!made) return made.error();
  std::unique_ptr<input::InjectBackend> backend = std::move(*made);
  if (Error e = backend->Start()) return e;

  conn->SetMaxBody(kvmMaxBody);
  conn->SetIdleTimeouts(settings.readIdle, settings.writeIdle);
  Channel ch(conn);

  input::InjectBackend::Size size = backend->ScreenSize();
  Hello hello{size.width, size.height, size.absolute, true};
  if (Error e = ch.SendHello(hello)) log.Print(i18n::Tf("kvm.target.hello_fail", e));
  log.Print(i18n::Tf("kvm.target.ready", size.width, size.height, size.absolute));

  // A receive blocked on a silent peer only returns when the connection goes away.
  Context::Registration closeOnCancel = ctx.on_cancel([conn] { conn->Close(); });

  input::InjectBackend* b = backend.get();
  Watchdog watchdog(settings.idleTimeout, [b] { (void)b->ReleaseAll(); });

  Error reason;
  while (true) {
    auto msg = ch.Recv();
    if (!msg) {
      reason = msg.error();
      break;
    }
    watchdog.reset();
    const transport::MsgType& type = msg->Header.Type;
    if (type == transport::MsgKVMInput) {
      auto ev = DecodeInput(msg->Body);
      if (!ev) {
        log.Print(i18n::Tf("kvm.target.decode_fail", ev.error()));
        continue;
      }
      if (Error e = backend->Inject(*ev)) log.Print(i18n::Tf("kvm.target.inject_fail", e));
    } else if (type == transport::MsgKVMEnter) {
      setControlled(st, true);
    } else if (type == transport::MsgKVMReleaseAll) {
      (void)backend->ReleaseAll();
      setControlled(st, false);
    } else if (type == transport::MsgKVMPing) {
      (void)ch.SendControl(transport::MsgKVMPong);
    }
    // Anything else is not for the driven side.
  }

  (void)backend->ReleaseAll();
  watchdog.stop();
  closeOnCancel.reset();
  setControlled(st, false);
  (void)backend->Stop();
  return reason;
}

std::function<void()> targetSessions::add(const std::string& deviceID, CancelFunc cancel) {
  uint64_t n;
  {
    std::lock_guard lk(mu);
    n = ++next;
    m[deviceID][n] = std::move(cancel);
  }
  std::weak_ptr<targetSessions> self = weak_from_this();
  return [self, deviceID, n] {
    auto s = self.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    auto it = s->m.find(deviceID);
    if (it == s->m.end()) return;
    it->second.erase(n);
    if (it->second.empty()) s->m.erase(it);
  };
}

void targetSessions::drop(const std::string& deviceID) {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lk(mu);
    auto it = m.find(deviceID);
    if (it == m.end()) return;
    for (const auto& [n, c] : it->second) cancels.push_back(c);
  }
  for (const auto& c : cancels)
    if (c) c();
}

size_t targetSessions::count(const std::string& deviceID) const {
  std::lock_guard lk(mu);
  auto it = m.find(deviceID);
  return it == m.end() ? 0 : it->second.size();
}

size_t targetSessions::size() const {
  std::lock_guard lk(mu);
  size_t n = 0;
  for (const auto& [id, open] : m) n += open.size();
  return n;
}

std::shared_ptr<targetSessions> newTargetSessions() {
  return std::shared_ptr<targetSessions>(new targetSessions());
}

void serveTarget(const Context& ctx, const std::shared_ptr<transport::Conn>& conn,
                 const std::shared_ptr<SessionState>& st,
                 const std::shared_ptr<targetSessions>& sessions,
                 const std::shared_ptr<Logger>& logger, const TargetSettings& settings) {
  Logger& log = logOf(logger);
  log.Print(i18n::Tf("kvm.target.conn_from", conn->RemoteAddr()));

  auto [sessionCtx, cancel] = WithCancel(ctx);
  std::function<void()> remove;
  std::optional<std::string> fp = conn->PeerFingerprint();
  if (sessions && fp && fp->size() >= 16) remove = sessions->add(fp->substr(0, 16), cancel);

  Error err = RunTarget(sessionCtx, conn, st, logger, settings);
  if (err && !ctx.done()) log.Print(i18n::Tf("kvm.target.session_end", err));

  if (remove) remove();
  cancel();
  conn->Close();
}

}  // namespace fv::kvm
