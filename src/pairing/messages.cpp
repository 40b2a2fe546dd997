/*
 * Encodes and decodes the four pairing messages as JSON objects, and computes the confirmation MAC
 * that binds them. Encoders write binary fields as base64 and leave out optional fields at their
 * zero value. Decoders parse into a DOM and fill the caller's struct through Read* helpers. These
 * treat a missing or null key as absent, so fields not present keep whatever the struct already
 * held. BindingOf, ConfirmMAC and ProofEqual work together: a device's info and roster become a
 * binding string, ConfirmMAC computes an HMAC over it with the role and both CPace messages, and
 * ProofEqual checks the received proof against the expected one.
 */
#include "pairing/messages.h"

#include <openssl/crypto.h>

namespace fv::pairing {
namespace {

using json::Value;
using Parsed = nlohmann::json;

Value InfoValue(const DeviceInfo& d) {
  Value v = Value::object();
  v["id"] = d.id;
  v["name"] = d.name;
  v["platform"] = d.platform;
  v["fingerprint"] = d.fingerprint;
  return v;
}

Value InfoArray(const std::vector<DeviceInfo>& list) {
  Value a = Value::array();
  for (const auto& d : list) a.push_back(InfoValue(d));
  return a;
}

std::string B64(const Bytes& b) { return Base64Encode(b); }

Error TypeError(std::string_view key, std::string_view want) {
  return Error::New("pairing: field \"" + std::string(key) + "\" is not " + std::string(want));
}

// Field readers: a missing key or null leaves the target unchanged.
const Parsed* Field(const Parsed& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error ReadString(const Parsed& obj, const char* key, std::string& out) {
  const Parsed* f = Field(obj, key);
  if (!f) return Error();
  if (!f->is_string()) return TypeError(key, "a string");
  out = f->get_ref<const std::string&>();
  return Error();
}

Error ReadBytes(const Parsed& obj, const char* key, Bytes& out) {
  std::string s;
  if (auto err = ReadString(obj, key, s)) return err;
  // An empty string is treated like a missing field, so the empty base64 written for empty bytes
  // leaves the target unchanged.
  if (s.empty()) return Error();
  auto dec = Base64Decode(s);
  if (!dec) return Error::New("pairing: field \"" + std::string(key) + "\" is not valid base64");
  out = std::move(*dec);
  return Error();
}

Error ReadInt(const Parsed& obj, const char* key, int& out) {
  const Parsed* f = Field(obj, key);
  if (!f) return Error();
  // Both integer branches allow only -0x7fffffff to 0x7fffffff, so the most negative int is
  // refused. A floating value such as 3.0 falls through to the "an integer" error.
  if (f->is_number_unsigned()) {
    auto v = f->get<uint64_t>();
    if (v > 0x7fffffff) return TypeError(key, "a small integer");
    out = static_cast<int>(v);
    return Error();
  }
  if (f->is_number_integer()) {
    auto v = f->get<int64_t>();
    if (v < -0x7fffffff || v > 0x7fffffff) return TypeError(key, "a small integer");
    out = static_cast<int>(v);
    return Error();
  }
  return TypeError(key, "an integer");
}

Error ReadBool(const Parsed& obj, const char* key, bool& out) {
  const Parsed* f = Field(obj, key);
  if (!f) return Error();
  if (!f->is_boolean()) return TypeError(key, "a boolean");
  out = f->get<bool>();
  return Error();
}

Error ReadInfo(const Parsed& v, DeviceInfo& out) {
  // Fields are read in order and the first error stops the read, leaving earlier fields already
  // written into out.
  if (!v.is_object()) return Error::New("pairing: device is not an object");
  if (auto err = ReadString(v, "id", out.id)) return err;
  if (auto err = ReadString(v, "name", out.name)) return err;
  if (auto err = ReadString(v, "platform", out.platform)) return err;
  return ReadString(v, "fingerprint", out.fingerprint);
}

Error ReadDevice(const Parsed& obj, DeviceInfo& out) {
  const Parsed* f = Field(obj, "device");
  if (!f) return Error();
  return ReadInfo(*f, out);
}

Error ReadRoster(const Parsed& obj, std::vector<DeviceInfo>& out) {
  const Parsed* f = Field(obj, "roster");
  if (!f) return Error();
  if (!f->is_array()) return TypeError("roster", "an array");
  // The old roster is dropped only when an array is present. An element that fails leaves out
  // holding the elements read before it.
  out.clear();
  for (const auto& e : *f) {
    DeviceInfo d;
    if (auto err = ReadInfo(e, d)) return err;
    out.push_back(std::move(d));
  }
  return Error();
}

Error Parse(std::string_view body, Parsed& out) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  out = Parsed::parse(body, nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return Error::New("pairing: message is not valid JSON");
  if (!out.is_object()) return Error::New("pairing: message is not a JSON object");
  return Error();
}

void AppendChunk(Bytes& out, const uint8_t* p, size_t n) {
  // The length is 4 bytes big-endian; a 48-byte msgA, for example, is preceded by 00 00 00 30.
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), p, p + n);
}

}  // namespace

std::string EncodeMessage(const InitiatorHello& m) {
  Value v = Value::object();
  // A proto of 0 is left out. The decoder leaves a missing proto untouched, so it reads back as
  // whatever the target struct started with.
  if (m.proto != 0) v["proto"] = m.proto;
  // cpace_a is always written, even when empty, and then appears as an empty string.
  v["cpace_a"] = B64(m.cpace_a);
  v["device"] = InfoValue(m.device);
  if (!m.roster.empty()) v["roster"] = InfoArray(m.roster);
  return json::Encode(v);
}

std::string EncodeMessage(const ResponderReply& m) {
  Value v = Value::object();
  if (m.proto != 0) v["proto"] = m.proto;
  v["cpace_b"] = B64(m.cpace_b);
  v["device"] = InfoValue(m.device);
  v["confirm"] = B64(m.confirm);
  if (!m.roster.empty()) v["roster"] = InfoArray(m.roster);
  return json::Encode(v);
}

std::string EncodeMessage(const InitiatorConfirm& m) {
  Value v = Value::object();
  v["confirm"] = B64(m.confirm);
  return json::Encode(v);
}

std::string EncodeMessage(const ResponderAck& m) {
  Value v = Value::object();
  v["ok"] = m.ok;
  // An empty error string is left out; the decoder then keeps the target's existing error.
  if (!m.error.empty()) v["error"] = m.error;
  return json::Encode(v);
}

Error DecodeMessage(std::string_view body, InitiatorHello& m) {
  Parsed p;
  if (auto err = Parse(body, p)) return err;
  // Decoding stops at the first field that fails, with earlier fields already filled in.
  if (auto err = ReadInt(p, "proto", m.proto)) return err;
  if (auto err = ReadBytes(p, "cpace_a", m.cpace_a)) return err;
  if (auto err = ReadDevice(p, m.device)) return err;
  return ReadRoster(p, m.roster);
}

Error DecodeMessage(std::string_view body, ResponderReply& m) {
  Parsed p;
  if (auto err = Parse(body, p)) return err;
  if (auto err = ReadInt(p, "proto", m.proto)) return err;
  if (auto err = ReadBytes(p, "cpace_b", m.cpace_b)) return err;
  if (auto err = ReadDevice(p, m.device)) return err;
  if (auto err = ReadBytes(p, "confirm", m.confirm)) return err;
  return ReadRoster(p, m.roster);
}

Error DecodeMessage(std::string_view body, InitiatorConfirm& m) {
  Parsed p;
  if (auto err = Parse(body, p)) return err;
  return ReadBytes(p, "confirm", m.confirm);
}

Error DecodeMessage(std::string_view body, ResponderAck& m) {
  Parsed p;
  if (auto err = Parse(body, p)) return err;
  if (auto err = ReadBool(p, "ok", m.ok)) return err;
  return ReadString(p, "error", m.error);
}

// Unlike the message encoders, this always writes the roster, as an empty array when there are no
// members, so the binding has one fixed shape.
std::string BindingOf(const DeviceInfo& dev, const std::vector<DeviceInfo>& roster) {
  Value v = Value::object();
  v["device"] = InfoValue(dev);
  v["roster"] = InfoArray(roster);
  return json::Encode(v);
}

Key ConfirmMAC(const Key& key, uint8_t role, const Bytes& msg_a, const Bytes& msg_b,
               std::string_view bind) {
  Bytes data;
  // One role byte plus three 4-byte length prefixes.
  data.reserve(1 + 12 + msg_a.size() + msg_b.size() + bind.size());
  // The role byte makes the two sides' proofs differ for the same key and transcript. The length
  // prefixes stop bytes moved between msgA, msgB and the binding from producing the same input.
  data.push_back(role);
  AppendChunk(data, msg_a.data(), msg_a.size());
  AppendChunk(data, msg_b.data(), msg_b.size());
  AppendChunk(data, reinterpret_cast<const uint8_t*>(bind.data()), bind.size());
  return HmacSha256(key.data(), key.size(), data.data(), data.size());
}

bool ProofEqual(const Bytes& got, const Key& want) {
  // Lengths are compared first. CRYPTO_memcmp then checks every byte without stopping at the first
  // difference.
  if (got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace fv::pairing
