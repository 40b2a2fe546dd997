// Capture of the local keyboard and mouse from the kernel's evdev devices. Every keyboard-like
// and mouse-like /dev/input/event* node gets its own read task; motion and wheel are coalesced
// per kernel report; SetConsuming grabs the devices so the local desktop stops seeing them.
// The capture runs below the display server, so it knows nothing about the cursor.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/backend.h"
#include "input/sys.h"

namespace fv::input {

// The command that installs the udev rule giving the desktop user read access to input devices.
inline constexpr const char* kUdevInstallCommand =
    "sudo install -m644 /usr/share/ferrovane/70-ferrovane-input-capture.rules /etc/udev/rules.d/ "
    "&& sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=input";

inline constexpr size_t eviocgnameLen = 256;
inline constexpr size_t keyBitmapLen = 96;
inline constexpr size_t relBitmapLen = 8;

// One opened input device and the motion gathered since its last report.
struct evdevDevice {
  int f = -1;
  std::string path;
  std::string name;
  bool hasHiRes = false;
  int32_t pendDX = 0, pendDY = 0;
  int32_t pendWheel = 0, pendHW = 0;
  double pendFineX = 0, pendFineY = 0;
};

class linuxCapture final : public CaptureBackend {
 public:
  explicit linuxCapture(Sys& sys = RealSys());
  ~linuxCapture() override;

  void AttachCursor() override {}
  Point CursorPos() override { return {}; }
  void DetachCursor() override {}
  bool HealthOK() override { return true; }
  void RepinCursor(double, double) override {}
  void SetConsuming(bool on) override;
  Error Start(EventQueue events) override;
  Error Stop() override;
  bool TracksCursor() override { return false; }
  void WarpCursor(double, double) override {}

  // Turns one raw kernel event of device d into InputEvents (runs on d's read task).
  void handle(evdevDevice& d, uint16_t type, uint16_t code, int32_t value);

  // Names of the devices being read, in the order they were opened.
  std::vector<std::string> DeviceNames();

 private:
  // Opens and classifies one node; nullptr when it is skipped. *permErr receives an open
  // failure caused by missing permissions.
  std::unique_ptr<evdevDevice> openEvdev(const std::string& path, Error* permErr);
  void readLoop(evdevDevice* d, int wake);
  void emit(InputEvent ev);

  Sys& sys_;
  std::optional<EventQueue> events;
  std::atomic<bool> consuming{false};
  std::atomic<uint32_t> seq{0};
  std::mutex mu;
  std::vector<std::unique_ptr<evdevDevice>> devs;
  std::vector<std::thread> wg;  // one read task per device
  int wakeFd_ = -1;             // readable once Stop wants the read tasks to end
};

}  // namespace fv::input
