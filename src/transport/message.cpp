/*
 * Converts frame headers to and from JSON. EncodeHeader always writes msg_type and adds each other
 * field only when it is non-empty or non-zero. DecodeHeader parses the text, replacing invalid
 * UTF-8 first when needed, then reads each known key with GetString or GetInt, which leave absent
 * or null keys at their defaults and turn a wrongly typed value into an error naming the key.
 */
#include "transport/message.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"

namespace fv::transport {

std::string EncodeHeader(const Header& h) {
  json::Value v = json::Value::object();
  v["msg_type"] = h.Type;
  auto str = [&](const char* key, const std::string& s) {
    if (!s.empty()) v[key] = s;
  };
  auto num = [&](const char* key, int64_t n) {
    if (n != 0) v[key] = n;
  };
  str("device_id", h.DeviceID);
  str("device_name", h.DeviceName);
  num("version", h.Version);
  str("content_type", h.ContentType);
  str("origin", h.Origin);
  num("timestamp", h.Timestamp);
  str("hash", h.Hash);
  num("body_len", h.BodyLen);
  str("transfer_id", h.TransferID);
  num("file_index", h.FileIndex);
  return json::Encode(v);
}

namespace {

// Replaces every byte that is not part of a valid UTF-8 sequence with U+FFFD, the way peers
// written in other languages read such headers.
std::string SanitizeUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Only a one-byte decode to U+FFFD marks a bad byte; a real U+FFFD decodes as three bytes and
    // is copied unchanged.
    if (r == 0xFFFD && n == 1)
      AppendRune(out, 0xFFFD);
    else
      out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

Error TypeError(const char* key, const nlohmann::json& v, const char* want) {
  return Error::New(Sprintf("json: cannot unmarshal %s into header field %s of type %s",
                            v.type_name(), key, want));
}

Error GetString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(key, *it, "string");
  out = it->get<std::string>();
  return {};
}

Error GetInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Values above INT64_MAX arrive as unsigned and are rejected here; floating-point numbers such
  // as 1.5 fail the integer check below.
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return TypeError(key, *it, "int64");
    out = int64_t(u);
    return {};
  }
  if (!it->is_number_integer()) return TypeError(key, *it, "int64");
  out = it->get<int64_t>();
  return {};
}

}  // namespace

Result<Header> DecodeHeader(std::string_view text) {
  nlohmann::json obj;
  try {
    // Valid text is parsed in place; only invalid text pays for a sanitized copy, since the parser
    // throws on invalid UTF-8 inside strings.
    if (ValidUTF8(text)) {
      obj = nlohmann::json::parse(text.begin(), text.end());
    } else {
      std::string clean = SanitizeUTF8(text);
      obj = nlohmann::json::parse(clean);
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
  Header h;
  // A literal null header decodes to an all-empty Header.
  if (obj.is_null()) return h;
  if (!obj.is_object()) return Error::New(Sprintf("json: cannot unmarshal %s into header", obj.type_name()));
  Error err;
  // The first wrongly typed field stops decoding; later fields are not read.
  if ((err = GetString(obj, "msg_type", h.Type))) return err;
  if ((err = GetString(obj, "device_id", h.DeviceID))) return err;
  if ((err = GetString(obj, "device_name", h.DeviceName))) return err;
  if ((err = GetInt(obj, "version", h.Version))) return err;
  if ((err = GetString(obj, "content_type", h.ContentType))) return err;
  if ((err = GetString(obj, "origin", h.Origin))) return err;
  if ((err = GetInt(obj, "timestamp", h.Timestamp))) return err;
  if ((err = GetString(obj, "hash", h.Hash))) return err;
  if ((err = GetInt(obj, "body_len", h.BodyLen))) return err;
  if ((err = GetString(obj, "transfer_id", h.TransferID))) return err;
  if ((err = GetInt(obj, "file_index", h.FileIndex))) return err;
  return h;
}

}  // namespace fv::transport
