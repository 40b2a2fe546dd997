// Key tables between USB HID usages (the wire's key numbers) and Linux key codes, and the
// mapping of wire button numbers to Linux button codes.
#pragma once

#include <cstdint>
#include <optional>

namespace fv::input {

// Consumer-page usages travel with this flag added to the usage id.
inline constexpr uint16_t hidConsumerFlag = 0x1000;
inline constexpr uint16_t HIDConsumerVolUp = 0x10E9;
inline constexpr uint16_t HIDConsumerVolDown = 0x10EA;
inline constexpr uint16_t HIDConsumerMute = 0x10E2;
inline constexpr uint16_t HIDConsumerPlayPause = 0x10CD;
inline constexpr uint16_t HIDConsumerNext = 0x10B5;
inline constexpr uint16_t HIDConsumerPrev = 0x10B6;
inline constexpr uint16_t HIDConsumerBrightUp = 0x106F;
inline constexpr uint16_t HIDConsumerBrightDown = 0x1070;

// Linux codes of the five mouse buttons.
inline constexpr uint16_t kBtnLeft = 272;
inline constexpr uint16_t kBtnRight = 273;
inline constexpr uint16_t kBtnMiddle = 274;
inline constexpr uint16_t kBtnSide = 275;
inline constexpr uint16_t kBtnExtra = 276;

// HID usage -> Linux key code; nullopt for usages without a mapping.
std::optional<uint16_t> HIDToEvdev(uint16_t usage);
// Linux key code -> HID usage (the exact inverse of HIDToEvdev).
std::optional<uint16_t> EvdevToHID(uint16_t code);
// Wire button number (0..4) -> BTN_LEFT..BTN_EXTRA.
std::optional<uint16_t> ButtonToEvdev(uint8_t button);
// BTN_LEFT..BTN_EXTRA -> wire button number.
std::optional<uint8_t> EvdevToButton(uint16_t code);
// Number of entries in the HID table.
size_t HIDTableSize();

inline int16_t clampToI16(int64_t v) {
  if (v < -32768) return -32768;
  if (v > 32767) return 32767;
  return int16_t(v);
}

}  // namespace fv::input
