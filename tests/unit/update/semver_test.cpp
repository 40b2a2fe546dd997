/*
 * Tests version parsing and ordering. ParseSemver trims surrounding whitespace, accepts one
 * optional "v" or "V", takes one to three numeric components with missing ones as zero, splits the
 * pre-release at the first "-" before any "+", and drops build metadata. Compare orders by the
 * numbers, then puts a pre-release below its release and compares pre-release identifiers with
 * cmpPrerelease. atoiOpt is the strict digit parser behind the numbers.
 */
#include "update/semver.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace fv::update {
namespace {

TEST(ParseSemver, Table) {
  struct Case {
    std::string text;
    bool ok;
    // The defaults let failing rows give only the text and the flag.
    int64_t major = 0, minor = 0, patch = 0;
    std::string pre = "";
  };
  // Components must fit in int64: INT64_MAX parses and one more is refused.
  const std::vector<Case> cases = {
      {"0.8.1", true, 0, 8, 1},
      {"v0.9.0", true, 0, 9, 0},
      {"V1.2.3", true, 1, 2, 3},
      {"  1.4\n", true, 1, 4, 0},
      {"2", true, 2, 0, 0},
      {"1.0.0-alpha.1", true, 1, 0, 0, "alpha.1"},
      {"1.0.0-rc-1", true, 1, 0, 0, "rc-1"},  // only the first "-" splits
      {"0.9.0-rc.1+build.7", true, 0, 9, 0, "rc.1"},
      {"1.2.3+build-5", true, 1, 2, 3},  // a "-" inside build metadata is not a pre-release
      {"9223372036854775807.0.0", true, 9223372036854775807, 0, 0},
      {"", false},
      {"   ", false},
      {"v", false},
      {"vv1.0.0", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.", false},
      {".1", false},
      {"-beta", false},
      {"1.x.0", false},
      {"-1.0.0", false},
      {"+1.0.0", false},
      {"1.0.0 beta", false},
      {"9223372036854775808.0.0", false},  // does not fit in 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    auto v = ParseSemver(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Prerelease, c.pre);
    EXPECT_EQ(v->Raw, c.text);  // untrimmed
  }
}

// Each pair is listed in ascending order; the test checks both directions and equality with
// itself, so a comparison that is not antisymmetric shows up.
TEST(Compare, Precedence) {
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"0.8.0", "0.8.1"},
      {"0.8.1", "0.9.0"},
      {"0.9.0", "1.0.0"},
      {"1.9.9", "1.10.0"},  // numeric, not text order
      {"0.8.1-beta.1", "0.8.1"},
      {"0.9.0-beta.2", "0.9.0-beta.10"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta", "1.0.0-beta.2"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-RC", "1.0.0-rc"},  // byte-wise: upper case first
      {"1.0.0-9", "1.0.0-10"},
      {"1.0.0-99999999999999999999", "1.0.0-alpha"},  // too big for a number: compared as text
      {"1.0.0-x.99999999999999999999", "1.0.0-x.a"},
  };
  // Both directions are checked, so Compare must return exactly -1 and 1, not just any negative or
  // positive value.
  for (const auto& [lo, hi] : ascending) {
    SCOPED_TRACE(lo + " < " + hi);
    auto a = ParseSemver(lo), b = ParseSemver(hi);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Compare(*a, *b), -1);
    EXPECT_EQ(Compare(*b, *a), 1);
    EXPECT_EQ(a->Compare(*a), 0);
    EXPECT_EQ(b->Compare(*b), 0);
  }

  // Missing components are zero, the prefix and build metadata are ignored, and "01" compares as
  // the number 1.
  const std::vector<std::pair<std::string, std::string>> equal = {
      {"1.4", "1.4.0"},
      {"v1.0.0", "1.0.0"},
      {"0.9.0-rc.1+build.7", "0.9.0-rc.1"},  // build metadata ignored
      {"1.0.0+a", "1.0.0+b"},
      {"1.0.0-01", "1.0.0-1"},
  };
  for (const auto& [x, y] : equal) {
    SCOPED_TRACE(x + " == " + y);
    auto a = ParseSemver(x), b = ParseSemver(y);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(Compare(*a, *b), 0);
    EXPECT_EQ(Compare(*b, *a), 0);
  }
}

TEST(Compare, PrereleaseIdentifiers) {
  // Identifiers are compared one by one: numeric ones by value and below any alphanumeric one,
  // alphanumeric ones byte by byte; when one list is a prefix of the other, the longer list ranks
  // higher.
  EXPECT_EQ(cmpPrerelease("alpha", "alpha"), 0);
  EXPECT_EQ(cmpPrerelease("1.2", "1.2"), 0);
  EXPECT_EQ(cmpPrerelease("2", "10"), -1);
  EXPECT_EQ(cmpPrerelease("10", "alpha"), -1);
  EXPECT_EQ(cmpPrerelease("beta", "alpha"), 1);
  EXPECT_EQ(cmpPrerelease("a.b.c", "a.b"), 1);
}

TEST(AtoiOpt, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Only plain digits are accepted, leading zeros included; a sign, whitespace, an empty string or
  // a value above INT64_MAX gives nullopt, matching the text fallback for oversized numeric
  // identifiers above.
  const std::vector<Case> cases = {
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=\"" + c.text + "\"");
    EXPECT_EQ(atoiOpt(c.text), c.want);
  }
}

}  // namespace
}  // namespace fv::update
