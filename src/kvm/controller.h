// The controller: the machine whose keyboard and mouse are shared. It holds one KVM connection
// per peer, learns each peer's screen from its hello, keeps a virtual cursor on the screen
// canvas and is a small state machine: either input stays local (idle), or control is on one
// peer (sending), in which case the local devices are grabbed and every event is forwarded to
// that peer. It also sends the heartbeat and drops peers that stopped answering it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "input/backend.h"
#include "kvm/canvas.h"
#include "kvm/channel.h"
#include "kvm/session.h"
#include "transport/conn.h"

namespace fv::kvm {

// One screen's rectangle in the shared layout, canvas units.
using ScreenPlacement = config::ScreenPlacement;

struct Options {
  bool Master = false;  // this machine drives peers
  std::string SelfID;   // this machine's device id, its screen id on the canvas
  ::fv::kvm::Side Side =
      SideRight;           // where an unplaced peer goes; the hotkey's preferred neighbour
  double Sensitivity = 0;  // pointer factor for absolute peers; <= 0: from the peer's width
  std::chrono::milliseconds SwitchDelay{0};  // rest at an edge before an edge hand-off
  double CornerSize = 0;       // corner dead zone in real pixels at both ends of an edge; 0 = off
  bool SwapModifiers = false;  // Ctrl <-> GUI on forwarded keys
  std::map<std::string, ScreenPlacement> Layout;  // device id -> placement

  // Same settings and a layout with the same entries (exact floating point comparison).
  bool equal(const Options& other) const;
};

// Timers of the controller, production values by default. `now` is the clock behind the
// cooldown, the heartbeat time-out and the edge delay; the tickers always run on real time.
struct ControllerTiming {
  Clock::duration flushInterval = std::chrono::milliseconds(8);
  Clock::duration pingInterval = std::chrono::seconds(2);
  Clock::duration pongTimeout = std::chrono::seconds(8);
  Clock::duration transitionCooldown = std::chrono::milliseconds(300);
  std::function<Clock::time_point()> now;  // empty: Clock::now
};

// The virtual cursor, canvas units.
struct VCursor {
  double X = 0, Y = 0;
  bool operator==(const VCursor&) const = default;
};

// HID usages of the modifier keys the controller looks at.
inline constexpr uint16_t hidLeftCtrl = 224;
inline constexpr uint16_t hidLeftGUI = 227;
inline constexpr uint16_t hidRightCtrl = 228;
inline constexpr uint16_t hidRightGUI = 231;

// Size given to a peer whose screen is not known yet (16:9).
inline constexpr double defaultPeerW = 1777.7777777777778;
inline constexpr double defaultPeerH = 1000;

inline constexpr size_t eventQueueCapacity = 512;

class Controller {
 public:
  using EnterFunc = std::function<void(const std::string& id)>;
  using PlaceFunc = std::function<void(const std::string& id, const ScreenPlacement& p)>;

  Controller(std::unique_ptr<input::CaptureBackend> cap, const RealUnion& realUnion,
             const Options& opts, std::shared_ptr<SessionState> st, EnterFunc onEnter,
             PlaceFunc onPlace, std::shared_ptr<Logger> logger, ControllerTiming timing);
  // Closes the connections whose receive tasks still run and waits for those tasks. Run must
  // have returned before.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The event loop: starts the capture, forwards events, flushes motion and sends heartbeats
  // until ctx ends; then hands control back locally, stops the capture and returns ctx's error.
  // A capture start failure is returned at once.
  Error Run(const Context& ctx);

  // Adopts a new connection to peer `id` (replacing an earlier one) and starts reading it.
  // `cancel` ends connCtx; the controller calls it when the peer's connection is no longer
  // usable (receive failure, heartbeat time-out, failed send while in control). Cancelling
  // connCtx closes the connection.
  void Register(const Context& connCtx, CancelFunc cancel, const std::string& id,
                std::shared_ptr<transport::Conn> conn);
  // Forgets peer `id`'s connection and marks its screen offline.
  void Unregister(const std::string& id);
  // Cancels peer `id`'s connection (the device was unpaired).
  void DropPeer(const std::string& id);
  // Applies new options and layout while running; focus, cursor and connections stay.
  void SetCanvas(const Options& opts);

  // The platform's "system is about to sleep" notification: control comes back locally at
  // the next turn of the event loop. Never blocks.
  void SystemWillSleep();

  // Read-only views for status and tests.
  std::string Focus() const;
  VCursor Cursor() const;
  std::optional<Screen> ScreenOf(const ScreenID& id) const;
  Options CurrentOptions() const;
  bool HasChannel(const std::string& id) const;
  // Capture events the loop has finished handling.
  uint64_t EventsHandled() const { return handled_.load(); }

 private:
  struct peerChannel {
    explicit peerChannel(std::shared_ptr<transport::Conn> c) : ch(c), conn(std::move(c)) {}
    Channel ch;
    std::shared_ptr<transport::Conn> conn;
    CancelFunc cancel;
    bool absolute = false;
    bool fine = false;
    double sens = 1;
    std::atomic<int64_t> lastPong{0};  // clock ticks of the last pong
  };
  using PeerPtr = std::shared_ptr<peerChannel>;

  struct recvTask {
    std::thread thread;
    std::shared_ptr<transport::Conn> conn;
    std::shared_ptr<std::atomic<bool>> done;
  };

  Clock::time_point now() const { return timing_.now ? timing_.now() : Clock::now(); }
  static int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }
  void logf(std::string_view key, const std::vector<FmtArg>& args);

  void recvLoop(Context connCtx, std::string id, PeerPtr pc);
  void placeNewPeerLocked(const std::string& id, double w, double h);

  void pingAndReap();
  void onEvent(const input::InputEvent& ev);
  void onIdleEvent(const input::InputEvent& ev);
  void onSendingEvent(input::InputEvent ev, const std::string& focus, const PeerPtr& pc);
  void pollEdgePending();
  void hotkeyEnter();
  void enterPeer(const std::string& id, double ex, double ey);
  void relayTo(const std::string& id);
  void leaveToLocal();
  void flushMove();
  void forwardFailed(const PeerPtr& pc, const Error& e);
  input::Point parkPoint();

  // Set once at construction.
  std::unique_ptr<input::CaptureBackend> cap_;
  std::shared_ptr<Logger> log_;
  std::shared_ptr<SessionState> st_;
  bool tracks_ = false;
  EnterFunc onEnter_;
  PlaceFunc onPlace_;
  input::EventQueue events_{eventQueueCapacity};
  ControllerTiming timing_;
  std::atomic<bool> sleepSignal_{false};
  std::atomic<uint64_t> handled_{0};

  mutable std::mutex mu_;
  Canvas canvas_;
  std::map<ScreenID, PeerPtr> channels_;
  ScreenID focus_;
  VCursor vc_;
  Options opts_;
  RealUnion realUnion_;
  std::set<uint16_t> pressed_;
  std::set<uint8_t> localBtns_;
  bool hotkeyWait_ = false;
  bool locked_ = false;
  Clock::time_point lastSwitch_{};
  std::optional<Clock::time_point> edgeAt_;
  int64_t pendDX_ = 0, pendDY_ = 0;
  bool dirty_ = false;
  int64_t coarseAccX_ = 0, coarseAccY_ = 0;

  std::mutex tasksMu_;
  std::vector<recvTask> tasks_;
};

// The controller with the platform's capture backend; the backend's creation error is
// returned.
Result<std::unique_ptr<Controller>> NewController(const RealUnion& realUnion, const Options& opts,
                                                  std::shared_ptr<SessionState> st,
                                                  Controller::EnterFunc onEnter,
                                                  Controller::PlaceFunc onLayoutChange,
                                                  std::shared_ptr<Logger> logger,
                                                  ControllerTiming timing = {});

// The controller with a given capture backend (tests, other platforms).
std::unique_ptr<Controller> newControllerWithCap(std::unique_ptr<input::CaptureBackend> cap,
                                                 const RealUnion& realUnion, const Options& opts,
                                                 std::shared_ptr<SessionState> st,
                                                 Controller::EnterFunc onEnter,
                                                 Controller::PlaceFunc onLayoutChange,
                                                 std::shared_ptr<Logger> logger,
                                                 ControllerTiming timing = {});

// A position within [0, size] as 0 ... 65535, truncated; 0 when size <= 0.
uint16_t normAbs(double v, double size);

}  // namespace fv::kvm
