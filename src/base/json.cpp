/*
 * Serializes nlohmann JSON values by hand so the output bytes are fixed. Write recurses over a
 * value, AppendString escapes both strings and keys, and EncodeNumber prints doubles. One template
 * serves ordered_json, which keeps insertion order, and plain json. Indentation appears only when
 * Options.indent is nonzero, through Newline before each element and before the closing bracket.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/util.h"

namespace fv::json {

namespace {

void AppendString(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += char(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void Newline(std::string& out, int indent, int depth) {
  out += '\n';
  // Writes indent × depth blanks; e.g. indent 2 at depth 3 gives six.
  out.append(size_t(indent * depth), ' ');
}

template <class J>
void Write(std::string& out, const J& v, const Options& opt, int depth) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case T::number_float:
      out += EncodeNumber(v.template get<double>());
      return;
    case T::string:
      AppendString(out, v.template get_ref<const std::string&>(), opt.escape_html);
      return;
    // Binary values have no JSON form here and are written as null.
    case T::binary:
      out += "null";
      return;
    case T::array: {
      // Empty containers return early, so they print [] or {} with no newline even when indented.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (opt.indent) Newline(out, opt.indent, depth + 1);
        Write(out, e, opt, depth + 1);
      }
      if (opt.indent) Newline(out, opt.indent, depth);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (opt.indent) Newline(out, opt.indent, depth + 1);
        AppendString(out, it.key(), opt.escape_html);
        out += opt.indent ? ": " : ":";
        Write(out, it.value(), opt, depth + 1);
      }
      if (opt.indent) Newline(out, opt.indent, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string EncodeNumber(double d) {
  if (!std::isfinite(d)) return "null";
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // Zero and magnitudes from 1e-6 up to below 1e21 use fixed notation, the rest scientific; with
  // no precision to_chars gives the shortest round-trip digits, so 1600.0 prints as 1600.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as other JSON writers print it.
    size_t n = s.size();
    // Only one leading zero of a two-digit negative exponent is removed; e+21 and e-100 keep their
    // form.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  if (s == "-0") s = "-0";
  return s;
}

std::optional<int64_t> AsInt64(const nlohmann::json& v) {
  // The unsigned case is checked separately because nlohmann reports is_number_integer as true for
  // unsigned values as well.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX))
    return int64_t(v.get<uint64_t>());
  return std::nullopt;
}

std::string EncodeString(std::string_view s, bool escape_html) {
  std::string out;
  AppendString(out, s, escape_html);
  return out;
}

std::string Encode(const Value& v, Options opt) {
  std::string out;
  Write(out, v, opt, 0);
  return out;
}

// Shares the Write template, so the only difference is the key order the container itself keeps.
std::string Encode(const nlohmann::json& v, Options opt) {
  std::string out;
  Write(out, v, opt, 0);
  return out;
}

std::string EncodeIndent(const Value& v, int indent) {
  // escape_html keeps its default of true.
  Options o;
  o.indent = indent;
  return Encode(v, o);
}

}  // namespace fv::json
