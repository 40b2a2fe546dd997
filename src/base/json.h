// JSON output with exact bytes: object fields in the order they were inserted
// (nlohmann::ordered_json), compact or indented by two blanks, "<" ">" "&" U+2028 U+2029 as
// \u escapes, each invalid UTF-8 byte as \ufffd, numbers in their shortest round-trip form
// without a trailing ".0". Parsing uses nlohmann directly.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fv::json {

using Value = nlohmann::ordered_json;

struct Options {
  int indent = 0;           // 0: compact; n: n blanks per level
  bool escape_html = true;  // "<", ">", "&" as \u003c \u003e \u0026
};

std::string Encode(const Value& v, Options opt = {});
std::string Encode(const nlohmann::json& v, Options opt = {});  // keys sorted (std::map order)
std::string EncodeIndent(const Value& v, int indent = 2);

// A JSON number that is a whole number fitting in 64 bits (1.0, 1e3 and 2^63 are not); nullopt
// for anything else.
std::optional<int64_t> AsInt64(const nlohmann::json& v);

// One string as a JSON string literal.
std::string EncodeString(std::string_view s, bool escape_html = true);
// A double in its shortest form: 1600, 1777.7777777777778, 1e+21, 1e-7.
std::string EncodeNumber(double d);

}  // namespace fv::json
