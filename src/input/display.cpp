#include "input/display.h"

#include <cstdio>

#include "base/util.h"

namespace fv::input {

std::pair<int, int> detectScreenSize(Sys& sys) {
  for (const auto& status : sys.Glob("/sys/class/drm/*/status")) {
    auto st = sys.ReadFile(status);
    if (!st.ok() || TrimSpace(*st) != "connected") continue;
    std::string modes = status;
    modes.replace(modes.find("/status"), 7, "/modes");
    auto m = sys.ReadFile(modes);
    if (!m.ok()) continue;
    std::string first = TrimSpace(*m);
    first = first.substr(0, first.find('\n'));
    int w = 0, h = 0;
    if (std::sscanf(first.c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) return {w, h};
  }
  return {1920, 1080};
}

Bounds DisplayBoundsUnion(Sys& sys) {
  auto [w, h] = detectScreenSize(sys);
  return {0, 0, double(w), double(h)};
}

Point MainDisplayCenter(Sys& sys) {
  auto [w, h] = detectScreenSize(sys);
  return {w * 0.5, h * 0.5};
}

std::vector<DisplayRect> DisplayList(Sys& sys) {
  auto [w, h] = detectScreenSize(sys);
  if (w <= 0 || h <= 0) return {};
  return {{0, 0, double(w), double(h)}};
}

Bounds DisplayBoundsUnion() { return DisplayBoundsUnion(RealSys()); }
Point MainDisplayCenter() { return MainDisplayCenter(RealSys()); }
std::vector<DisplayRect> DisplayList() { return DisplayList(RealSys()); }

}  // namespace fv::input
