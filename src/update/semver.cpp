/*
 * Parses release version text into three numbers plus a pre-release string, and orders two such
 * values. ParseSemver trims white space, drops one leading "v" or "V" and everything from the
 * first "+", splits the pre-release off at the first "-", and reads one to three dot-separated
 * core parts with atoiOpt, leaving absent parts at 0. Compare orders by Major, Minor and Patch,
 * then ranks a release above any pre-release of the same core, and falls back to cmpPrerelease
 * only when both sides have one.
 */
#include "update/semver.h"

#include <limits>

#include "base/util.h"

namespace fv::update {

std::optional<int64_t> atoiOpt(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Rejects before multiplying, so v never overflows: with v = 922337203685477580, digit 7 still
    // fits (giving INT64_MAX) but digit 8 is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int cmpInt(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

std::optional<Semver> ParseSemver(std::string_view text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return std::nullopt;
  std::string_view v = s;
  if (v.front() == 'v' || v.front() == 'V') v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);

  Semver out;
  std::string_view core = v;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    core = v.substr(0, dash);
    out.Prerelease = std::string(v.substr(dash + 1));
  }

  int64_t* fields[3] = {&out.Major, &out.Minor, &out.Patch};
  size_t n = 0;
  size_t start = 0;
  while (true) {
    size_t dot = core.find('.', start);
    // With no dot left, the npos count takes the rest of core; an empty part, as in "1..2" or a
    // trailing ".", fails in atoiOpt.
    std::string_view part = core.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (n == 3) return std::nullopt;
    auto num = atoiOpt(part);
    if (!num) return std::nullopt;
    *fields[n++] = *num;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Raw keeps the untrimmed input, including any "v" and "+build" that were stripped for parsing.
  out.Raw = std::string(text);
  return out;
}

int cmpPrerelease(std::string_view a, std::string_view b) {
  auto pa = Split(a, ".");
  auto pb = Split(b, ".");
  size_t n = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < n; i++) {
    auto na = atoiOpt(pa[i]);
    auto nb = atoiOpt(pb[i]);
    int c = 0;
    if (na && nb) {
      c = cmpInt(*na, *nb);
    } else if (na) {
      c = -1;
    } else if (nb) {
      c = 1;
    } else {
      // An all-digit identifier too large for int64 fails atoiOpt and is therefore compared here
      // as text.
      c = pa[i].compare(pb[i]);
      c = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // All shared identifiers equal: the shorter list sorts first, so "alpha" < "alpha.1".
  return cmpInt(int64_t(pa.size()), int64_t(pb.size()));
}

int Compare(const Semver& a, const Semver& b) {
  if (int c = cmpInt(a.Major, b.Major)) return c;
  if (int c = cmpInt(a.Minor, b.Minor)) return c;
  if (int c = cmpInt(a.Patch, b.Patch)) return c;
  bool ha = !a.Prerelease.empty(), hb = !b.Prerelease.empty();
  if (!ha && !hb) return 0;
  // Same core, only a has a pre-release: "1.0.0-rc.1" sorts below "1.0.0".
  if (ha && !hb) return -1;
  if (!ha && hb) return 1;
  return cmpPrerelease(a.Prerelease, b.Prerelease);
}

int Semver::Compare(const Semver& other) const { return update::Compare(*this, other); }

}  // namespace fv::update
