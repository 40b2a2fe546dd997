// Runs inside a QEMU guest with a real kernel (evdev and uinput loaded): a controller that
// captures a test keyboard made through uinput drives a target on the same machine over a
// socket pair; the target's virtual keyboard must emit what was typed after the Ctrl hand-off.
// Prints one line per check and exits non-zero on any failure.
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "guest_check.h"
#include "kvm/controller.h"
#include "kvm/target.h"
#include "transport/conn.h"
#include "transport/stream.h"

using namespace std::chrono_literals;
using fv::Context;
using guest::findNode;

namespace {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A uinput keyboard standing in for the real one, with enough keys (A and Space) to count as one.
class TestKeyboard : public guest::TestDevice {
 public:
  TestKeyboard()
      : guest::TestDevice("guest-test-keyboard",
                          {{UI_SET_EVBIT, EV_KEY}, {UI_SET_KEYBIT, KEY_LEFTCTRL}, {UI_SET_KEYBIT, KEY_RIGHTCTRL},
                           {UI_SET_KEYBIT, KEY_A}, {UI_SET_KEYBIT, KEY_SPACE}}) {}
  void key(int code, int value) {
    emit(EV_KEY, uint16_t(code), value);
    emit(EV_SYN, SYN_REPORT, 0);
    std::this_thread::sleep_for(30ms);
  }
};

// Key events (code, value) read from fd until `want` was seen in order or the time is up.
bool sawKeys(int fd, const std::vector<std::pair<int, int>>& want, std::string* got) {
  size_t i = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (i < want.size() && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    struct input_event ev[16];
    ssize_t r = read(fd, ev, sizeof ev);
    for (ssize_t k = 0; r > 0 && k < r / ssize_t(sizeof ev[0]); k++) {
      if (ev[k].type != EV_KEY) continue;
      *got += "(" + std::to_string(ev[k].code) + "," + std::to_string(ev[k].value) + ")";
      if (i < want.size() && ev[k].code == want[i].first && ev[k].value == want[i].second) i++;
    }
  }
  return i == want.size();
}

}  // namespace

int main() {
  std::printf("== controller drives target\n");
  TestKeyboard kbd;
  CHECK(kbd.ok(), "test keyboard");
  CHECK(!findNode("guest-test-keyboard").empty(), "test keyboard node");

  int fds[2];
  CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  auto ctrlConn = fv::transport::NewConn(fv::transport::NewSocketStream(fds[0]));
  auto targetConn = fv::transport::NewConn(fv::transport::NewSocketStream(fds[1]));
  auto [ctx, cancel] = fv::WithCancel(Context::Background());

  // The target first, so that its virtual devices exist before the capture looks for devices
  // (it must leave them alone in any case).
  std::thread target([ctx = ctx, targetConn] { fv::kvm::RunTarget(ctx, targetConn, nullptr, nullptr); });
  std::string vkbd = findNode("ferrovane-kvm-keyboard");
  CHECK(!vkbd.empty(), "target's virtual keyboard");
  int vfd = open(vkbd.c_str(), O_RDONLY | O_NONBLOCK);
  CHECK(vfd >= 0, "open %s", vkbd.c_str());

  fv::kvm::Options opts;
  opts.Master = true;
  opts.SelfID = "self";
  auto ctrl = fv::kvm::NewController(fv::input::Bounds{0, 0, 1920, 1080}, opts, nullptr, nullptr,
                                     nullptr, nullptr);
  CHECK(ctrl.ok(), "controller: %s", ctrl.ok() ? "" : ctrl.error().message().c_str());
  if (!ctrl.ok()) return 1;
  auto& c = **ctrl;
  std::thread run([&c, ctx = ctx] {
    fv::Error e = c.Run(ctx);
    if (e && !ctx.done()) std::printf("controller run: %s\n", e.message().c_str());
  });
  auto [connCtx, connCancel] = fv::WithCancel(ctx);
  c.Register(connCtx, connCancel, "peer", ctrlConn);
  CHECK(waitFor([&] { return c.ScreenOf("peer").has_value(); }), "the target's hello placed its screen");

  // The capture starts on the controller's own thread: wait until a key press gets through.
  CHECK(waitFor([&] {
          uint64_t before = c.EventsHandled();
          kbd.key(KEY_SPACE, 1);
          kbd.key(KEY_SPACE, 0);
          return waitFor([&] { return c.EventsHandled() > before; }, 500ms);
        }),
        "the controller captures the test keyboard");

  // Left Ctrl + Right Ctrl: control moves to the target when the second key comes up.
  kbd.key(KEY_LEFTCTRL, 1);
  kbd.key(KEY_RIGHTCTRL, 1);
  kbd.key(KEY_LEFTCTRL, 0);
  kbd.key(KEY_RIGHTCTRL, 0);
  CHECK(waitFor([&] { return c.Focus() == "peer"; }), "focus is %s", c.Focus().c_str());

  kbd.key(KEY_A, 1);
  kbd.key(KEY_A, 0);
  std::string got;
  CHECK(sawKeys(vfd, {{KEY_A, 1}, {KEY_A, 0}}, &got), "the virtual keyboard emitted %s", got.c_str());

  // The chord again hands control back.
  kbd.key(KEY_LEFTCTRL, 1);
  kbd.key(KEY_RIGHTCTRL, 1);
  kbd.key(KEY_LEFTCTRL, 0);
  kbd.key(KEY_RIGHTCTRL, 0);
  CHECK(waitFor([&] { return c.Focus().empty(); }), "focus is %s", c.Focus().c_str());

  cancel();
  run.join();
  target.join();
  close(vfd);
  std::printf("%d failure(s)\n", guest::failures);
  return guest::failures == 0 ? 0 : 1;
}
