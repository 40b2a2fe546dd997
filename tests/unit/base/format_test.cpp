/*
 * Compares Sprintf and Errorf from base/format against exact strings. The cases cover verbs and
 * flags, widths, float rounding, argument-count mismatches and durations printed by %v. They also
 * cover error wrapping, where %w keeps the wrapped error reachable through is() and is_timeout(),
 * while %v only copies its text.
 */
#include <gtest/gtest.h>

#include "base/format.h"

using namespace std::chrono_literals;

namespace fv {
namespace {

TEST(Format, Verbs) {
  // Cases to note: %.0f rounds halves to even (2.5 gives 2, 3.5 gives 4); widths count characters,
  // not bytes; a string longer than the width is never cut; a missing or extra argument is
  // reported inline.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s=%d", "a", 42), "a=42"},
      {Sprintf("%v %v %v", "x", 7, true), "x 7 true"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("%q", "中文 ok"), "\"中文 ok\""},
      {Sprintf("%q", std::string("a\x01\xff")), "\"a\\x01\\xff\""},
      {Sprintf("%q", "\u2028"), "\"\\u2028\""},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%#x", uint32_t(0x1a00003)), "0x1a00003"},
      {Sprintf("%x", "AB"), "4142"},
      {Sprintf("[%-6s]", "ab"), "[ab    ]"},
      {Sprintf("[%6s]", "ab"), "[    ab]"},
      {Sprintf("[%-6s]", "中文"), "[中文    ]"},  // widths count characters
      {Sprintf("[%-3s]", "toolong"), "[toolong]"},
      {Sprintf("%.0f %.2f %.0f %.0f", 2.5, 0.125, 3.5, 1023.4), "2 0.12 4 1023"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1600.0), "1600"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("%c", char32_t(0x4e2d)), "中"},
  };
  // Each Case keeps the formatted result, so a failure prints got and want next to each other.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, Durations) {
  EXPECT_EQ(Sprintf("%v", 4s), "4s");
  EXPECT_EQ(Sprintf("%v", 60s), "1m0s");
  EXPECT_EQ(Sprintf("%v", 300ms), "300ms");
  // A duration is printed in its largest unit, with the rest as a fraction: 1500ms is 1.5s, and
  // 3723500ms splits into 1h2m3.5s.
  EXPECT_EQ(Sprintf("%v", 1500ms), "1.5s");
  EXPECT_EQ(Sprintf("%v", 2h), "2h0m0s");
  // Zero prints as 0s whatever unit it was given in.
  EXPECT_EQ(Sprintf("%v", 0ms), "0s");
  EXPECT_EQ(Sprintf("%v", 1500ns), "1.5µs");
  EXPECT_EQ(Sprintf("%v", 3723500ms), "1h2m3.5s");
  EXPECT_EQ(Sprintf("%v", -90s), "-1m30s");
}

TEST(Format, ErrorsWrapAndPrint) {
  Error base = Error::New("boom");
  Error wrapped = Errorf("open config: %w", base);
  EXPECT_EQ(wrapped.message(), "open config: boom");
  EXPECT_TRUE(wrapped.is(base));
  // With %v the error is only flattened to text, so is(base) no longer holds.
  EXPECT_FALSE(Errorf("open config: %v", base).is(base));
  EXPECT_EQ(Sprintf("failed: %v", wrapped), "failed: open config: boom");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // is_timeout survives a %w wrap because the timeout error stays in the chain.
  Error t = Errorf("read: %w", Error::Timeout("i/o timeout"));
  EXPECT_TRUE(t.is_timeout());
  EXPECT_FALSE(wrapped.is_timeout());
}

}  // namespace
}  // namespace fv
