// The compact byte form of an InputEvent, the body of a "kvm_input" frame:
//   0: type, 1..4: sequence number (big-endian), 5..: the payload of that type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "input/backend.h"

namespace fv::kvm {

using input::EventType;
using input::InputEvent;

std::string EncodeInput(const InputEvent& ev);
Result<InputEvent> DecodeInput(std::string_view b);
inline Result<InputEvent> DecodeInput(const std::vector<uint8_t>& b) {
  return DecodeInput(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// The error for a payload that is too short for its type.
Error errShort(std::string_view name);

}  // namespace fv::kvm
