/*
 * Pins the exact output of the JSON encoder: escaping of strings, number formatting, and key order
 * in the compact and indented layouts.
 */
#include <gtest/gtest.h>

#include "base/json.h"

namespace fv::json {
namespace {

TEST(Json, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<a&b>", "\"\\u003ca\\u0026b\\u003e\""},
      {"\u2028\u2029", "\"\\u2028\\u2029\""},
      {"中文", "\"中文\""},
      {std::string("a\xff" "b"), "\"a\\ufffdb\""},
      {std::string("\xe4\xb8"), "\"\\ufffd\\ufffd\""},  // truncated sequence: one per byte
      {std::string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
  };
  // The input is streamed on failure so the failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(EncodeString(c.in), c.want) << c.in;
}

TEST(Json, Numbers) {
  EXPECT_EQ(EncodeNumber(1600.0), "1600");
  // 16000/9 is printed with 17 significant digits, while integral doubles lose their fraction and
  // 1e21 switches to exponent form.
  EXPECT_EQ(EncodeNumber(16000.0 / 9), "1777.7777777777778");
  EXPECT_EQ(EncodeNumber(0.1), "0.1");
  EXPECT_EQ(EncodeNumber(1e21), "1e+21");
  EXPECT_EQ(EncodeNumber(1e-7), "1e-7");
  EXPECT_EQ(EncodeNumber(-2.5), "-2.5");
  EXPECT_EQ(EncodeNumber(0), "0");
  // Integers stay integral, including 2^63 held as unsigned.
  Value v = {{"i", 48512}, {"neg", -1}, {"big", uint64_t(1) << 63}};
  EXPECT_EQ(Encode(v), "{\"i\":48512,\"neg\":-1,\"big\":9223372036854775808}");
}

TEST(Json, LayoutCompactAndIndented) {
  Value v;
  v["b"] = 1;
  v["a"] = Value::array({1, "x"});
  v["e"] = Value::object();
  v["z"] = Value::array();
  // fv::json::Value keeps insertion order (b before a), whereas the plain nlohmann::json object
  // below comes out with its keys sorted.
  EXPECT_EQ(Encode(v), "{\"b\":1,\"a\":[1,\"x\"],\"e\":{},\"z\":[]}");
  EXPECT_EQ(EncodeIndent(v),
            "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"e\": {},\n  \"z\": []\n}");
  nlohmann::json sorted = {{"ok", true}, {"need_restart", false}};
  EXPECT_EQ(Encode(sorted), "{\"need_restart\":false,\"ok\":true}");
}

}  // namespace
}  // namespace fv::json
