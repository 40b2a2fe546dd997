// A private session bus for the tray tests, and the two desktop roles the tray talks to: the
// StatusNotifierWatcher it registers with, and a menu host that reads and clicks its menu.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport.h"

namespace fv::tray::testing {

// A dbus-daemon of our own, listening on a socket in a temporary directory.
class SessionBus {
 public:
  // Writes a config for a private session bus, forks dbus-daemon with its stdout on a pipe and
  // takes the first line it prints as the address. Any failure (pipe, fork, exec, or no line
  // before the poll times out) leaves address_ empty.
  SessionBus() {
    const std::string conf = dir_.file("bus.conf");
    // The policy lets any connection own any name, send anywhere and eavesdrop, so the tray, the
    // watcher and the host can claim their names with no further rules.
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>\n"
                           "<listen>unix:path=" << dir_.file("bus") << "</listen>\n"
                           "<auth>EXTERNAL</auth>\n"
                           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      // Quiet: it complains about fd limits it may not raise.
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::syscall(SYS_close_range, 3u, ~0u, 0u);
      // --nofork keeps the daemon in this child, so pid_ is the process the destructor stops; if
      // exec fails, the parent reads end of file and the address stays empty.
      const std::string arg = "--config-file=" + conf;
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--print-address", "--nofork",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // The daemon prints its address once it listens.
    std::string out;
    pollfd p{fds[0], POLLIN, 0};
    char buf[512];
    // Each poll waits up to 20 s; a timeout, an error or end of file ends the loop before a
    // newline arrives.
    while (out.find('\n') == std::string::npos && ::poll(&p, 1, 20000) > 0) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    ::close(fds[0]);
    if (auto nl = out.find('\n'); nl != std::string::npos) address_ = out.substr(0, nl);
  }
  // Stops and reaps the daemon in the body, so it is gone before dir_, destroyed afterwards,
  // removes the socket's directory.
  ~SessionBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }
  // Points the process's session bus at this daemon.
  void MakeDefault() const { ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1); }

 private:
  fv::testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Bus-client mode makes sd_bus_start register with the daemon, so the connection gets a unique
// name. The first failing step releases the bus and yields nullptr; otherwise the caller owns the
// reference.
inline sd_bus* Connect(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

// Serves org.kde.StatusNotifierWatcher on its own connection and thread, recording the
// services that register.
class Watcher {
 public:
  // On a failed connect, export or name request, bus_ ends up null, ok() is false and no thread
  // starts. Otherwise the thread answers registrations while the test thread blocks in WaitFor.
  explicit Watcher(const std::string& address) {
    bus_ = Connect(address);
    if (!bus_) return;
    // Static because sd-bus keeps using the table while the object is registered.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegister, 0),
        SD_BUS_VTABLE_END};
    if (sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher",
                                 "org.kde.StatusNotifierWatcher", vtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.kde.StatusNotifierWatcher", 0) < 0) {
      bus_ = sd_bus_flush_close_unref(bus_);
      return;
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        // Handles all pending messages, then waits for traffic or 50 ms (the argument is in
        // microseconds), so stop_ is rechecked at least that often.
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50000);
      }
    });
  }
  // The thread is joined before the bus is released, so it never touches a freed connection.
  ~Watcher() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return bus_ != nullptr; }
  // Returns a copy under mu_, as onRegister appends from the watcher thread.
  std::vector<std::string> Registered() {
    std::lock_guard lk(mu_);
    return registered_;
  }

 private:
  // Runs on the watcher thread. It records the one string argument, repeats included, and sends an
  // empty reply; on a read error nothing is recorded and the negative code is returned.
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* w = static_cast<Watcher*>(userdata);
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    {
      std::lock_guard lk(w->mu_);
      w->registered_.push_back(service);
    }
    return sd_bus_reply_method_return(m, "");
  }
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> registered_;
};

// One menu entry as a host sees it, defaults filled in.
struct Node {
  // Fields start at the values kept when a property is absent, so ReadProps over a partial
  // property set yields a Node comparable with a fully written one.
  int id = 0;
  std::string type = "standard";
  std::string label;
  bool enabled = true;
  bool visible = true;
  bool operator==(const Node&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << "{" << n.id << " " << n.type << " \"" << n.label << "\" enabled=" << n.enabled
            << " visible=" << n.visible << "}";
}

// Reads one a{sv} of menu properties into n.
inline int ReadProps(sd_bus_message* m, Node& n) {
  // String variants set label or type, boolean variants set enabled or visible, other types are
  // skipped and unknown keys are dropped. Example: {label: "a", enabled: false, icon-name: "x"}
  // gives label "a", enabled false and type "standard". The loop ends when entering an entry
  // returns 0 at the array's end.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  while (r >= 0 && (r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    char type = 0;
    const char* contents = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r >= 0) r = sd_bus_message_peek_type(m, &type, &contents);
    if (r < 0) break;
    const std::string k = key, c = contents;
    if (c == "s") {
      const char* s = nullptr;
      r = sd_bus_message_read(m, "v", "s", &s);
      if (r >= 0 && k == "label") n.label = s;
      if (r >= 0 && k == "type") n.type = s;
    } else if (c == "b") {
      int b = 0;
      r = sd_bus_message_read(m, "v", "b", &b);
      if (r >= 0 && k == "enabled") n.enabled = b;
      if (r >= 0 && k == "visible") n.visible = b;
    } else {
      r = sd_bus_message_skip(m, "v");
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r >= 0) r = sd_bus_message_exit_container(m);
  return r;
}

// A menu host: synchronous calls on a connection of its own, used from the test's thread.
class Host {
 public:
  explicit Host(const std::string& address) : bus_(Connect(address)) {}
  ~Host() { sd_bus_flush_close_unref(bus_); }
  bool ok() const { return bus_ != nullptr; }
  sd_bus* bus() { return bus_; }

  // The children of the menu's root and the layout revision; nullopt when the call fails.
  std::optional<std::pair<uint32_t, std::vector<Node>>> Layout(const std::string& service) {
    // Calls GetLayout with parent 0, depth -1 and no property filter; the reply is (revision,
    // (root id, props, children)). Root props and grandchildren are skipped; any call or parse
    // error, or a root id other than 0, gives nullopt.
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                               "GetLayout", &err, &reply, "iias", 0, -1, 0);
    sd_bus_error_free(&err);
    if (r < 0) return std::nullopt;
    uint32_t rev = 0;
    std::vector<Node> nodes;
    int32_t rootID = -1;
    r = sd_bus_message_read(reply, "u", &rev);
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
    if (r >= 0) r = sd_bus_message_read(reply, "i", &rootID);
    if (r >= 0) r = sd_bus_message_skip(reply, "a{sv}");
    if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "v");
    while (r >= 0 && (r = sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)")) > 0) {
      Node n;
      r = sd_bus_message_enter_container(reply, 'r', "ia{sv}av");
      if (r >= 0) r = sd_bus_message_read(reply, "i", &n.id);
      if (r >= 0) r = ReadProps(reply, n);
      if (r >= 0) r = sd_bus_message_skip(reply, "av");
      if (r >= 0) r = sd_bus_message_exit_container(reply);
      if (r >= 0) r = sd_bus_message_exit_container(reply);
      nodes.push_back(n);
    }
    sd_bus_message_unref(reply);
    if (r < 0 || rootID != 0) return std::nullopt;
    return std::make_pair(rev, nodes);
  }

  // Empty on failure, so callers waiting for a size just retry.
  std::vector<Node> Menu(const std::string& service) {
    auto l = Layout(service);
    return l ? l->second : std::vector<Node>();
  }

  // Sends a "clicked" event; false when the call fails.
  bool Click(const std::string& service, int id) {
    // An error reply, such as the tray's answer to an unknown id, makes this false.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, service.c_str(), "/MenuBar", "com.canonical.dbusmenu", "Event",
                               &err, nullptr, "isvu", id, "clicked", "i", 0, 0u);
    sd_bus_error_free(&err);
    return r >= 0;
  }

  bool HasOwner(const std::string& name) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                               name.c_str());
    if (r >= 0) r = sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return r >= 0 && has;
  }

  // Bus names that start with prefix.
  std::vector<std::string> Names(const std::string& prefix) {
    // Only names currently owned are listed. sd-bus hands over the array and each string, so every
    // one is freed whether kept or not.
    char** names = nullptr;
    std::vector<std::string> out;
    if (sd_bus_list_names(bus_, &names, nullptr) < 0) return out;
    for (char** p = names; *p; ++p) {
      if (std::string(*p).rfind(prefix, 0) == 0) out.push_back(*p);
      free(*p);
    }
    free(names);
    return out;
  }

 private:
  sd_bus* bus_;
};

}  // namespace fv::tray::testing
