/*
 * Drives the controlling side of the KVM. A single event loop takes captured local input: while no
 * peer has focus, it watches for the cursor reaching an edge with an online peer behind it, or for
 * a both-Ctrl hotkey, and while a peer has focus it moves a virtual cursor over the canvas and
 * forwards events to that peer. Register starts one receive thread per peer connection, which
 * records pongs and hellos and places the peer on the canvas; pingAndReap cancels peers whose
 * pongs stop. mu_ guards focus, canvas, channels and key state, and sends and capture-backend
 * calls are made after releasing it. enterPeer, relayTo and leaveToLocal are the focus
 * transitions, and each one resets pending motion and key state.
 */
#include "kvm/controller.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "i18n/i18n.h"
#include "kvm/wire.h"
#include "transport/message.h"

namespace fv::kvm {

using input::EventType;
using input::InputEvent;

namespace {

// Saturates rather than wraps: 40000 becomes 32767 and -40000 becomes -32768.
int16_t clampI16(int64_t v) {
  return int16_t(std::clamp<int64_t>(v, std::numeric_limits<int16_t>::min(),
                                     std::numeric_limits<int16_t>::max()));
}

// Truncates toward zero, then saturates, so -12.7 becomes -12 and 1e6 becomes 32767; NaN gives 0.
int16_t truncI16(double v) {
  if (std::isnan(v)) return 0;
  return int16_t(std::clamp(std::trunc(v), -32768.0, 32767.0));
}

// Swaps Ctrl with GUI on the same side, left with left and right with right; every other usage
// passes through unchanged.
uint16_t swapModifier(uint16_t usage) {
  switch (usage) {
    case hidLeftCtrl:
      return hidLeftGUI;
    case hidLeftGUI:
      return hidLeftCtrl;
    case hidRightCtrl:
      return hidRightGUI;
    case hidRightGUI:
      return hidRightCtrl;
    default:
      return usage;
  }
}

// Uses strict comparisons, so rectangles that only share an edge don't overlap, and
// placeNewPeerLocked can set a peer flush against another.
bool overlaps(const Rect& a, const Rect& b) {
  return a.X < b.MaxX() && b.X < a.MaxX() && a.Y < b.MaxY() && b.Y < a.MaxY();
}

ScreenPlacement toPlacement(const Rect& r) { return ScreenPlacement{r.X, r.Y, r.W, r.H}; }

// Same conversion as layoutToRect, for ScreenPlacement's lowercase fields.
std::map<ScreenID, Rect> layoutRects(const std::map<std::string, ScreenPlacement>& layout) {
  std::map<ScreenID, Rect> out;
  for (const auto& [id, p] : layout) out[id] = Rect{p.x, p.y, p.w, p.h};
  return out;
}

}  // namespace

// Maps an offset inside a span onto 0..65535: v 960 with size 1920 gives 32767.5, truncated to
// 32767. A size of zero or less gives 0, as do a negative v and NaN, which fails the r > 0 test.
// Past the far edge the result saturates at 65535.
uint16_t normAbs(double v, double size) {
  if (size <= 0) return 0;
  double r = v / size * 65535;
  if (!(r > 0)) return 0;
  if (r > 65535) return 65535;
  return uint16_t(r);
}

// Two layouts are equal when they hold the same ids with all four placement fields equal.
bool Options::equal(const Options& o) const {
  if (Master != o.Master || SelfID != o.SelfID || Side != o.Side || Sensitivity != o.Sensitivity ||
      SwitchDelay != o.SwitchDelay || CornerSize != o.CornerSize ||
      SwapModifiers != o.SwapModifiers)
    return false;
  if (Layout.size() != o.Layout.size()) return false;
  for (const auto& [id, p] : Layout) {
    auto it = o.Layout.find(id);
    if (it == o.Layout.end()) return false;
    const ScreenPlacement& q = it->second;
    if (!(p.x == q.x && p.y == q.y && p.w == q.w && p.h == q.h)) return false;
  }
  return true;
}

Controller::Controller(std::unique_ptr<input::CaptureBackend> cap, const RealUnion& realUnion,
                       const Options& opts, std::shared_ptr<SessionState> st, EnterFunc onEnter,
                       PlaceFunc onPlace, std::shared_ptr<Logger> logger, ControllerTiming timing)
    : cap_(std::move(cap)),
      log_(std::move(logger)),
      st_(std::move(st)),
      onEnter_(std::move(onEnter)),
      onPlace_(std::move(onPlace)),
      timing_(std::move(timing)),
      opts_(opts),
      realUnion_(realUnion) {
  // With no logger, an aliasing shared_ptr with an empty owner points at the default logger, so
  // the controller never deletes it.
  if (!log_) log_ = std::shared_ptr<Logger>(std::shared_ptr<Logger>(), &Logger::Default());
  canvas_ = NewCanvasGlobal(opts.SelfID, layoutRects(opts.Layout), realUnion);
  // Whether the backend tracks a real cursor picks edge switching (with the lock hotkey) or the
  // hotkey-only enter path.
  tracks_ = cap_->TracksCursor();
}

Controller::~Controller() {
  // Tasks are moved out under tasksMu_. Each connection is closed before joining, so a blocked
  // Recv returns and its thread can end.
  std::vector<recvTask> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.conn->Close();
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
}

void Controller::logf(std::string_view key, const std::vector<FmtArg>& args) {
  log_->Print(i18n::TfArgs(key, args));
}

// ---- peers ----

void Controller::Register(const Context& connCtx, CancelFunc cancel, const std::string& id,
                          std::shared_ptr<transport::Conn> conn) {
  // The limits are set before the receive thread starts, so the first frame already obeys them.
  conn->SetMaxBody(kvmMaxBody);
  conn->SetIdleTimeouts(kvmReadIdle, kvmWriteIdle);
  auto pc = std::make_shared<peerChannel>(conn);
  pc->cancel = std::move(cancel);
  // Seeding lastPong with the current time gives a new peer a full pongTimeout before pingAndReap
  // counts it as dead.
  pc->lastPong.store(ticks(now()));
  {
    std::lock_guard lk(mu_);
    channels_[id] = pc;
    // A peer already on the canvas keeps its place and only goes online. An unknown peer gets a
    // place beside the local screen, in its old or the default size, until its hello gives the
    // real size.
    if (canvas_.Get(id))
      canvas_.SetOnline(id, true);
    else
      placeNewPeerLocked(id, 0, 0);
  }
  logf("kvm.daemon.peer_connected", {id});

  // The thread sets done when recvLoop returns. Each Register joins and drops finished tasks, so
  // the list doesn't grow with every reconnect.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lk(tasksMu_);
  // Forget the receive tasks that have ended.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      if (it->thread.joinable()) it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  recvTask t;
  t.conn = conn;
  t.done = done;
  t.thread = std::thread([this, connCtx, id, pc, done] {
    recvLoop(connCtx, id, pc);
    done->store(true);
  });
  tasks_.push_back(std::move(t));
}

void Controller::recvLoop(Context connCtx, std::string id, PeerPtr pc) {
  // A cancelled connection is closed so that the receive below returns.
  auto reg = connCtx.on_cancel([conn = pc->conn] { conn->Close(); });
  for (;;) {
    auto m = pc->ch.Recv();
    // Any receive error ends the loop, including the one caused by a close from cancellation or
    // from the destructor.
    if (!m.ok()) break;
    const std::string& type = m->Header.Type;
    if (type == transport::MsgKVMPong) {
      pc->lastPong.store(ticks(now()));
      continue;
    }
    // Only pongs and hellos are acted on; every other frame type is skipped.
    if (type != transport::MsgKVMHello) continue;

    auto h = DecodeHello(
        std::string_view(reinterpret_cast<const char*>(m->Body.data()), m->Body.size()));
    // A hello with a width or height of zero or less is ignored, and the previous placement stays.
    if (!h.ok() || h->ScreenW <= 0 || h->ScreenH <= 0) continue;
    double w = double(h->ScreenW), hh = double(h->ScreenH);
    std::optional<Rect> placed;
    double sens;
    Side side;
    {
      std::lock_guard lk(mu_);
      pc->absolute = h->Absolute;
      pc->fine = h->Fine;
      // A configured sensitivity wins. Otherwise it scales with the peer's width: 1.0 at 1920 px
      // and 2.0 at 3840, but never below 0.5, so an 800 px screen gets 0.5.
      if (opts_.Sensitivity > 0)
        pc->sens = opts_.Sensitivity;
      else
        pc->sens = std::max(0.5, w / 1920.0);
      sens = pc->sens;
      side = opts_.Side;
      // The height is normalised to 1000 units, so 2560x1440 gives a width of 1777.78.
      double nw = 1000 * w / hh;
      auto s = canvas_.Get(id);
      // The peer is placed again only when its stored rectangle lacks this exact size. A repeated
      // hello therefore keeps the current placement and doesn't fire onPlace_.
      if (!(s && s->Rect.Valid() && s->Rect.W == nw && s->Rect.H == 1000)) {
        placeNewPeerLocked(id, nw, 1000);
        if (auto after = canvas_.Get(id)) placed = after->Rect;
      }
    }
    logf("kvm.controller.peer_detected", {w, hh, h->Absolute, sens, String(side)});
    // The placement callback runs after mu_ is released.
    if (placed && onPlace_) onPlace_(id, toPlacement(*placed));
  }
  // Once the receive loop ends, the connection's cancel function runs.
  if (pc->cancel) pc->cancel();
}

// The caller holds mu_. A zero size keeps the peer's existing size, or falls back to the default
// size when the peer has none.
void Controller::placeNewPeerLocked(const std::string& id, double w, double h) {
  if (w <= 0 || h <= 0) {
    auto s = canvas_.Get(id);
    if (s && s->Rect.W > 0) {
      w = s->Rect.W;
      h = s->Rect.H;
    } else {
      w = defaultPeerW;
      h = defaultPeerH;
    }
  }
  Screen L = canvas_.Local();
  Rect c{0, 0, w, h};
  // The candidate starts flush against the local screen on the configured side, aligned to its top
  // or left edge; any other value, including SideRight, places it on the right.
  switch (opts_.Side) {
    case SideLeft:
      c.X = L.Rect.X - w;
      c.Y = L.Rect.Y;
      break;
    case SideTop:
      c.X = L.Rect.X;
      c.Y = L.Rect.Y - h;
      break;
    case SideBottom:
      c.X = L.Rect.X;
      c.Y = L.Rect.MaxY();
      break;
    default:
      c.X = L.Rect.MaxX();
      c.Y = L.Rect.Y;
      break;
  }
  // Slides the candidate past each overlapping screen for at most 16 passes: to the right for
  // Top/Bottom, otherwise downward. For example, with local at (0,0,1778,1000) and Side right, a
  // new peer starts at (1778,0); if another screen already covers y 0..1000 there, the peer moves
  // to y 1000.
  for (int pass = 0; pass < 16; ++pass) {
    bool moved = false;
    for (const auto& [sid, s] : canvas_.Screens()) {
      // Skips the peer itself, screens with an empty id and screens without area.
      if (sid == id || sid.empty() || !s.Rect.Valid() || !overlaps(c, s.Rect)) continue;
      if (opts_.Side == SideTop || opts_.Side == SideBottom)
        c.X = s.Rect.MaxX();
      else
        c.Y = s.Rect.MaxY();
      moved = true;
      break;
    }
    if (!moved) break;
  }
  // The screen is marked online exactly when a channel is registered for id.
  canvas_.Upsert(id, c, channels_.count(id) > 0);
}

// The screen stays on the canvas, offline, so its placement survives a reconnect.
void Controller::Unregister(const std::string& id) {
  std::lock_guard lk(mu_);
  channels_.erase(id);
  canvas_.SetOnline(id, false);
}

// The cancel function is copied under the lock and called after releasing it.
void Controller::DropPeer(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    if (it != channels_.end()) cancel = it->second->cancel;
  }
  if (cancel) cancel();
}

// Applies new options in order: the self rectangle (only if it has area), then removal of screens
// that are neither local, self, in the new layout nor connected, then an upsert of every layout
// peer with a default size when it lacks area.
void Controller::SetCanvas(const Options& opts) {
  std::lock_guard lk(mu_);
  opts_ = opts;
  auto self = opts.Layout.find(opts.SelfID);
  if (self != opts.Layout.end() && self->second.w > 0 && self->second.h > 0)
    canvas_.SetSelfRect(Rect{self->second.x, self->second.y, self->second.w, self->second.h},
                        realUnion_);
  std::vector<ScreenID> gone;
  for (const auto& [sid, s] : canvas_.Screens()) {
    if (s.Local || sid == opts.SelfID || opts.Layout.count(sid) || channels_.count(sid)) continue;
    gone.push_back(sid);
  }
  for (const auto& sid : gone) canvas_.Remove(sid);
  for (const auto& [id, p] : opts.Layout) {
    if (id == opts.SelfID) continue;
    Rect r{p.x, p.y, p.w, p.h};
    if (r.W <= 0 || r.H <= 0) {
      r.W = defaultPeerW;
      r.H = defaultPeerH;
    }
    canvas_.Upsert(id, r, channels_.count(id) > 0);
  }
  // Connected peers are marked online again after the upserts, including connected peers that
  // aren't in the layout.
  for (const auto& [id, pc] : channels_) canvas_.SetOnline(id, true);
}

// Only sets a flag; Run notices it on the loop thread and returns control to local.
void Controller::SystemWillSleep() { sleepSignal_.store(true); }

std::string Controller::Focus() const {
  std::lock_guard lk(mu_);
  return focus_;
}

VCursor Controller::Cursor() const {
  std::lock_guard lk(mu_);
  return vc_;
}

std::optional<Screen> Controller::ScreenOf(const ScreenID& id) const {
  std::lock_guard lk(mu_);
  return canvas_.Get(id);
}

Options Controller::CurrentOptions() const {
  std::lock_guard lk(mu_);
  return opts_;
}

bool Controller::HasChannel(const std::string& id) const {
  std::lock_guard lk(mu_);
  return channels_.count(id) > 0;
}

// ---- event loop ----

Error Controller::Run(const Context& ctx) {
  // The backend pushes captured events into events_, which only this loop reads.
  if (Error e = cap_->Start(events_)) return e;
  logf("kvm.controller.ready", {});

  // Intervals below 1 ms are raised to 1 ms so the loop cannot spin.
  const auto flushEvery =
      std::max<Clock::duration>(timing_.flushInterval, std::chrono::milliseconds(1));
  const auto pingEvery =
      std::max<Clock::duration>(timing_.pingInterval, std::chrono::milliseconds(1));
  auto nextFlush = Clock::now() + flushEvery;
  auto nextPing = Clock::now() + pingEvery;
  // A ticker that fell behind skips the ticks it missed.
  auto advance = [](Clock::time_point& next, Clock::duration every, Clock::time_point t) {
    next += every;
    if (next <= t) next = t + every;
  };

  while (!ctx.done()) {
    auto deadline = std::min(nextFlush, nextPing);
    std::optional<InputEvent> ev;
    // Once the queue is closed and drained, the loop only waits for the next tick or for
    // cancellation.
    if (events_.closed() && events_.size() == 0)
      ctx.wait_until(deadline);
    else
      ev = events_.recv_until(ctx, deadline);
    if (ctx.done()) break;
    if (ev) {
      onEvent(*ev);
      handled_.fetch_add(1);
    }
    // exchange clears the flag, so one sleep notice causes one leave.
    if (sleepSignal_.exchange(false)) {
      logf("kvm.controller.sleep", {});
      leaveToLocal();
    }
    auto t = Clock::now();
    if (t >= nextFlush) {
      advance(nextFlush, flushEvery, t);
      flushMove();
      // With a tracked cursor, each flush pins the cursor back to the park point while sending.
      // While idle, it checks a pending edge dwell, so a cursor resting at the edge still switches
      // without new move events.
      if (tracks_) {
        bool sending;
        {
          std::lock_guard lk(mu_);
          sending = !focus_.empty();
        }
        if (sending) {
          auto p = parkPoint();
          cap_->RepinCursor(p.x, p.y);
        } else {
          pollEdgePending();
        }
      }
    }
    if (t >= nextPing) {
      advance(nextPing, pingEvery, t);
      pingAndReap();
    }
  }
  // On exit, control returns to the local machine before capture stops.
  leaveToLocal();
  cap_->Stop();
  return ctx.err();
}

// Peers are sorted under the lock by their last pong, and the sends and cancels happen after it is
// released. A peer silent longer than pongTimeout is cancelled instead of pinged.
void Controller::pingAndReap() {
  std::vector<PeerPtr> alive, dead;
  {
    std::lock_guard lk(mu_);
    int64_t cutoff = ticks(now() - timing_.pongTimeout);
    for (const auto& [id, pc] : channels_)
      (pc->lastPong.load() < cutoff ? dead : alive).push_back(pc);
  }
  // Ping send errors are ignored; a broken link shows up as missing pongs.
  for (const auto& pc : alive) (void)pc->ch.SendControl(transport::MsgKVMPing);
  for (const auto& pc : dead)
    if (pc->cancel) pc->cancel();
}

void Controller::onEvent(const InputEvent& ev) {
  std::string focus;
  PeerPtr pc;
  {
    std::lock_guard lk(mu_);
    focus = focus_;
    if (!focus.empty()) {
      auto it = channels_.find(focus);
      if (it != channels_.end()) pc = it->second;
    }
  }
  // No focus means idle handling. A focus with no channel means the peer is gone, so control
  // returns to local.
  if (focus.empty())
    onIdleEvent(ev);
  else if (pc)
    onSendingEvent(ev, focus, pc);
  else
    leaveToLocal();
}

void Controller::onIdleEvent(const InputEvent& ev) {
  switch (ev.Type) {
    case EventType::EvMouseButton: {
      std::lock_guard lk(mu_);
      // Held local buttons block edge switching, so dragging a window past the edge doesn't enter
      // a peer.
      if (ev.Pressed)
        localBtns_.insert(ev.Button);
      else
        localBtns_.erase(ev.Button);
      return;
    }
    case EventType::EvKey: {
      bool enter = false;
      const char* lockKey = nullptr;
      {
        std::lock_guard lk(mu_);
        if (ev.Pressed) {
          bool already = pressed_.count(ev.HIDUsage) > 0;
          pressed_.insert(ev.HIDUsage);
          // Only a fresh press that completes the left+right Ctrl chord goes on; auto-repeat of a
          // held key is ignored.
          if (already || !pressed_.count(hidLeftCtrl) || !pressed_.count(hidRightCtrl)) return;
          // Without cursor tracking, the chord arms hotkeyWait_ (unless this machine is controlled
          // or the cooldown is running) and the switch happens on release. With tracking, the
          // chord toggles the edge lock instead.
          if (!tracks_) {
            if (!isControlled(st_) && now() - lastSwitch_ >= timing_.transitionCooldown)
              hotkeyWait_ = true;
            return;
          }
          locked_ = !locked_;
          lockKey = locked_ ? "kvm.controller.lock_on" : "kvm.controller.lock_off";
        } else {
          pressed_.erase(ev.HIDUsage);
          // The hotkey enter fires only once both Ctrl keys are up, and only if the chord armed
          // it.
          if (hotkeyWait_ && !pressed_.count(hidLeftCtrl) && !pressed_.count(hidRightCtrl)) {
            hotkeyWait_ = false;
            enter = !isControlled(st_);
          }
        }
      }
      if (lockKey) logf(lockKey, {});
      if (enter) hotkeyEnter();
      return;
    }
    case EventType::EvMouseMove: {
      if (!tracks_) return;
      {
        std::lock_guard lk(mu_);
        // Edge switching is off while locked, while this machine is controlled, within the
        // cooldown after a switch, or while a button is held. Each of these clears the dwell
        // timer.
        if (locked_ || isControlled(st_) || now() - lastSwitch_ < timing_.transitionCooldown ||
            !localBtns_.empty()) {
          edgeAt_.reset();
          return;
        }
      }
      input::Point p = cap_->CursorPos();
      EnterResult r;
      Clock::duration delay;
      {
        std::lock_guard lk(mu_);
        auto [nx, ny] = canvas_.RealToNorm(p.x, p.y);
        r = canvas_.EnterFromLocal(nx, ny, canvas_.NormCorner(opts_.CornerSize));
        delay = opts_.SwitchDelay;
        if (!r.ok) {
          edgeAt_.reset();
          return;
        }
        // With a switch delay, the first edge contact only starts the dwell timer. A later move
        // enters once the delay has passed, and pollEdgePending covers a cursor that stops moving
        // at the edge.
        if (delay > Clock::duration::zero()) {
          auto t = now();
          if (!edgeAt_) {
            edgeAt_ = t;
            return;
          }
          if (t - *edgeAt_ < delay) return;
        }
      }
      enterPeer(r.cand.ID, r.ex, r.ey);
      return;
    }
    default:
      return;
  }
}

// Re-checks a started dwell from the flush tick. The cursor must still be over an enterable edge;
// otherwise the timer is cleared.
void Controller::pollEdgePending() {
  {
    std::lock_guard lk(mu_);
    if (!edgeAt_ || !focus_.empty() || isControlled(st_) || !localBtns_.empty() ||
        now() - *edgeAt_ < opts_.SwitchDelay)
      return;
  }
  input::Point p = cap_->CursorPos();
  EnterResult r;
  {
    std::lock_guard lk(mu_);
    auto [nx, ny] = canvas_.RealToNorm(p.x, p.y);
    r = canvas_.EnterFromLocal(nx, ny, canvas_.NormCorner(opts_.CornerSize));
    if (!r.ok) {
      edgeAt_.reset();
      return;
    }
  }
  enterPeer(r.cand.ID, r.ex, r.ey);
}

// Targets the neighbour across the configured side from the local screen's centre if it is online.
// Otherwise it takes the first online non-local screen in id order, and enters at the target's
// centre.
void Controller::hotkeyEnter() {
  std::optional<Screen> target;
  {
    std::lock_guard lk(mu_);
    Screen L = canvas_.Local();
    double cx = L.Rect.X + L.Rect.W * 0.5, cy = L.Rect.Y + L.Rect.H * 0.5;
    auto n = canvas_.adjacentAcrossEdge(L, opts_.Side, cx, cy);
    if (n && n->Online) {
      target = n;
    } else {
      for (const auto& [sid, s] : canvas_.Screens()) {
        if (!s.Local && s.Online && !sid.empty()) {
          target = s;
          break;
        }
      }
    }
  }
  if (!target) return;
  logf("kvm.controller.hotkey_enter", {});
  enterPeer(target->ID, target->Rect.X + target->Rect.W * 0.5,
            target->Rect.Y + target->Rect.H * 0.5);
}

// A (0,0) main display centre is taken as unavailable. The fallback is the local screen's canvas
// centre converted to real pixels.
input::Point Controller::parkPoint() {
  input::Point p = input::MainDisplayCenter();
  if (p.x != 0 || p.y != 0) return p;
  std::lock_guard lk(mu_);
  Screen L = canvas_.Local();
  auto [x, y] = canvas_.NormToReal(L.Rect.X + L.Rect.W * 0.5, L.Rect.Y + L.Rect.H * 0.5);
  return {x, y};
}

// Returns without change when id has no channel or no screen. Otherwise it switches state under
// mu_, then makes capture consume input, detaches and parks the cursor, tells the peer to enter,
// and sends the start position.
void Controller::enterPeer(const std::string& id, double ex, double ey) {
  PeerPtr pc;
  Rect S;
  uint16_t absX, absY;
  bool absolute;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    auto s = canvas_.Get(id);
    if (it == channels_.end() || !s) return;
    pc = it->second;
    S = s->Rect;
    focus_ = id;
    vc_ = {ex, ey};
    lastSwitch_ = now();
    edgeAt_.reset();
    pressed_.clear();
    localBtns_.clear();
    hotkeyWait_ = false;
    pendDX_ = pendDY_ = 0;
    dirty_ = false;
    // The entry point as 0..65535 fractions of the target screen, used only by absolute peers.
    absX = normAbs(ex - S.X, S.W);
    absY = normAbs(ey - S.Y, S.H);
    absolute = pc->absolute;
  }
  cap_->SetConsuming(true);
  cap_->DetachCursor();
  auto park = parkPoint();
  cap_->WarpCursor(park.x, park.y);

  (void)pc->ch.SendControl(transport::MsgKVMEnter);
  // Absolute peers get one position. Relative peers are driven to the corner and back: with a
  // 1778x1000 screen at (1778,0), entering at (1778,500) sends (9999,9999) and then (-1778,-500).
  if (absolute) {
    InputEvent pos;
    pos.Type = EventType::EvMouseAbs;
    pos.AbsX = absX;
    pos.AbsY = absY;
    (void)pc->ch.SendInput(pos);
  } else {
    // Drive the pointer into the bottom-right corner, then back by the entry point's distance
    // from that corner.
    (void)pc->ch.SendInput(input::MoveEvent(9999, 9999));
    (void)pc->ch.SendInput(input::MoveEvent(truncI16(ex - S.X - S.W), truncI16(ey - S.Y - S.H)));
  }
  logf("kvm.controller.enter", {0.0});
  // onEnter_ runs on a detached thread, so the callback doesn't hold up the event loop.
  if (onEnter_) std::thread([f = onEnter_, id] { f(id); }).detach();
}

void Controller::onSendingEvent(InputEvent ev, const std::string& focus, const PeerPtr& pc) {
  if (ev.Type == EventType::EvMouseMove) {
    CrossResult cr;
    bool lost = false;
    {
      std::lock_guard lk(mu_);
      auto s = canvas_.Get(focus);
      if (!s) {
        lost = true;
      } else {
        const Rect& S = s->Rect;
        double mx = ev.DX, my = ev.DY;
        // Absolute peers move the virtual cursor by deltas scaled by sens. Relative peers move it
        // by the raw deltas, which are also what gets sent.
        if (pc->absolute) {
          mx *= pc->sens;
          my *= pc->sens;
        }
        auto since = now() - lastSwitch_;
        cr = canvas_.Cross(*s, vc_.X, vc_.Y, mx, my);
        // Within the cooldown after a switch, a crossing is cancelled and the cursor is clamped 3
        // units inside the current screen. For example, with S at X 0 and W 1000, x stays within
        // 3..996, so the pointer can't bounce straight back.
        if (cr.crossed && since < timing_.transitionCooldown) {
          cr.crossed = false;
          cr.next = *s;
          cr.nx = std::clamp(vc_.X + mx, S.X + 3, std::max(S.X + 3, S.X + S.W - 1 - 3));
          cr.ny = std::clamp(vc_.Y + my, S.Y + 3, std::max(S.Y + 3, S.Y + S.H - 1 - 3));
        }
        vc_ = {cr.nx, cr.ny};
        // Motion is not sent here but batched for flushMove: absolute peers mark the position
        // dirty, and relative peers accumulate deltas.
        if (pc->absolute) {
          dirty_ = true;
        } else {
          pendDX_ += ev.DX;
          pendDY_ += ev.DY;
        }
      }
    }
    if (lost) {
      leaveToLocal();
      return;
    }
    if (cr.crossed) {
      if (cr.next.Local)
        leaveToLocal();
      else
        relayTo(cr.next.ID);
    }
    return;
  }

  // Pending motion is flushed before any other event so a click lands where the pointer was moved.
  flushMove();
  // The flush may have handed control back.
  {
    std::lock_guard lk(mu_);
    if (focus_ != focus) return;
  }

  // For a peer without fine scroll, fine deltas accumulate and go out as coarse steps of 30: 75
  // gives 2 steps and keeps 15. The % operator keeps the sign, so -45 gives -1 step and keeps -15.
  if (ev.Type == EventType::EvScrollFine) {
    std::lock_guard lk(mu_);
    if (!pc->fine) {
      coarseAccX_ += ev.ScrollDX;
      coarseAccY_ += ev.ScrollDY;
      int64_t nx = coarseAccX_ / 30, ny = coarseAccY_ / 30;
      if (nx == 0 && ny == 0) return;
      coarseAccX_ %= 30;
      coarseAccY_ %= 30;
      ev = input::ScrollEvent(EventType::EvScroll, clampI16(nx), clampI16(ny));
    }
  } else if (ev.Type == EventType::EvKey) {
    bool escape;
    {
      std::lock_guard lk(mu_);
      if (ev.Pressed)
        pressed_.insert(ev.HIDUsage);
      else
        pressed_.erase(ev.HIDUsage);
      // Holding both Ctrl keys returns control to local, and the press that completes the chord is
      // not forwarded.
      escape = pressed_.count(hidLeftCtrl) && pressed_.count(hidRightCtrl);
      // The swap happens after the escape check, so the escape chord is tested against the real
      // keys.
      if (!escape && opts_.SwapModifiers) ev.HIDUsage = swapModifier(ev.HIDUsage);
    }
    if (escape) {
      logf("kvm.controller.escape", {});
      leaveToLocal();
      return;
    }
  }

  // A failed send cancels the peer's connection and returns control to local.
  if (Error e = pc->ch.SendInput(ev)) forwardFailed(pc, e);
}

void Controller::forwardFailed(const PeerPtr& pc, const Error& e) {
  logf("kvm.controller.forward_fail", {e});
  if (pc->cancel) pc->cancel();
  leaveToLocal();
}

// Sends at most one motion event per call: the absolute position if it changed, or the accumulated
// relative delta clamped to int16 and then reset to zero.
void Controller::flushMove() {
  PeerPtr pc;
  std::optional<InputEvent> out;
  bool lost = false;
  {
    std::lock_guard lk(mu_);
    if (focus_.empty()) return;
    auto it = channels_.find(focus_);
    auto s = canvas_.Get(focus_);
    if (it == channels_.end() || !s) {
      lost = true;
    } else {
      pc = it->second;
      if (pc->absolute) {
        if (dirty_) {
          dirty_ = false;
          InputEvent e;
          e.Type = EventType::EvMouseAbs;
          e.AbsX = normAbs(vc_.X - s->Rect.X, s->Rect.W);
          e.AbsY = normAbs(vc_.Y - s->Rect.Y, s->Rect.H);
          out = e;
        }
      } else if (pendDX_ != 0 || pendDY_ != 0) {
        out = input::MoveEvent(clampI16(pendDX_), clampI16(pendDY_));
        pendDX_ = pendDY_ = 0;
      }
    }
  }
  if (lost) {
    leaveToLocal();
    return;
  }
  if (out) {
    if (Error e = pc->ch.SendInput(*out)) forwardFailed(pc, e);
  }
}

// Moves focus straight from one peer to another without passing through local. The old peer gets
// release-all; the new one gets enter and, if it is absolute, its position from the virtual
// cursor. Relative peers get no position. A missing target returns control to local.
void Controller::relayTo(const std::string& id) {
  PeerPtr oldPc, newPc;
  std::string oldID;
  uint16_t absX = 0, absY = 0;
  bool absolute = false;
  bool missing = false;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(id);
    auto s = canvas_.Get(id);
    if (it == channels_.end() || !s) {
      missing = true;
    } else {
      newPc = it->second;
      oldID = focus_;
      auto old = channels_.find(focus_);
      if (old != channels_.end()) oldPc = old->second;
      focus_ = id;
      lastSwitch_ = now();
      pressed_.clear();
      pendDX_ = pendDY_ = 0;
      dirty_ = false;
      absX = normAbs(vc_.X - s->Rect.X, s->Rect.W);
      absY = normAbs(vc_.Y - s->Rect.Y, s->Rect.H);
      absolute = newPc->absolute;
    }
  }
  if (missing) {
    leaveToLocal();
    return;
  }
  if (oldPc) (void)oldPc->ch.SendControl(transport::MsgKVMReleaseAll);
  (void)newPc->ch.SendControl(transport::MsgKVMEnter);
  if (absolute) {
    InputEvent pos;
    pos.Type = EventType::EvMouseAbs;
    pos.AbsX = absX;
    pos.AbsY = absY;
    (void)newPc->ch.SendInput(pos);
  }
  logf("kvm.controller.relay", {oldID, id});
  if (onEnter_) std::thread([f = onEnter_, id] { f(id); }).detach();
}

// Does nothing when no peer has focus. Otherwise the virtual cursor is clamped to the local screen
// it ended on, or to the main local screen, and converted to real pixels. The old peer gets
// release-all, capture stops consuming, and the cursor is put back at that point.
void Controller::leaveToLocal() {
  PeerPtr old;
  input::Point back;
  {
    std::lock_guard lk(mu_);
    if (focus_.empty()) return;
    auto it = channels_.find(focus_);
    if (it != channels_.end()) old = it->second;
    focus_.clear();
    lastSwitch_ = now();
    pressed_.clear();
    localBtns_.clear();
    pendDX_ = pendDY_ = 0;
    dirty_ = false;
    auto hit = canvas_.HitScreen(vc_.X, vc_.Y);
    Screen s = (hit && hit->Local) ? *hit : canvas_.Local();
    // Clamps to the last column inside: with X 0 and W 1778, x 1800 becomes 1777.
    vc_.X = std::clamp(vc_.X, s.Rect.X, std::max(s.Rect.X, s.Rect.X + s.Rect.W - 1));
    vc_.Y = std::clamp(vc_.Y, s.Rect.Y, std::max(s.Rect.Y, s.Rect.Y + s.Rect.H - 1));
    auto [rx, ry] = canvas_.NormToReal(vc_.X, vc_.Y);
    back = {rx, ry};
  }
  if (old) (void)old->ch.SendControl(transport::MsgKVMReleaseAll);
  cap_->SetConsuming(false);
  cap_->AttachCursor();
  // The warp happens only when the backend tracks a cursor.
  if (tracks_) cap_->WarpCursor(back.x, back.y);
  logf("kvm.controller.leave", {0.0});
}

// Creates the platform capture backend and returns its error unchanged if that fails.
Result<std::unique_ptr<Controller>> NewController(const RealUnion& realUnion, const Options& opts,
                                                  std::shared_ptr<SessionState> st,
                                                  Controller::EnterFunc onEnter,
                                                  Controller::PlaceFunc onLayoutChange,
                                                  std::shared_ptr<Logger> logger,
                                                  ControllerTiming timing) {
  auto cap = input::NewCaptureBackend();
  if (!cap.ok()) return cap.error();
  return newControllerWithCap(std::move(*cap), realUnion, opts, std::move(st), std::move(onEnter),
                              std::move(onLayoutChange), std::move(logger), std::move(timing));
}

// Builds the controller around any capture backend the caller passes in.
std::unique_ptr<Controller> newControllerWithCap(
    std::unique_ptr<input::CaptureBackend> cap, const RealUnion& realUnion, const Options& opts,
    std::shared_ptr<SessionState> st, Controller::EnterFunc onEnter,
    Controller::PlaceFunc onLayoutChange, std::shared_ptr<Logger> logger, ControllerTiming timing) {
  return std::make_unique<Controller>(std::move(cap), realUnion, opts, std::move(st),
                                      std::move(onEnter), std::move(onLayoutChange),
                                      std::move(logger), std::move(timing));
}

}  // namespace fv::kvm
