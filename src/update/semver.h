// Semantic-version parsing and precedence for release versions such as "0.9.0",
// "v1.4" or "1.0.0-beta.2+build.7".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fv::update {

struct Semver {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;
  std::string Prerelease;  // empty for a release
  std::string Raw;         // the text it was parsed from, untouched

  // -1, 0 or +1 by precedence; build metadata never takes part.
  int Compare(const Semver& other) const;
};

// Accepts surrounding white space, one leading "v" or "V", one to three dot-separated numeric
// core parts (missing ones are 0), an optional "-prerelease" and an optional "+build" suffix.
std::optional<Semver> ParseSemver(std::string_view text);

int Compare(const Semver& a, const Semver& b);

// Precedence of two pre-release texts (both non-empty): identifiers separated by ".",
// numeric ones compare as numbers and sort below alphanumeric ones, and a shorter list that
// is a prefix of the other sorts first.
int cmpPrerelease(std::string_view a, std::string_view b);

// The value of a non-empty all-digit identifier that fits in a signed 64-bit integer.
std::optional<int64_t> atoiOpt(std::string_view text);

int cmpInt(int64_t a, int64_t b);

}  // namespace fv::update
