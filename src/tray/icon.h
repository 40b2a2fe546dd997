// The tray icon: drawn once into an RGBA buffer and kept as a PNG, and the conversion of a PNG
// into the ARGB32 pixmap a StatusNotifierItem carries.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace fv::tray {

inline constexpr int iconSize = 128;

// The icon as 8-bit RGBA rows, iconSize × iconSize: white line art on transparency – a solid
// rounded square at the lower left with a pointer arrow cut out of it, and a dashed rounded
// square at the upper right.
std::vector<uint8_t> drawIcon();

// The icon as a PNG (8-bit RGBA), encoded on first use.
const std::vector<uint8_t>& iconColor();

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> argb;  // A, R, G, B per pixel, rows top to bottom
};

// Decodes a PNG into a pixmap. Images larger than 1024 × 1024 are refused.
Result<Pixmap> pixmapFromPNG(const std::vector<uint8_t>& png);

// Encodes RGBA rows as a PNG.
Result<std::vector<uint8_t>> encodePNG(const std::vector<uint8_t>& rgba, int width, int height);

}  // namespace fv::tray
