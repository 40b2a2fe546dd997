/*
 * Implements the desktop clipboard on X11 through XCB with two connections. The owner connection
 * holds the CLIPBOARD selection and answers other clients with what Write handed in. The monitor
 * connection learns of ownership changes through XFIXES and reads the new content by converting it
 * into a property on its own window. Watch sets both up, starts one pump thread per connection and
 * a monitor thread, and runs the owner side on the calling thread; Write only queues an item and
 * wakes that loop. Cancelling the Watch context shuts both sockets so the blocked pumps return,
 * and the connections are freed only after every thread has been joined.
 */
#include "clipboard/clipboard_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/util.h"
#include "i18n/i18n.h"

extern char** environ;

namespace fv::clipboard {

namespace {

// Read once at start: debugging cannot be switched on for a running service.
const bool kDebug = [] {
  // Any non-empty value turns dbg output on; an unset or empty variable leaves it off.
  const char* v = std::getenv("FERROVANE_X11_DEBUG");
  return v != nullptr && *v != '\0';
}();

template <class... A>
void dbg(std::string_view fmt, const A&... args) {
  if (!kDebug) return;
  Logger::Default().Print(Sprintf(std::string("[x11] ").append(fmt), args...));
}

using EventPtr = std::shared_ptr<xcb_generic_event_t>;

constexpr xcb_atom_t kNone = XCB_ATOM_NONE;
constexpr xcb_window_t kNoWindow = XCB_WINDOW_NONE;

std::string connErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "X connection: socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "X connection: extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "X connection: out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "X connection: request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "X connection: cannot parse display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "X connection: no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "X connection: file descriptor passing failed";
    default:
      return Sprintf("X connection error %d", code);
  }
}

// The error comes from the X error code when one was returned, else from the connection's failure,
// else it reports no reply; e is freed in every case, so callers must not free it again.
Error xError(xcb_connection_t* X, xcb_generic_error_t* e, std::string_view what) {
  Error err;
  if (e != nullptr)
    err = Error::New(Sprintf("%s: X error %d", what, int(e->error_code)));
  else if (int c = xcb_connection_has_error(X))
    err = Error::New(connErrorText(c));
  else
    err = Error::New(Sprintf("%s: no reply", what));
  free(e);
  return err;
}

// The atoms the backend uses; atoms are server-wide, so both connections share the values.
// One that could not be interned stays None.
struct atoms {
  xcb_atom_t clipboard = kNone;
  xcb_atom_t targets = kNone;
  xcb_atom_t incr = kNone;
  xcb_atom_t prop = kNone;
  xcb_atom_t utf8 = kNone;
  // STRING is a predefined atom, so it starts with its fixed value and is never interned.
  xcb_atom_t str = XCB_ATOM_STRING;
  xcb_atom_t text = kNone;
  xcb_atom_t plain = kNone;
  xcb_atom_t plainU8 = kNone;
  xcb_atom_t png = kNone;
  xcb_atom_t gnome = kNone;
  xcb_atom_t uriList = kNone;
};

atoms internAtoms(xcb_connection_t* X) {
  atoms at;
  const std::pair<const char*, xcb_atom_t*> names[] = {
      {"CLIPBOARD", &at.clipboard},
      {"TARGETS", &at.targets},
      {"INCR", &at.incr},
      {"FERROVANE_RECV", &at.prop},
      {"UTF8_STRING", &at.utf8},
      {"TEXT", &at.text},
      {"text/plain", &at.plain},
      {"text/plain;charset=utf-8", &at.plainU8},
      {"image/png", &at.png},
      {"x-special/gnome-copied-files", &at.gnome},
      {"text/uri-list", &at.uriList},
  };
  // All eleven intern requests are sent before the first reply is awaited, so they cost one round
  // trip instead of eleven; a failed reply leaves that atom None.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  for (const auto& [name, _] : names)
    cookies.push_back(xcb_intern_atom(X, 0, uint16_t(strlen(name)), name));
  for (size_t i = 0; i < cookies.size(); i++) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(X, cookies[i], nullptr);
    *names[i].second = r != nullptr ? r->atom : kNone;
    free(r);
  }
  return at;
}

std::string atomName(xcb_connection_t* X, xcb_atom_t a) {
  xcb_get_atom_name_reply_t* r = xcb_get_atom_name_reply(X, xcb_get_atom_name(X, a), nullptr);
  // Used only for debug output: when the name cannot be fetched, the atom's number is printed
  // instead.
  if (r == nullptr) return Sprintf("%d", a);
  std::string s(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r)));
  free(r);
  return s;
}

// Moves every event of X into forward until the connection closes or forward refuses.
// Errors of requests nobody waits for arrive here too and are dropped.
void eventPump(xcb_connection_t* X, const std::function<bool(EventPtr)>& forward) {
  while (xcb_generic_event_t* e = xcb_wait_for_event(X)) {
    // A response_type of 0 marks an X error rather than an event; such errors are freed here and
    // never forwarded.
    if (e->response_type == 0) {
      free(e);
      continue;
    }
    // The shared pointer takes ownership of e and releases it with free, as xcb requires; a false
    // from forward ends the pump.
    if (!forward(EventPtr(e, free))) return;
  }
}

// A cancelled Watch returns the context's error, while a connection that ended on its own reports
// the X server as lost.
Error lostOrDone(const Context& ctx) { return ctx.done() ? ctx.err() : errX11Lost(); }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Serves our content on the owner connection. Touched only by the task running Watch.
struct owner {
  xcb_connection_t* X = nullptr;
  atoms at;
  xcb_window_t win = kNoWindow;
  // Bytes per ChangeProperty request; Watch replaces this default with a value derived from the
  // server's maximum request length.
  uint32_t chunk = 262144;
  // Content per target atom; all text targets share one string through the same pointer.
  std::map<xcb_atom_t, std::shared_ptr<const std::string>> served;
  // The answer to TARGETS: TARGETS itself first, then every key of served.
  std::vector<xcb_atom_t> servedTargets;

  void takeOwnership(const ClipItem& item) {
    // A fresh map is built so that an unknown type returns before the content already served, or
    // the ownership, is changed.
    std::map<xcb_atom_t, std::shared_ptr<const std::string>> m;
    auto put = [&](xcb_atom_t a, const std::shared_ptr<const std::string>& d) {
      if (a != kNone) m[a] = d;
    };
    if (item.Type == kTypeText) {
      auto d = std::make_shared<const std::string>(item.Text);
      // One copy of the text serves every text target the server knows; put skips atoms that could
      // not be interned.
      for (xcb_atom_t a : {at.utf8, at.str, at.text, at.plain, at.plainU8}) put(a, d);
    } else if (item.Type == kTypeFiles) {
      std::vector<std::string> uris;
      for (const auto& f : item.Files) uris.push_back(pathToURI(f.Path));
      put(at.gnome, std::make_shared<const std::string>("copy\n" + join(uris, "\n")));
      put(at.uriList, std::make_shared<const std::string>(join(uris, "\r\n") + "\r\n"));
    } else if (item.Type == kTypeImage) {
      put(at.png, std::make_shared<const std::string>(item.Image.begin(), item.Image.end()));
    } else {
      return;
    }
    served = std::move(m);
    servedTargets.assign({at.targets});
    for (const auto& [a, _] : served) servedTargets.push_back(a);
    // Ownership is claimed once served and servedTargets hold the new content; the flush sends the
    // request at once instead of with a later batch.
    xcb_set_selection_owner(X, win, at.clipboard, XCB_CURRENT_TIME);
    xcb_flush(X);
    dbg("占有选区 type=%s 目标数=%d", item.Type, served.size());
  }

  void onSelectionClear(const xcb_selection_clear_event_t& ev) {
    if (ev.selection != at.clipboard) return;
    // A clear that was already queued when we took the selection again is stale: ask the
    // server who owns it now before dropping what we serve.
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(X, xcb_get_selection_owner(X, at.clipboard), nullptr);
    // The round trip blocks this task briefly; if the server still names our window, the clear is
    // ignored and the content keeps being served.
    const bool stillOurs = r != nullptr && r->owner == win;
    free(r);
    if (stillOurs) return;
    // Once another client owns the selection nothing is kept, and any later request to our window
    // is refused.
    served.clear();
    servedTargets.clear();
  }

  void onSelectionRequest(const xcb_selection_request_event_t& ev) {
    if (kDebug)
      dbg("SelectionRequest target=%s requestor=%#x", atomName(X, ev.target), ev.requestor);
    // Obsolete requestors leave the property out; the reply then goes under the target's name.
    xcb_atom_t prop = ev.property != kNone ? ev.property : ev.target;
    auto it = served.find(ev.target);
    // TARGETS is answered from servedTargets as 32-bit ATOM values and a served target with its
    // data; any other target is refused by reporting property None.
    if (ev.target == at.targets && at.targets != kNone) {
      xcb_change_property(X, XCB_PROP_MODE_REPLACE, ev.requestor, prop, XCB_ATOM_ATOM, 32,
                          uint32_t(servedTargets.size()), servedTargets.data());
    } else if (it != served.end()) {
      sendProperty(ev.requestor, prop, ev.target, *it->second);
    } else {
      prop = kNone;
    }
    // The notification goes to the requestor's window with an empty event mask, which X delivers
    // to the client that created that window.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = ev.time;
    n.requestor = ev.requestor;
    n.selection = ev.selection;
    n.target = ev.target;
    n.property = prop;
    xcb_send_event(X, 0, ev.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_flush(X);
  }

  // The whole content goes out at once, in pieces small enough for one request each; the
  // requestor sees one property once SelectionNotify arrives. We never use INCR.
  void sendProperty(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                    const std::string& data) {
    // An empty payload still writes a zero-length property, so the requestor finds the property it
    // was told about.
    if (data.empty()) {
      xcb_change_property(X, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, 0, nullptr);
      return;
    }
    // Example: with chunk 261,116 and 600,000 bytes, three requests go out: a replace of 261,116
    // bytes and appends of 261,116 and 77,768.
    for (size_t off = 0; off < data.size(); off += chunk) {
      const size_t n = std::min<size_t>(chunk, data.size() - off);
      xcb_change_property(X, off == 0 ? XCB_PROP_MODE_REPLACE : XCB_PROP_MODE_APPEND, requestor,
                          property, type, 8, uint32_t(n), data.data() + off);
    }
  }
};

// Watches ownership changes and reads other clients' content on the monitor connection.
// Touched only by the monitor task.
struct monitor {
  xcb_connection_t* X = nullptr;
  atoms at;
  xcb_window_t win = kNoWindow;
  // The owner connection's window; a new owner equal to it is our own Write and is not read back.
  xcb_window_t ownerWin = kNoWindow;
  // Capacity 1 only until Watch replaces it with the caller's channel.
  Chan<ClipItem> ch{1};
  uint8_t xfixesNotify = 0;  // response type of XFIXES SelectionNotify
  // Largest content in bytes that is kept; Watch copies it from the options.
  uint64_t maxRead = 0;
  Logger* log = nullptr;

  int rdPhase = 0;  // 0 idle, 1 awaiting TARGETS, 2 awaiting data, 3 receiving INCR pieces
  ContentType rdType;
  std::string rdBuf;
  xcb_atom_t rdTarget = kNone;  // what the pending conversion asked for
  bool rdDropped = false;       // the INCR transfer outgrew maxRead
  // Bytes seen during an INCR transfer, still counted after the data stopped being kept, so the
  // log reports the full size.
  uint64_t rdTotal = 0;

  void dispatch(const xcb_generic_event_t* e) {
    // The top bit of response_type marks events delivered through SendEvent, as an owner's
    // SelectionNotify is; masking it off lets those match the core event codes.
    const uint8_t t = e->response_type & 0x7f;
    if (t == xfixesNotify) {
      const auto* n = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(e);
      // A read starts only for CLIPBOARD, only when it has an owner, and only when that owner is
      // not our own window.
      if (n->selection == at.clipboard && n->owner != kNoWindow && n->owner != ownerWin)
        startRead();
    } else if (t == XCB_SELECTION_NOTIFY) {
      onSelectionNotify(*reinterpret_cast<const xcb_selection_notify_event_t*>(e));
    } else if (t == XCB_PROPERTY_NOTIFY) {
      onPropertyNotify(*reinterpret_cast<const xcb_property_notify_event_t*>(e));
    }
  }

  // A new owner always restarts the read; whatever was in progress is abandoned.
  void startRead() {
    rdPhase = 1;
    rdType.clear();
    rdBuf.clear();
    // shrink_to_fit also gives back the memory of a large abandoned read instead of keeping its
    // capacity.
    rdBuf.shrink_to_fit();
    rdDropped = false;
    rdTotal = 0;
    rdTarget = at.targets;
    // The property is deleted before the conversion, so data left over from an abandoned read
    // cannot be taken for the TARGETS answer.
    xcb_delete_property(X, win, at.prop);
    xcb_convert_selection(X, win, at.clipboard, at.targets, at.prop, XCB_CURRENT_TIME);
    xcb_flush(X);
  }

  void onSelectionNotify(const xcb_selection_notify_event_t& ev) {
    if (ev.requestor != win || ev.selection != at.clipboard) return;
    // Only the answer to the conversion we are waiting for counts; a late answer to an
    // abandoned read (or anything during an INCR transfer) is ignored.
    if ((rdPhase != 1 && rdPhase != 2) || ev.target != rdTarget) return;
    // Property None is the owner's refusal; the read ends without output.
    if (ev.property == kNone) {
      rdPhase = 0;
      return;
    }
    if (rdPhase == 1) {
      // The TARGETS list is read and deleted; the chosen target decides the type: the copied-files
      // target gives files, PNG gives image, and any other chosen target gives text.
      prop p = getProp(true);
      const xcb_atom_t target = p.ok ? chooseTarget(p.data) : kNone;
      if (target == kNone) {
        rdPhase = 0;
        return;
      }
      rdType = target == at.gnome ? kTypeFiles : target == at.png ? kTypeImage : kTypeText;
      rdTarget = target;
      rdPhase = 2;
      xcb_convert_selection(X, win, at.clipboard, target, at.prop, XCB_CURRENT_TIME);
      xcb_flush(X);
      return;
    }
    // Here the data is read without deleting it; the delete below covers every non-INCR outcome,
    // and in the INCR case the delete is the start signal.
    prop p = getProp(false);
    // An INCR type means the owner sends the content in pieces announced by PropertyNotify; the
    // None check keeps a missing property, whose type is None, from matching an uninterned INCR.
    if (p.ok && p.type == at.incr && at.incr != kNone) {
      rdPhase = 3;
      rdBuf.clear();
      // Deleting the INCR property tells the owner to send the first piece.
      xcb_delete_property(X, win, at.prop);
      xcb_flush(X);
      return;
    }
    xcb_delete_property(X, win, at.prop);
    xcb_flush(X);
    rdPhase = 0;
    // Content that is too big is logged and dropped; a failed read is dropped silently.
    if (p.tooBig) {
      dropped(rdType, p.size);
      return;
    }
    if (p.ok) emit(rdType, std::move(p.data));
  }

  void onPropertyNotify(const xcb_property_notify_event_t& ev) {
    if (rdPhase != 3 || ev.window != win || ev.atom != at.prop ||
        ev.state != XCB_PROPERTY_NEW_VALUE)
      return;
    // room is what remains under maxRead, or 0 once the transfer is dropped. Every later non-empty
    // piece is then tooBig and discarded, while its size is still counted. Example: maxRead
    // 1,000,000 with 900,000 bytes kept leaves room 100,000, and a 262,144-byte piece drops the
    // transfer.
    const uint64_t room = rdDropped ? 0 : maxRead - rdBuf.size();
    // Deleting each piece after reading it asks the owner for the next one.
    prop p = getProp(true, room);
    if (!p.ok) {  // the owner went away mid-transfer: nothing complete to offer
      rdPhase = 0;
      rdBuf.clear();
      rdBuf.shrink_to_fit();
      return;
    }
    // Non-empty pieces accumulate; only a zero-length piece ends the transfer.
    if (p.size > 0) {
      rdTotal += p.size;
      if (!rdDropped && p.tooBig) {
        rdDropped = true;
        rdBuf.clear();
        rdBuf.shrink_to_fit();
      }
      if (!rdDropped) rdBuf += p.data;
      return;
    }
    rdPhase = 0;
    std::string raw = std::move(rdBuf);
    rdBuf.clear();
    if (rdDropped) {
      dropped(rdType, rdTotal);
      return;
    }
    emit(rdType, std::move(raw));
  }

  xcb_atom_t chooseTarget(const std::string& list) const {
    // The TARGETS answer holds 32-bit atoms; bytes beyond a multiple of four are ignored.
    std::vector<xcb_atom_t> offered(list.size() / 4);
    memcpy(offered.data(), list.data(), offered.size() * 4);
    // Preference order: copied files, then PNG, then the text forms from UTF-8 down to plain text;
    // the URI-list target is not among them, and uninterned atoms are skipped.
    const xcb_atom_t order[] = {at.gnome, at.png, at.utf8, at.str, at.text, at.plainU8, at.plain};
    for (xcb_atom_t want : order) {
      if (want == kNone) continue;
      if (std::find(offered.begin(), offered.end(), want) != offered.end()) return want;
    }
    return kNone;
  }

  struct prop {
    std::string data;
    xcb_atom_t type = kNone;
    uint64_t size = 0;    // bytes the property holds, read or not
    bool ok = false;      // every request was answered
    bool tooBig = false;  // size exceeds the limit; data was not kept
  };

  // Reads our property in pieces of up to 65,536 32-bit units, deleting it afterwards when
  // asked. Refuses (tooBig) to keep more than limit bytes.
  prop getProp(bool del) { return getProp(del, maxRead); }
  prop getProp(bool del, uint64_t limit) {
    prop p;
    uint32_t offset = 0;
    for (;;) {
      // Each request asks for up to 65,536 32-bit units (256 KiB), starting at offset, which
      // counts in the same units.
      xcb_get_property_reply_t* r = xcb_get_property_reply(
          X, xcb_get_property(X, 0, win, at.prop, XCB_GET_PROPERTY_TYPE_ANY, offset, 65536),
          nullptr);
      if (r == nullptr) {
        p.ok = false;
        break;
      }
      p.ok = true;
      p.type = r->type;
      const int len = xcb_get_property_value_length(r);
      // total is the full size as far as known: bytes kept, bytes in this reply and bytes still
      // after it. Example: a first reply of 262,144 bytes with 100 after gives 262,244; with a
      // limit of 200,000 the read stops as tooBig before any data is kept.
      const uint64_t total = p.data.size() + uint64_t(len) + r->bytes_after;
      p.size = total;
      if (total > limit) {
        p.tooBig = true;
        p.data.clear();
        free(r);
        break;
      }
      p.data.append(static_cast<const char*>(xcb_get_property_value(r)), size_t(len));
      const uint32_t after = r->bytes_after;
      free(r);
      // A reply with no data also ends the loop, so a property that reports bytes after but
      // returns nothing cannot spin forever.
      if (after == 0 || len <= 0) break;
      // offset counts 32-bit units, so 262,144 bytes read advance it by 65,536.
      offset += uint32_t(len) / 4;
    }
    if (del) {
      xcb_delete_property(X, win, at.prop);
      xcb_flush(X);
    }
    return p;
  }

  void emit(const ContentType& type, std::string raw) {
    // Empty content is never offered, whatever its type.
    if (raw.empty()) return;
    ClipItem item;
    if (type == kTypeText) {
      item = NewTextItem(std::move(raw));
    } else if (type == kTypeImage) {
      item = NewImageItem(Bytes(raw.begin(), raw.end()));
    } else if (type == kTypeFiles) {
      // Only existing regular files survive parsing; a list with none left is not offered.
      std::vector<FileRef> files = parseGnomeFiles(raw);
      if (files.empty()) return;
      item = NewFilesItem(std::move(files));
    } else {
      return;
    }
    ch.try_send(std::move(item));  // a full queue drops the item
  }

  void dropped(const ContentType& type, uint64_t size) {
    log->Printf("clip: 剪贴板内容过大,已丢弃 type=%s size=%d limit=%d", type, size, maxRead);
  }
};

// Closes (by shutting down their sockets) both connections when the Watch context ends, and
// never touches them once Watch has started tearing them down.
struct connCloser {
  std::mutex mu;
  bool gone = false;
  // The descriptors of the owner and monitor connections, set by Watch before the cancel hook is
  // registered.
  int fds[2] = {-1, -1};
  void shut() {
    std::lock_guard lk(mu);
    // After retire, shut leaves the descriptors alone, since xcb_disconnect may already have
    // closed them and their numbers could have been reused.
    if (gone) return;
    // shutdown, unlike close, keeps the descriptor valid for xcb while making its blocked reads
    // return, so the pumps wake up.
    for (int fd : fds)
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  void retire() {
    std::lock_guard lk(mu);
    gone = true;
  }
};

// Returns true, leaving size unchanged, when stat fails or the path is not a regular file; stat
// follows symbolic links, so a link to a regular file counts as a file.
bool isDirOrMissing(const std::string& path, int64_t* size) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return true;
  if (!S_ISREG(st.st_mode)) return true;
  *size = int64_t(st.st_size);
  return false;
}

// Value of one hex digit in either case, -1 for any other character.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lexical clean-up of a path: no repeated slashes, no "." elements, ".." resolved, no
// trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  // Example: "/a//b/./../c/" gives "/a/c"; "/.." gives "/" because ".." at the root is dropped;
  // the relative "../x" keeps its "..", and "a/.." becomes ".".
  for (std::string_view rest = p; !rest.empty();) {
    size_t i = rest.find('/');
    std::string_view el = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view() : rest.substr(i + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

}  // namespace

// Messages for the owner loop: an owner-connection event, a wake-up from Write, or notice that the
// monitor stopped; a default-made message is a wake-up.
struct linuxClipboard::OwnerMsg {
  enum Kind { kEvent, kWake, kMonitorDone } kind = kWake;
  EventPtr ev;
};

// One shared error value, so every loss returns the same object.
const Error& errX11Lost() {
  static const Error e = Error::New("clipboard: X11 connection lost");
  return e;
}

linuxClipboard::linuxClipboard(X11Options opts)
    : opts_(opts), writeCh(opts.writeQueue == 0 ? 1 : opts.writeQueue) {
  // Without a logger the default one is used, so the monitor can log without a null check.
  if (opts_.log == nullptr) opts_.log = &Logger::Default();
}

linuxClipboard::~linuxClipboard() = default;

std::unique_ptr<linuxClipboard> New(X11Options opts) {
  return std::make_unique<linuxClipboard>(opts);
}

Error linuxClipboard::Write(const ClipItem& item) {
  ClipItem copy = item;  // copied outside the lock: images can be large
  std::lock_guard lk(mu);
  // alive is set only while Watch runs its owner loop, so writes made before setup finishes or
  // after shutdown begins fail instead of sitting in the queue.
  if (!alive) return Error::New(i18n::T("clipboard.x11.not_ready"));
  if (!writeCh.try_send(std::move(copy)))
    return Error::New(i18n::T("clipboard.x11.write_queue_full"));
  // The wake message returns the owner loop from its blocking receive so it drains the queue; if
  // the inbox is full the message is dropped and the item waits for the next message of any kind.
  if (wake_) wake_->try_send(OwnerMsg{});
  return {};
}

Error linuxClipboard::Watch(const Context& ctx, Chan<ClipItem> out) {
  // A context that has already ended returns its error before any connection is made.
  if (ctx.done()) return ctx.err();
  // The environment is refreshed before connecting so that a newly published DISPLAY or XAUTHORITY
  // is used.
  if (opts_.refreshEnv) refreshX11Env();
  const std::string display = GetEnv("DISPLAY").value_or("");

  int screenNum = 0;
  // The owner connection reports the default screen number, whose root window parents both windows
  // below.
  xcb_connection_t* ox = xcb_connect(nullptr, &screenNum);
  if (int e = xcb_connection_has_error(ox)) {
    xcb_disconnect(ox);
    return i18n::TErrorf("clipboard.x11.connect_fail", display, Error::New(connErrorText(e)));
  }
  xcb_connection_t* mx = xcb_connect(nullptr, nullptr);
  if (int e = xcb_connection_has_error(mx)) {
    xcb_disconnect(mx);
    xcb_disconnect(ox);
    return i18n::TErrorf("clipboard.x11.second_conn_fail", Error::New(connErrorText(e)));
  }

  // wctx ends when the caller cancels or when Watch calls cancel itself; every thread below waits
  // on wctx.
  auto [wctx, cancel] = WithCancel(ctx);
  auto closer = std::make_shared<connCloser>();
  closer->fds[0] = xcb_get_file_descriptor(ox);
  closer->fds[1] = xcb_get_file_descriptor(mx);
  // Cancelling wctx shuts both sockets, so threads blocked in xcb_wait_for_event return.
  Context::Registration reg = wctx.on_cancel([closer] { closer->shut(); });
  // teardown drops the cancel hook and retires the closer before disconnecting, so the hook never
  // shuts a descriptor that xcb has already closed.
  auto teardown = [&] {
    cancel();
    closer->retire();
    reg.reset();
    xcb_disconnect(mx);
    xcb_disconnect(ox);
  };
  auto setupFailed = [&](Error err) {
    // ctx is checked before teardown cancels wctx, so a failure caused by the caller's
    // cancellation is reported as the context's error.
    const bool stopped = ctx.done();
    teardown();
    return stopped ? ctx.err() : err;
  };

  // XFIXES tells the monitor whenever the CLIPBOARD owner changes.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(mx, &xcb_xfixes_id);
  if (ext == nullptr || !ext->present) {
    Error cause = ext == nullptr && xcb_connection_has_error(mx)
                      ? Error::New(connErrorText(xcb_connection_has_error(mx)))
                      : Error::New("the X server has no XFIXES extension");
    return setupFailed(i18n::TErrorf("clipboard.x11.xfixes_unavail", cause));
  }
  {
    xcb_generic_error_t* xe = nullptr;
    // Version 5.0 is requested; the reply is used only to confirm that the extension answers, and
    // is freed at once.
    xcb_xfixes_query_version_reply_t* r =
        xcb_xfixes_query_version_reply(mx, xcb_xfixes_query_version(mx, 5, 0), &xe);
    if (r == nullptr)
      return setupFailed(
          i18n::TErrorf("clipboard.x11.xfixes_qv_fail", xError(mx, xe, "QueryVersion")));
    free(r);
  }

  const atoms at = internAtoms(ox);
  const xcb_setup_t* setup = xcb_get_setup(ox);
  xcb_screen_iterator_t sit = xcb_setup_roots_iterator(setup);
  // Advances to the default screen but stops at the last one listed, so sit.data points to an
  // existing screen.
  for (int i = 0; i < screenNum && sit.rem > 1; i++) xcb_screen_next(&sit);
  const xcb_screen_t* screen = sit.data;

  owner own;
  own.X = ox;
  own.at = at;
  own.win = xcb_generate_id(ox);
  // maximum_request_length counts 4-byte units and 1,024 bytes are kept back for the request
  // header: 65,535 units give 262,140 − 1,024 = 261,116 bytes per ChangeProperty.
  const int64_t chunk = int64_t(setup->maximum_request_length) * 4 - 1024;
  own.chunk = chunk > 0 ? uint32_t(chunk) : 262144;
  xcb_create_window(ox, XCB_COPY_FROM_PARENT, own.win, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  xcb_flush(ox);

  monitor mon;
  mon.X = mx;
  mon.at = at;
  mon.win = xcb_generate_id(mx);
  mon.ownerWin = own.win;
  mon.ch = out;
  // XFIXES numbers its events from the extension's first_event, so the SelectionNotify code is
  // that base plus its offset.
  mon.xfixesNotify = uint8_t(ext->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  mon.maxRead = opts_.maxRead;
  mon.log = opts_.log;
  // The monitor window asks for PropertyChange events, which announce the INCR pieces.
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(mx, XCB_COPY_FROM_PARENT, mon.win, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, &mask);
  {
    xcb_generic_error_t* xe =
        xcb_request_check(mx, xcb_xfixes_select_selection_input_checked(
                                  mx, screen->root, at.clipboard,
                                  XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE));
    // The checked request forces a round trip, so a refusal is reported here instead of arriving
    // at the pump, which drops errors.
    if (xe != nullptr || xcb_connection_has_error(mx))
      return setupFailed(
          i18n::TErrorf("clipboard.x11.select_input_fail", xError(mx, xe, "SelectSelectionInput")));
  }

  // Both queues hold 64 entries; when one is full its pump blocks on send until there is room or
  // wctx ends.
  auto inbox = std::make_shared<Chan<OwnerMsg>>(64);
  Chan<EventPtr> monitorQ(64);
  {
    // alive and wake_ are published only now, after every setup step has succeeded.
    std::lock_guard lk(mu);
    alive = true;
    wake_ = inbox;
  }

  // The threads capture locals by reference, which holds because all three are joined before Watch
  // returns.
  std::thread ownerPump([&, wctx = wctx] {
    eventPump(ox, [&](EventPtr e) {
      return inbox->send(OwnerMsg{OwnerMsg::kEvent, std::move(e)}, wctx);
    });
    // Closing the inbox after the pump stops makes the owner loop's receive come back empty, which
    // ends Watch.
    inbox->close();
  });
  std::thread monitorPump([&, wctx = wctx] {
    eventPump(mx, [&](EventPtr e) { return monitorQ.send(std::move(e), wctx); });
    monitorQ.close();
  });
  std::thread monitorTask([&, wctx = wctx] {
    while (auto e = monitorQ.recv(wctx)) mon.dispatch(e->get());
    // When the monitor queue closes or wctx ends, the owner loop is told, so Watch ends even if
    // only the monitor connection failed.
    inbox->send(OwnerMsg{OwnerMsg::kMonitorDone, nullptr}, wctx);
  });

  Error result;
  // Queued writes are applied before each wait, so an item queued while the loop was busy is
  // served as soon as any message arrives.
  for (;;) {
    while (auto item = writeCh.try_recv()) own.takeOwnership(*item);
    std::optional<OwnerMsg> m = inbox->recv(wctx);
    // lostOrDone checks the caller's ctx, not wctx, so only the caller's cancellation returns a
    // context error; anything else reports the X server as lost.
    if (!m || m->kind == OwnerMsg::kMonitorDone) {
      result = lostOrDone(ctx);
      break;
    }
    // A wake message carries nothing; looping again drains the write queue.
    if (m->kind != OwnerMsg::kEvent) continue;
    const xcb_generic_event_t* e = m->ev.get();
    switch (e->response_type & 0x7f) {
      case XCB_SELECTION_REQUEST:
        own.onSelectionRequest(*reinterpret_cast<const xcb_selection_request_event_t*>(e));
        break;
      case XCB_SELECTION_CLEAR:
        own.onSelectionClear(*reinterpret_cast<const xcb_selection_clear_event_t*>(e));
        break;
      default:
        break;
    }
  }

  {
    // Write is switched off before the threads stop, so no item is accepted that would never be
    // served.
    std::lock_guard lk(mu);
    alive = false;
    wake_.reset();
  }
  // cancel shuts both sockets through the hook, which unblocks the pumps; all three threads are
  // joined before teardown so none of them touches a freed connection.
  cancel();
  ownerPump.join();
  monitorPump.join();
  monitorTask.join();
  teardown();
  return result;
}

// Runs systemctl --user show-environment and copies DISPLAY and XAUTHORITY from its output into
// this process's environment. The child's stdin and stderr are /dev/null and its stdout is a pipe,
// which is read until end of file, 1 MiB or the deadline. A failure at any step leaves the
// environment as it was.
void refreshX11Env(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int pfd[2];
  // O_CLOEXEC keeps the pipe out of other children; the spawned child gets the write end as stdout
  // through dup2, which clears the flag on the copy.
  if (pipe2(pfd, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pfd[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  char arg0[] = "systemctl", arg1[] = "--user", arg2[] = "show-environment";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "systemctl", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end at once, so the read sees end of file when the child exits.
  close(pfd[1]);
  if (rc != 0) {
    close(pfd[0]);
    return;
  }

  auto msLeft = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return int(std::max<int64_t>(0, d.count()));
  };
  std::string out;
  bool eof = false;
  // Reading stops at end of file, after 1 MiB, when the deadline passes, or on a poll or read
  // error; EINTR retries.
  while (!eof && out.size() < (1u << 20)) {
    pollfd p{pfd[0], POLLIN, 0};
    const int left = msLeft();
    if (left == 0) break;
    const int n = poll(&p, 1, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[4096];
    const ssize_t r = read(pfd[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      eof = r == 0;
      break;
    }
    out.append(buf, size_t(r));
  }
  close(pfd[0]);

  int status = 0;
  bool exited = false;
  // The child is awaited only after end of file, polling every 5 ms until it exits or the deadline
  // passes.
  while (eof) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (msLeft() == 0) break;
    pollfd none{-1, 0, 0};
    poll(&none, 0, 5);
  }
  // A child not reaped in time is killed and then waited for, so no zombie remains; its output is
  // discarded.
  if (!exited) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  // The output counts only if systemctl exited normally with status 0.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return;

  for (const std::string& line : Split(out, "\n")) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key != "DISPLAY" && key != "XAUTHORITY") continue;
    // An empty value, or one equal to the current variable, changes nothing.
    if (value.empty() || GetEnv(key.c_str()).value_or("") == value) continue;
    setenv(key.c_str(), value.c_str(), 1);
    dbg("刷新 %s=%s", key, value);
  }
}

// Accepts the copied-files format and plain lists alike: trailing newlines are stripped, the copy
// and cut lines skipped, and every other line converted with uriToPath. Lines that give no path or
// do not name an existing regular file are dropped; sizes come from stat at parse time.
std::vector<FileRef> parseGnomeFiles(std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.remove_suffix(1);
  std::vector<FileRef> files;
  for (const std::string& l : Split(raw, "\n")) {
    const std::string line = TrimSpace(l);
    if (line.empty() || line == "copy" || line == "cut") continue;
    const std::string path = uriToPath(line);
    if (path.empty()) continue;
    int64_t size = 0;
    if (isDirOrMissing(path, &size)) continue;
    files.push_back(FileRef{path, size});
  }
  return files;
}

std::string uriToPath(std::string_view s) {
  if (s.size() >= 7 && HasPrefix(s, "file://")) {
    std::string_view rest = s.substr(7);
    // A control character anywhere after the scheme rejects the whole URI.
    for (char c : rest)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "";
    // The fragment, then the query, are cut off before decoding, so an encoded %23 or %3F survives
    // as a literal # or ?.
    rest = rest.substr(0, rest.find('#'));
    rest = rest.substr(0, rest.find('?'));
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";  // only a host
    std::string_view path = rest.substr(slash);
    std::string out;
    for (size_t i = 0; i < path.size(); i++) {
      if (path[i] != '%') {
        out += path[i];
        continue;
      }
      // A % needs two more characters: in "/a%2" the % sits at index 2, and 2 + 2 is not below the
      // size 4, so the URI is rejected.
      if (i + 2 >= path.size()) return "";
      const int hi = unhex(path[i + 1]), lo = unhex(path[i + 2]);
      if (hi < 0 || lo < 0) return "";
      out += char(hi << 4 | lo);
      i += 2;
    }
    return out;
  }
  // A bare absolute path is returned unchanged; anything else, such as a relative path or another
  // scheme, gives an empty string.
  if (HasPrefix(s, "/")) return std::string(s);
  return "";
}

std::string pathToURI(std::string_view p) {
  std::string abs(p);
  // A relative path is joined to the working directory; if getcwd fails, the path stays relative
  // and is encoded without cleaning.
  if (!HasPrefix(p, "/")) {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) abs = std::string(cwd) + "/" + std::string(p);
  }
  if (HasPrefix(abs, "/")) abs = cleanPath(abs);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : abs) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Letters, digits and the listed punctuation pass through unchanged, and every other byte
    // becomes % plus two upper-case hex digits, so a space becomes %20. The c != 0 test is needed
    // because strchr also finds the terminating zero byte.
    if (alnum || (c != 0 && strchr("-_.~$&+,/:;=@", c) != nullptr)) {
      out += char(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace fv::clipboard
