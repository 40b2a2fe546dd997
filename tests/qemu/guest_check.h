// Checks for the guest programs that run under QEMU: one printed line per check, a failure
// count for the exit status, and finding an event node by its device name.
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "input/sys.h"

namespace guest {

inline int failures = 0;

#define CHECK(cond, ...)                                          \
  do {                                                            \
    if (cond) {                                                   \
      std::printf("ok   %s\n", #cond);                            \
    } else {                                                      \
      guest::failures++;                                          \
      std::printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
      std::printf(__VA_ARGS__);                                   \
      std::printf("\n");                                          \
    }                                                             \
    std::fflush(stdout);                                          \
  } while (0)

inline std::string nameOf(int fd) {
  char name[256] = {};
  ioctl(fd, EVIOCGNAME(sizeof name), name);
  return name;
}

// The event node whose device has this name, waiting up to 5 s for it to appear; "" if none.
inline std::string findNode(const std::string& want) {
  using namespace std::chrono_literals;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : fv::input::RealSys().Glob("/dev/input/event*")) {
      int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK);
      if (fd < 0) continue;
      bool match = nameOf(fd) == want;
      close(fd);
      if (match) return p;
    }
    std::this_thread::sleep_for(50ms);
  }
  return "";
}

// A plain uinput device standing in for real hardware.
class TestDevice {
 public:
  TestDevice(const char* name, const std::vector<std::pair<unsigned long, int>>& bits) {
    fd_ = open("/dev/uinput", O_WRONLY);
    if (fd_ < 0) return;
    for (auto [req, v] : bits) ioctl(fd_, req, v);
    struct uinput_user_dev dev = {};
    std::snprintf(dev.name, sizeof dev.name, "%s", name);
    dev.id.bustype = BUS_USB;
    dev.id.vendor = 0x1234;
    dev.id.product = 0x5678;
    if (write(fd_, &dev, sizeof dev) != sizeof dev || ioctl(fd_, UI_DEV_CREATE) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~TestDevice() {
    if (fd_ >= 0) {
      ioctl(fd_, UI_DEV_DESTROY);
      close(fd_);
    }
  }
  TestDevice(const TestDevice&) = delete;
  TestDevice& operator=(const TestDevice&) = delete;
  bool ok() const { return fd_ >= 0; }
  void emit(uint16_t type, uint16_t code, int32_t value) {
    struct input_event ie = {};
    ie.type = type;
    ie.code = code;
    ie.value = value;
    if (write(fd_, &ie, sizeof ie) != sizeof ie) std::printf("test device write failed\n");
  }

 private:
  int fd_ = -1;
};

}  // namespace guest
