#include "input/keymap.h"

#include <array>
#include <unordered_map>
#include <utility>

namespace fv::input {

namespace {

struct Pair {
  uint16_t hid;
  uint16_t code;
};

// HID keyboard page (decimal) and consumer page (with hidConsumerFlag) -> Linux key code.
constexpr Pair hidToEvdev[] = {
    // A..Z
    {4, 30}, {5, 48}, {6, 46}, {7, 32}, {8, 18}, {9, 33}, {10, 34}, {11, 35}, {12, 23},
    {13, 36}, {14, 37}, {15, 38}, {16, 50}, {17, 49}, {18, 24}, {19, 25}, {20, 16}, {21, 19},
    {22, 31}, {23, 20}, {24, 22}, {25, 47}, {26, 17}, {27, 45}, {28, 21}, {29, 44},
    // 1..9, 0
    {30, 2}, {31, 3}, {32, 4}, {33, 5}, {34, 6}, {35, 7}, {36, 8}, {37, 9}, {38, 10}, {39, 11},
    // Enter, Escape, Backspace, Tab, Space
    {40, 28}, {41, 1}, {42, 14}, {43, 15}, {44, 57},
    // - = [ ] \ .
    {45, 12}, {46, 13}, {47, 26}, {48, 27}, {49, 43},
    // ; ' ` , . /
    {51, 39}, {52, 40}, {53, 41}, {54, 51}, {55, 52}, {56, 53},
    {57, 58},  // Caps Lock
    // F1..F12
    {58, 59}, {59, 60}, {60, 61}, {61, 62}, {62, 63}, {63, 64}, {64, 65}, {65, 66}, {66, 67},
    {67, 68}, {68, 87}, {69, 88},
    // Insert, Home, Page Up, Delete, End, Page Down
    {73, 110}, {74, 102}, {75, 104}, {76, 111}, {77, 107}, {78, 109},
    // Right, Left, Down, Up
    {79, 106}, {80, 105}, {81, 108}, {82, 103},
    {83, 69},  // Num Lock
    // keypad / * - + Enter
    {84, 98}, {85, 55}, {86, 74}, {87, 78}, {88, 96},
    // keypad 1..9, 0, .
    {89, 79}, {90, 80}, {91, 81}, {92, 75}, {93, 76}, {94, 77}, {95, 71}, {96, 72}, {97, 73},
    {98, 82}, {99, 83},
    {100, 86},  // the ISO key next to left Shift
    {103, 117},  // keypad =
    // F13..F20
    {104, 183}, {105, 184}, {106, 185}, {107, 186}, {108, 187}, {109, 188}, {110, 189},
    {111, 190},
    // left Ctrl, Shift, Alt, GUI; right Ctrl, Shift, Alt, GUI
    {224, 29}, {225, 42}, {226, 56}, {227, 125}, {228, 97}, {229, 54}, {230, 100}, {231, 126},
    // media keys
    {HIDConsumerVolUp, 115}, {HIDConsumerVolDown, 114}, {HIDConsumerMute, 113},
    {HIDConsumerPlayPause, 164}, {HIDConsumerNext, 163}, {HIDConsumerPrev, 165},
    {HIDConsumerBrightUp, 225}, {HIDConsumerBrightDown, 224},
};

struct Tables {
  std::unordered_map<uint16_t, uint16_t> toEvdev;
  std::unordered_map<uint16_t, uint16_t> evdevToHID;
  Tables() {
    for (const auto& p : hidToEvdev) {
      toEvdev.emplace(p.hid, p.code);
      evdevToHID.emplace(p.code, p.hid);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

std::optional<uint16_t> HIDToEvdev(uint16_t usage) {
  const auto& m = tables().toEvdev;
  auto it = m.find(usage);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<uint16_t> EvdevToHID(uint16_t code) {
  const auto& m = tables().evdevToHID;
  auto it = m.find(code);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

std::optional<uint16_t> ButtonToEvdev(uint8_t button) {
  if (button > 4) return std::nullopt;
  return uint16_t(kBtnLeft + button);
}

std::optional<uint8_t> EvdevToButton(uint16_t code) {
  if (code < kBtnLeft || code > kBtnExtra) return std::nullopt;
  return uint8_t(code - kBtnLeft);
}

size_t HIDTableSize() { return std::size(hidToEvdev); }

}  // namespace fv::input
