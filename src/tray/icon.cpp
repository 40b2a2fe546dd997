/*
 * Draws the tray icon procedurally and converts images between RGBA buffers, PNG and the ARGB
 * pixmap form. drawIcon supersamples every pixel through covered, which combines signed-distance
 * tests on two rounded rectangles with a point-in-polygon test for the arrow. The sample coverage
 * becomes white with a proportional alpha. iconColor encodes the drawing once into a cached PNG,
 * and pixmapFromPNG decodes any PNG to RGBA and reorders each pixel to A, R, G, B.
 */
#include "tray/icon.h"

#include <spng.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/format.h"

namespace fv::tray {
namespace {

// Coordinates are in icon pixels: the corners are (x0, y0) and (x1, y1), and r is the corner
// radius.
struct RoundRect {
  double x0, y0, x1, y1, r;

  // Distance of (x, y) outside the shape; negative inside.
  double dist(double x, double y) const {
    // Folds the point into one quadrant about the centre, measures it against the box shrunk by r,
    // then subtracts r. For solid, the centre is (46, 82) and hx = hy = 22. The point (46, 46)
    // gives qx = -22 and qy = 14, hence 14 + 0 - 14 = 0: on the edge.
    const double cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    const double hx = (x1 - x0) / 2 - r, hy = (y1 - y0) / 2 - r;
    const double qx = std::abs(x - cx) - hx, qy = std::abs(y - cy) - hy;
    const double ox = std::max(qx, 0.0), oy = std::max(qy, 0.0);
    return std::hypot(ox, oy) + std::min(std::max(qx, qy), 0.0) - r;
  }
};

// The lower-left tile and the upper-right outline.
constexpr RoundRect solid{10, 46, 82, 118, 14};
// Overlaps the tile in the square x 49–82, y 46–79; covered keeps that part clear.
constexpr RoundRect dashed{49, 13, 115, 79, 12};
constexpr double strokeHalf = 3.0;
constexpr double dashLen = 10.0, dashGap = 7.0;
constexpr double tileGap = 5.0;  // clear space kept between the tile and the outline

// The classic pointer, tip first, in units of the scale below.
constexpr double arrowPts[][2] = {{0, 0}, {0, 17}, {4, 13}, {7, 20}, {9.5, 19}, {6.5, 12}, {12, 12}};
// The tip sits at (31, 61). Scaled 2.4×, the arrow spans 28.8 × 48 pixels, ending at y 109, inside
// the tile.
constexpr double arrowScale = 2.4, arrowX = 31, arrowY = 61;

bool inArrow(double x, double y) {
  constexpr int n = sizeof(arrowPts) / sizeof(arrowPts[0]);
  bool in = false;
  // Even-odd ray casting: each edge crossed by a ray running right from the point flips in. The
  // (yi > y) != (yj > y) test skips horizontal edges, so yj - yi is never zero in the division.
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const double xi = arrowX + arrowPts[i][0] * arrowScale, yi = arrowY + arrowPts[i][1] * arrowScale;
    const double xj = arrowX + arrowPts[j][0] * arrowScale, yj = arrowY + arrowPts[j][1] * arrowScale;
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

// Whether (x, y) falls on a dash of the outline: straight runs are cut into dashes measured
// from the start of each side, the rounded corners stay whole.
bool onDash(double x, double y) {
  // Only points in the stroke band around the outline's edge can qualify.
  if (std::abs(dashed.dist(x, y)) > strokeHalf) return false;
  // inX marks the straight parts of the top and bottom sides, and inY those of the left and right.
  // A point in neither is in a corner and is always drawn.
  const bool inX = x > dashed.x0 + dashed.r && x < dashed.x1 - dashed.r;
  const bool inY = y > dashed.y0 + dashed.r && y < dashed.y1 - dashed.r;
  double along;
  if (inX)
    along = x - (dashed.x0 + dashed.r);
  else if (inY)
    along = y - (dashed.y0 + dashed.r);
  else
    return true;
  // One period is 17: along 0–10 is dash and 10–17 is gap. For example, along 25 gives 8 (a dash)
  // and along 12 gives 12 (a gap).
  return std::fmod(along, dashLen + dashGap) < dashLen;
}

bool covered(double x, double y) {
  // Inside the tile, everything but the arrow is drawn. The next test keeps a band of tileGap
  // around the tile empty, which breaks the outline where it would touch the tile.
  if (solid.dist(x, y) <= 0) return !inArrow(x, y);
  if (solid.dist(x, y) < tileGap) return false;
  return onDash(x, y);
}

}  // namespace

std::vector<uint8_t> drawIcon() {
  // 4 × 4 = 16 samples per pixel, taken at the centres of a regular subgrid.
  constexpr int ss = 4;  // samples per axis and pixel, for smooth edges
  // Starts all zero, fully transparent; pixels with no hits keep that.
  std::vector<uint8_t> rgba(size_t(iconSize) * iconSize * 4, 0);
  for (int py = 0; py < iconSize; ++py) {
    for (int px = 0; px < iconSize; ++px) {
      int hits = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx)
          if (covered(px + (sx + 0.5) / ss, py + (sy + 0.5) / ss)) ++hits;
      if (hits == 0) continue;
      uint8_t* p = &rgba[(size_t(py) * iconSize + px) * 4];
      p[0] = p[1] = p[2] = 255;
      // Rounded coverage: hits / 16 scaled to 255, with +8 to round. For example, 8 hits give
      // (2040 + 8) / 16 = 128.
      p[3] = uint8_t((hits * 255 + ss * ss / 2) / (ss * ss));
    }
  }
  return rgba;
}

Result<std::vector<uint8_t>> encodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
  // The buffer must hold exactly width × height RGBA pixels; for example, 128 × 128 needs 65536
  // bytes.
  if (width <= 0 || height <= 0 || rgba.size() != size_t(width) * height * 4)
    return Error::New("png: image size does not match its buffer");
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) return Error::New("png: out of memory");
  // Encodes into spng's internal buffer rather than a stream.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = uint32_t(width);
  ihdr.height = uint32_t(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_ihdr(ctx.get(), &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx.get(), rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (rc != 0) return Error::New(Sprintf("png: %s", spng_strerror(rc)));
  size_t len = 0;
  // spng hands the buffer over, hence the free after copying it into the vector.
  void* buf = spng_get_png_buffer(ctx.get(), &len, &rc);
  if (!buf) return Error::New(Sprintf("png: %s", spng_strerror(rc)));
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

const std::vector<uint8_t>& iconColor() {
  // Encoded once, even with concurrent first callers. An encoding failure yields an empty vector
  // for good, not an error.
  static const std::vector<uint8_t> png = [] {
    auto r = encodePNG(drawIcon(), iconSize, iconSize);
    return r ? std::move(*r) : std::vector<uint8_t>();
  }();
  return png;
}

Result<Pixmap> pixmapFromPNG(const std::vector<uint8_t>& png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return Error::New("png: out of memory");
  // Refuses images wider or taller than 1024 before decoding, which bounds the buffer allocated
  // below.
  spng_set_image_limits(ctx.get(), 1024, 1024);
  int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (rc == 0) rc = spng_get_ihdr(ctx.get(), &ihdr);
  size_t size = 0;
  if (rc == 0) rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size);
  std::vector<uint8_t> rgba;
  if (rc == 0) {
    rgba.resize(size);
    // SPNG_DECODE_TRNS applies a tRNS chunk, so colour-keyed transparency reaches the alpha byte.
    rc = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  }
  if (rc != 0) return Error::New(Sprintf("png: %s", spng_strerror(rc)));
  Pixmap pm;
  pm.width = int(ihdr.width);
  pm.height = int(ihdr.height);
  pm.argb.resize(rgba.size());
  // Each R, G, B, A pixel becomes A, R, G, B. The i + 3 bound stops at the last whole pixel.
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    pm.argb[i] = rgba[i + 3];
    pm.argb[i + 1] = rgba[i];
    pm.argb[i + 2] = rgba[i + 1];
    pm.argb[i + 3] = rgba[i + 2];
  }
  return pm;
}

}  // namespace fv::tray
