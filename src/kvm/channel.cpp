/*
 * Turns Hello values to and from JSON and wraps each KVM message in one transport frame sent or
 * received over the channel's connection. Input and hello frames carry an encoded body, while
 * control frames carry only a type and an empty body.
 */
#include "kvm/channel.h"

#include "base/json.h"
#include "kvm/wire.h"

namespace fv::kvm {

std::string EncodeHello(const Hello& h) {
  json::Value v = json::Value::object();
  v["w"] = h.ScreenW;
  v["h"] = h.ScreenH;
  v["abs"] = h.Absolute;
  v["fine"] = h.Fine;
  return json::Encode(v);
}

// The parse runs without exceptions, so bad JSON shows up as a discarded value. Absent or null
// keys leave their field at its default, so an empty object decodes to an all-zero Hello.
Result<Hello> DecodeHello(std::string_view body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return Error::New("kvm hello: invalid JSON");
  if (!v.is_object()) return Error::New("kvm hello: not a JSON object");
  Hello h;
  auto integer = [&](const char* key, int64_t* out) -> Error {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Error();
    // Only JSON integers pass: a body with "w":2560.0 is a float and is rejected, not rounded.
    if (!it->is_number_integer()) return Error::New(std::string("kvm hello: bad \"") + key + "\"");
    *out = it->get<int64_t>();
    return Error();
  };
  auto boolean = [&](const char* key, bool* out) -> Error {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return Error();
    if (!it->is_boolean()) return Error::New(std::string("kvm hello: bad \"") + key + "\"");
    *out = it->get<bool>();
    return Error();
  };
  // Keys are checked in this order, and the first bad key's error is the one returned.
  if (Error e = integer("w", &h.ScreenW)) return e;
  if (Error e = integer("h", &h.ScreenH)) return e;
  if (Error e = boolean("abs", &h.Absolute)) return e;
  if (Error e = boolean("fine", &h.Fine)) return e;
  return h;
}

namespace {

Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace

Error Channel::SendInput(const input::InputEvent& ev) {
  transport::Message m;
  m.Header.Type = transport::MsgKVMInput;
  m.Body = toBytes(EncodeInput(ev));
  return conn_->Send(m);
}

Error Channel::SendHello(const Hello& h) {
  transport::Message m;
  m.Header.Type = transport::MsgKVMHello;
  m.Body = toBytes(EncodeHello(h));
  return conn_->Send(m);
}

Error Channel::SendControl(const transport::MsgType& t) {
  transport::Message m;
  m.Header.Type = t;
  return conn_->Send(m);
}

Result<transport::Message> Channel::Recv() { return conn_->Receive(); }

void Channel::Close() { conn_->Close(); }

}  // namespace fv::kvm
