// JSON output with exact bytes: object fields in the order they were inserted
// (nlohmann::ordered_json), compact or indented by two blanks, "<" ">" "&" U+2028 U+2029 as
// \u escapes, each invalid UTF-8 byte as \ufffd, numbers in their shortest round-trip form
// without a trailing ".0". Parsing uses nlohmann directly.
#pragma once

#include <nlohmann/json.hpp>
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

// One string as a JSON string literal.
std::string EncodeString(std::string_view s, bool escape_html = true);
// A double in its shortest form: 1600, 1777.7777777777778, 1e+21, 1e-7.
std::string EncodeNumber(double d);

}  // namespace fv::json
