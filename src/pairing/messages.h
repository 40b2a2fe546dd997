// The four pairing messages, the canonical binding text that the proofs cover, and the proof
// itself. Everything here is pure data: no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/util.h"
#include "pairing/cpace.h"

namespace fv::pairing {

inline constexpr int kProtoVersion = 2;
inline constexpr uint8_t kRoleResponder = 'R';
inline constexpr uint8_t kRoleInitiator = 'I';

// A device as it travels in pairing messages.
struct DeviceInfo {
  std::string id;
  std::string name;
  std::string platform;
  std::string fingerprint;

  bool operator==(const DeviceInfo&) const = default;
};

struct InitiatorHello {
  int proto = 0;
  Bytes cpace_a;
  DeviceInfo device;
  std::vector<DeviceInfo> roster;
};

struct ResponderReply {
  int proto = 0;
  Bytes cpace_b;
  DeviceInfo device;
  Bytes confirm;
  std::vector<DeviceInfo> roster;
};

struct InitiatorConfirm {
  Bytes confirm;
};

struct ResponderAck {
  bool ok = false;
  std::string error;
};

// Message bodies in the canonical encoding (compact, fixed key order, byte strings as padded
// standard Base64; "proto" left out when 0, "roster" and "error" when empty).
std::string EncodeMessage(const InitiatorHello& m);
std::string EncodeMessage(const ResponderReply& m);
std::string EncodeMessage(const InitiatorConfirm& m);
std::string EncodeMessage(const ResponderAck& m);

// Decoding ignores unknown keys and treats missing keys (and null) as empty. A body that is
// not JSON, a field of the wrong type or a byte string that is not Base64 is an error.
Error DecodeMessage(std::string_view body, InitiatorHello& m);
Error DecodeMessage(std::string_view body, ResponderReply& m);
Error DecodeMessage(std::string_view body, InitiatorConfirm& m);
Error DecodeMessage(std::string_view body, ResponderAck& m);

// The text a side's proof covers: {"device":{...},"roster":[...]} with no white space; an empty
// roster is written as [].
std::string BindingOf(const DeviceInfo& dev, const std::vector<DeviceInfo>& roster);

// HMAC-SHA-256 under the session key over role || chunk(msgA) || chunk(msgB) || chunk(bind),
// where chunk(x) is x's length as 4 big-endian bytes followed by x.
Key ConfirmMAC(const Key& key, uint8_t role, const Bytes& msg_a, const Bytes& msg_b,
               std::string_view bind);

// Constant-time equality: lengths first, then every byte.
bool ProofEqual(const Bytes& got, const Key& want);

}  // namespace fv::pairing
