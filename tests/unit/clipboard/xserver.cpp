/*
 * Starts a private Xvfb and drives two raw xcb clients against it. XServer forks Xvfb and learns
 * the display number it chose through a pipe. XOwner takes CLIPBOARD on its own connection and
 * answers SelectionRequests from a thread in the way its Mode chooses. XRequestor sends
 * ConvertSelection and records what comes back. Once the owner thread starts, it alone reads that
 * connection's events and touches incr_; tests watch its progress only through the atomic
 * counters. Several steps make a GetInputFocus round trip so the server has processed earlier
 * requests before the code goes on.
 */
#include "xserver.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace fv::clipboard::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Time left until t in milliseconds, clamped at 0 so a passed deadline reads as 0; callers treat 0
// as a timeout instead of passing it to poll.
int msUntil(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : int(d);
}

// Answers a SelectionRequest with a SelectionNotify sent to the requestor window with an empty
// event mask; prop None tells the requestor the conversion was refused.
void sendNotify(xcb_connection_t* c, const xcb_selection_request_event_t& ev, xcb_atom_t prop) {
  xcb_selection_notify_event_t n{};
  n.response_type = XCB_SELECTION_NOTIFY;
  n.time = ev.time;
  n.requestor = ev.requestor;
  n.selection = ev.selection;
  n.target = ev.target;
  n.property = prop;
  xcb_send_event(c, 0, ev.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
  xcb_flush(c);
}

// Creates an unmapped 1x1 window on the first screen's root; the event mask is set only when
// nonzero.
xcb_window_t makeWindow(xcb_connection_t* c, uint32_t eventMask) {
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, s->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                    eventMask ? XCB_CW_EVENT_MASK : 0, eventMask ? &eventMask : nullptr);
  return w;
}

// xcb_connect returns a connection object even on failure, so it is checked and disconnected here,
// and callers see only nullptr or a working connection.
xcb_connection_t* connect(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return c;
}

}  // namespace

// Creates the atom if it does not exist yet (only_if_exists is 0); yields 0 when no reply comes,
// for example on a broken connection.
xcb_atom_t Intern(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr);
  xcb_atom_t a = r ? r->atom : 0;
  free(r);
  return a;
}

// Returns "None" for atom 0 and "?" when the server gives no reply.
std::string AtomName(xcb_connection_t* c, xcb_atom_t a) {
  if (a == 0) return "None";
  xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
  if (!r) return "?";
  std::string s(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r)));
  free(r);
  return s;
}

// --- XServer ---

XServer::XServer() {
  // The child inherits the write end and Xvfb writes the display number to it (-displayfd), so the
  // fd number is turned into text before fork.
  int p[2];
  if (pipe(p) != 0) {
    error_ = "pipe failed";
    return;
  }
  const std::string fdArg = std::to_string(p[1]);
  const pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    close(p[0]);
    close(p[1]);
    return;
  }
  if (pid == 0) {
    close(p[0]);
    // Xvfb's output is sent to /dev/null so it does not mix with the test output.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // -noreset: the server keeps running unchanged when its last client leaves, as a desktop
    // session's server does (tests stop and restart their clients).
    execlp("Xvfb", "Xvfb", "-displayfd", fdArg.c_str(), "-screen", "0", "640x480x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    // Reached only when execlp fails, for example when Xvfb is not on PATH; the parent then sees
    // EOF and reports the error.
    _exit(127);
  }
  // The parent closes its copy of the write end so that read returns 0 once the child exits or
  // fails to exec, instead of blocking until the deadline.
  close(p[1]);
  pid_ = pid;
  // Xvfb writes the display number once it accepts connections.
  std::string num;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Reads until a newline arrives, since the number may come in several chunks; gives up on
  // timeout, poll error or EOF.
  while (num.find('\n') == std::string::npos) {
    pollfd pf{p[0], POLLIN, 0};
    const int left = msUntil(deadline);
    if (left == 0 || poll(&pf, 1, left) <= 0) break;
    char buf[32];
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    num.append(buf, size_t(n));
  }
  close(p[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == '\r')) num.pop_back();
  // For example "1\n" becomes display ":1"; an empty result means Xvfb never got ready, so any
  // child left running is stopped.
  if (num.empty()) {
    error_ = "Xvfb did not report a display (is it installed?)";
    Kill();
    return;
  }
  display_ = ":" + num;
}

XServer::~XServer() { Kill(); }

// Sends SIGTERM and reaps the child, retrying waitpid when a signal interrupts it; pid_ is reset
// so the call made by the destructor does nothing a second time.
void XServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// --- XOwner ---

XOwner::XOwner(const std::string& display, std::map<std::string, std::string> targets, Mode mode,
               size_t incrPiece)
    : mode_(mode), incrPiece_(incrPiece) {
  // On failure c_ stays null, ok() is false, and neither the thread nor the window is created.
  c_ = connect(display);
  if (!c_) return;
  clipboard_ = Intern(c_, "CLIPBOARD");
  targetsAtom_ = Intern(c_, "TARGETS");
  incrAtom_ = Intern(c_, "INCR");
  // Target names become atoms here, so lookups during requests compare atoms only; Incr keeps
  // pointers into this map, which is not changed after construction.
  for (auto& [name, bytes] : targets) data_[Intern(c_, name)] = std::move(bytes);
  win_ = makeWindow(c_, 0);
  xcb_set_selection_owner(c_, win_, clipboard_, XCB_CURRENT_TIME);
  sync();  // ownership is in effect when the constructor returns
  th_ = std::thread([this] { loop(); });
}

// Shutting the socket down makes xcb_wait_for_event return null, which ends the loop; the thread
// must be joined before xcb_disconnect frees the connection it uses.
XOwner::~XOwner() {
  if (!c_) return;
  shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
  th_.join();
  xcb_disconnect(c_);
}

// A round trip: when the reply comes back, every request sent before it has been processed by the
// server.
void XOwner::sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

void XOwner::loop() {
  while (!dead_) {
    xcb_generic_event_t* e = xcb_wait_for_event(c_);
    if (!e) return;
    // The high bit marks events sent with SendEvent, so it is masked off before the type is
    // compared.
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        onRequest(*reinterpret_cast<xcb_selection_request_event_t*>(e));
        break;
      case XCB_PROPERTY_NOTIFY:
        onPropertyDelete(*reinterpret_cast<xcb_property_notify_event_t*>(e));
        break;
      default:
        break;
    }
    free(e);
  }
}

void XOwner::onRequest(const xcb_selection_request_event_t& ev) {
  // A requestor that passes property None gets its answer in a property named after the target,
  // which matches the withProperty false path of XRequestor::Request.
  const xcb_atom_t prop = ev.property ? ev.property : ev.target;
  auto it = data_.find(ev.target);
  // Silent counts the request but sends no SelectionNotify, so the requestor can only time out.
  if (mode_ == Mode::Silent) {
    requests_++;
    return;
  }
  if (ev.target == targetsAtom_ && mode_ != Mode::RefuseAll) {
    // TARGETS lists itself first and then each offered target, in atom order, as 32-bit atoms.
    std::vector<xcb_atom_t> list = {targetsAtom_};
    for (const auto& [a, _] : data_) list.push_back(a);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, XCB_ATOM_ATOM, 32,
                        uint32_t(list.size()), list.data());
    sendNotify(c_, ev, prop);
  } else if (it == data_.end() || mode_ == Mode::RefuseAll || mode_ == Mode::RefuseData) {
    sendNotify(c_, ev, XCB_ATOM_NONE);
  } else if (incrPiece_ > 0 && it->second.size() > incrPiece_) {
    // Selecting PropertyChange on the requestor's window lets this connection see the requestor
    // delete the property, and each delete triggers the next piece.
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c_, ev.requestor, XCB_CW_EVENT_MASK, &mask);
    const uint32_t size = uint32_t(it->second.size());
    // The INCR property holds the total size; for example, 10 bytes with incrPiece 4 later go out
    // as pieces of 4, 4 and 2, then an empty piece.
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, incrAtom_, 32, 1, &size);
    // Only one transfer is tracked at a time; a new INCR request replaces the one in progress.
    incr_ = Incr{ev.requestor, prop, ev.target, &it->second, 0, false};
    sendNotify(c_, ev, prop);
  } else {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, ev.requestor, prop, ev.target, 8,
                        uint32_t(it->second.size()), it->second.data());
    sendNotify(c_, ev, prop);
  }
  // Counting comes after the round trip, so the answer is already in effect on the server when
  // requests() goes up.
  sync();
  requests_++;
}

void XOwner::onPropertyDelete(const xcb_property_notify_event_t& ev) {
  // Only the deletion of the property used by the current transfer moves it forward.
  if (!incr_ || ev.window != incr_->requestor || ev.atom != incr_->property ||
      ev.state != XCB_PROPERTY_DELETE)
    return;
  Incr& t = *incr_;
  // The deletion that follows the final empty piece ends the transfer.
  if (t.finished) {
    incr_.reset();
    return;
  }
  const size_t n = std::min(incrPiece_, t.data->size() - t.off);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, uint32_t(n),
                      t.data->data() + t.off);
  t.off += n;
  // An empty piece marks the end of the transfer.
  if (n == 0) {
    t.finished = true;
    incrDone_ = true;
  }
  xcb_flush(c_);
  // DieMidIncr writes the first piece, waits until the server has it, and then cuts the
  // connection, which ends the loop.
  if (mode_ == Mode::DieMidIncr) {
    sync();
    dead_ = true;
    shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
  }
}

// --- XRequestor ---

XRequestor::XRequestor(const std::string& display) {
  c_ = connect(display);
  if (c_) win_ = makeWindow(c_, XCB_EVENT_MASK_PROPERTY_CHANGE);
}

XRequestor::~XRequestor() {
  if (c_) xcb_disconnect(c_);
}

// The setup gives the limit in 4-byte units, for example 65535 units is 262140 bytes.
uint32_t XRequestor::MaxRequestBytes() const {
  return uint32_t(xcb_get_setup(c_)->maximum_request_length) * 4;
}

XRequestor::Reply XRequestor::Request(const std::string& target, bool withProperty,
                                      std::chrono::milliseconds timeout) {
  Reply r;
  if (!c_) return r;
  const xcb_atom_t clipboard = Intern(c_, "CLIPBOARD");
  const xcb_atom_t targetAtom = Intern(c_, target);
  const xcb_atom_t prop = withProperty ? Intern(c_, "TEST_REPLY") : targetAtom;
  // Stale data from an earlier request is deleted first, and the round trip makes sure the
  // deletion and its PropertyNotify are done before the queue is drained, so they do not count as
  // pieces.
  xcb_delete_property(c_, win_, prop);
  free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  // Drop notifications left over from earlier requests.
  while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) free(e);
  // With withProperty false, prop is the target atom, where the owner writes when it gets property
  // None.
  xcb_convert_selection(c_, win_, clipboard, targetAtom,
                        withProperty ? prop : xcb_atom_t(XCB_ATOM_NONE), XCB_CURRENT_TIME);
  xcb_flush(c_);

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Events are handled one at a time and the loop stops at the matching SelectionNotify; later
    // events stay queued and are dropped by the drain at the next request.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
      const uint8_t t = e->response_type & 0x7f;
      if (t == XCB_PROPERTY_NOTIFY) {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        // Counts new values written to the reply property before the answer arrives, such as the
        // INCR size property.
        if (p->window == win_ && p->atom == prop && p->state == XCB_PROPERTY_NEW_VALUE) r.pieces++;
      } else if (t == XCB_SELECTION_NOTIFY) {
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
        if (n->requestor == win_ && n->target == targetAtom) {
          r.answered = true;
          r.property = n->property;
          r.refused = n->property == XCB_ATOM_NONE;
        }
      }
      free(e);
      if (r.answered) break;
    }
    if (r.answered || xcb_connection_has_error(c_)) break;
    const int left = msUntil(deadline);
    if (left == 0) break;
    pollfd pf{xcb_get_file_descriptor(c_), POLLIN, 0};
    // Waits for more data on the connection or for the time left; the loop then reads the events
    // again.
    poll(&pf, 1, left);
  }
  if (r.answered && !r.refused) {
    // Reads up to 1u << 28 32-bit units without deleting the property, so an INCR reply returns
    // only the size marker and no further pieces are fetched.
    xcb_get_property_reply_t* p = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, win_, r.property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 28),
        nullptr);
    if (p) {
      r.type = AtomName(c_, p->type);
      r.data.assign(static_cast<const char*>(xcb_get_property_value(p)),
                    size_t(xcb_get_property_value_length(p)));
      free(p);
    }
  }
  return r;
}

}  // namespace fv::clipboard::testing
