// Injection through two uinput devices: an absolute pointer with buttons and wheels, and a
// keyboard. Keys and buttons held down are tracked so that ReleaseAll can let go of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "input/backend.h"
#include "input/display.h"
#include "input/sys.h"

namespace fv::input {

inline constexpr int absMaxRange = 65535;
inline constexpr const char* kPointerName = "ferrovane-kvm-pointer";
inline constexpr const char* kKeyboardName = "ferrovane-kvm-keyboard";
inline constexpr size_t kUinputUserDevSize = 1116;

struct InjectTiming {
  // Time given to the desktop to pick up the new devices before the first event.
  std::chrono::milliseconds settle{300};
};

// The legacy uinput device description record for one of our two devices.
std::string uinputUserDev(const std::string& name, uint16_t product, int32_t maxX, int32_t maxY);

class linuxInject final : public InjectBackend {
 public:
  explicit linuxInject(Sys& sys = RealSys(), InjectTiming timing = {});
  ~linuxInject() override;

  Error Inject(const InputEvent& ev) override;
  Error ReleaseAll() override;
  Size ScreenSize() override { return {screenW, screenH, true}; }
  Error Start() override;
  Error Stop() override;

  // For tests: the held sets and the fine-scroll state.
  std::set<uint16_t> PressedKeys() const;
  std::set<uint8_t> PressedButtons() const;
  int32_t FineClickY() const { return fineClickY; }
  int32_t FineClickX() const { return fineClickX; }

 private:
  Error createPointer(int32_t maxX, int32_t maxY, int* fd);
  Error createKeyboard(int* fd);
  Error writeRecord(int fd, const std::string& rec);
  Error emit(int fd, uint16_t type, uint16_t code, int32_t value);
  Error syn(int fd);
  void injectFine(int16_t delta, double& rem, int32_t& click, uint16_t hiCode, uint16_t code,
                  int fd, bool* wrote);

  Sys& sys_;
  InjectTiming timing_;
  int ptr = -1;
  int kbd = -1;
  int screenW = 0;
  int screenH = 0;
  mutable std::mutex mu;
  std::set<uint16_t> pressedKeys;
  std::set<uint8_t> pressedBtns;
  double fineRemX = 0, fineRemY = 0;
  int32_t fineClickX = 0, fineClickY = 0;
};

}  // namespace fv::input
