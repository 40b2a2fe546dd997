// PNG files made on the fly for the clipboard tests.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/util.h"

namespace fv::clipboard::testing {

// An image as 8-bit RGBA, rows top to bottom.
struct Picture {
  uint32_t w = 0, h = 0;
  std::vector<uint8_t> rgba;
};

// A small picture with a few distinct colours; alpha is 255 everywhere unless `translucent`,
// which gives some pixels partial alpha.
Picture SamplePicture(bool translucent);

// The picture as an 8-bit RGBA PNG.
Bytes EncodeRGBA8(const Picture& p);
// The picture as an 8-bit RGB PNG (alpha must be 255 everywhere).
Bytes EncodeRGB8(const Picture& p);
// The picture as a palette PNG, with a tRNS chunk when some alpha is below 255.
Bytes EncodePalette(const Picture& p);
// A 1-bit grey, all-black PNG: big dimensions in a small file.
Bytes EncodeGray1(uint32_t w, uint32_t h);
// A PNG signature and an IHDR chunk (8-bit RGBA) and nothing else.
Bytes HeaderOnly(uint32_t w, uint32_t h);

}  // namespace fv::clipboard::testing
