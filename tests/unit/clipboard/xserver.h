// A private X server (Xvfb) for the clipboard tests, and two small raw X clients: an owner
// whose behaviour the test chooses (serve, refuse, stay silent, use INCR, die half-way) and a
// requestor that reports exactly what arrived.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace fv::clipboard::testing {

class XServer {
 public:
  // Starts Xvfb on a display number it picks itself (-displayfd); ok() tells whether it runs.
  XServer();
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }
  // Stops the server now (the connections of every client break).
  void Kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::string error_;
};

xcb_atom_t Intern(xcb_connection_t* c, const std::string& name);

// Takes CLIPBOARD on its own connection and answers requests from a thread.
class XOwner {
 public:
  enum class Mode {
    Serve,       // answer TARGETS and every offered target
    RefuseAll,   // refuse every conversion, TARGETS included
    RefuseData,  // answer TARGETS, refuse the data
    Silent,      // never answer anything
    DieMidIncr,  // start an INCR transfer, send one piece, then drop the connection
  };

  // targets: target name -> bytes. Data longer than incrPiece (when non-zero) is sent with
  // INCR in pieces of incrPiece bytes.
  XOwner(const std::string& display, std::map<std::string, std::string> targets,
         Mode mode = Mode::Serve, size_t incrPiece = 0);
  ~XOwner();
  XOwner(const XOwner&) = delete;
  XOwner& operator=(const XOwner&) = delete;

  bool ok() const { return c_ != nullptr; }
  // SelectionRequests received so far; each one has been fully handled and the server has
  // processed the answer (if any) when it is counted.
  int requests() const { return requests_.load(); }
  // True once an INCR transfer has sent its final empty piece.
  bool incrDone() const { return incrDone_.load(); }
  // True once DieMidIncr has dropped the connection.
  bool dead() const { return dead_.load(); }

 private:
  void loop();
  void onRequest(const xcb_selection_request_event_t& ev);
  void onPropertyDelete(const xcb_property_notify_event_t& ev);
  void sync();

  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
  xcb_atom_t clipboard_ = 0, targetsAtom_ = 0, incrAtom_ = 0;
  std::map<xcb_atom_t, std::string> data_;
  Mode mode_;
  size_t incrPiece_;
  std::thread th_;
  std::atomic<int> requests_{0};
  std::atomic<bool> incrDone_{false};
  std::atomic<bool> dead_{false};
  struct Incr {
    xcb_window_t requestor = 0;
    xcb_atom_t property = 0, type = 0;
    const std::string* data = nullptr;
    size_t off = 0;
    bool finished = false;
  };
  std::optional<Incr> incr_;
};

// Asks the CLIPBOARD owner for a target, like a pasting application would.
class XRequestor {
 public:
  explicit XRequestor(const std::string& display);
  ~XRequestor();
  XRequestor(const XRequestor&) = delete;
  XRequestor& operator=(const XRequestor&) = delete;

  struct Reply {
    bool answered = false;  // a SelectionNotify arrived in time
    bool refused = false;   // ... with property None
    xcb_atom_t property = 0;
    std::string type;  // the property's type name
    std::string data;  // the property's bytes (not following INCR)
    int pieces = 0;    // new values written to the property before the SelectionNotify
  };
  // withProperty false asks the way obsolete clients do, with property None.
  Reply Request(const std::string& target, bool withProperty = true,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The largest request the server takes, in bytes (from the connection setup).
  uint32_t MaxRequestBytes() const;
  xcb_connection_t* conn() const { return c_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = 0;
};

std::string AtomName(xcb_connection_t* c, xcb_atom_t a);

}  // namespace fv::clipboard::testing
