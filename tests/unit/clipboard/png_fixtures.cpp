/*
 * Builds PNG files in memory for the clipboard tests. A Picture, plain 8-bit RGBA, is encoded by
 * libspng as RGBA, RGB or a palette image through the one encode helper. EncodeGray1 gives large
 * dimensions in few bytes. HeaderOnly writes the signature and an IHDR chunk by hand, with its own
 * CRC-32, and no image data. Encoder failures throw, so a broken fixture fails the test at once.
 */
#include "png_fixtures.h"

#include <spng.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace fv::clipboard::testing {

namespace {

// Encodes into an in-memory buffer; plte and trns are optional and are set only when the caller
// passes them, as the palette encoder does. On failure the context is freed before the throw.
Bytes encode(spng_ihdr ihdr, const void* data, size_t len, const spng_plte* plte,
             const spng_trns* trns) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_ihdr(ctx, &ihdr);
  if (plte != nullptr) spng_set_plte(ctx, const_cast<spng_plte*>(plte));
  if (trns != nullptr) spng_set_trns(ctx, const_cast<spng_trns*>(trns));
  int err = spng_encode_image(ctx, data, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  if (err != 0) {
    spng_ctx_free(ctx);
    throw std::runtime_error(std::string("spng encode: ") + spng_strerror(err));
  }
  size_t n = 0;
  // The buffer from spng_get_png_buffer belongs to the caller, so it is copied into Bytes and
  // released with free once the context is gone.
  void* buf = spng_get_png_buffer(ctx, &n, &err);
  spng_ctx_free(ctx);
  if (buf == nullptr) throw std::runtime_error("spng: no buffer");
  Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  free(buf);
  return out;
}

// Value-initialisation leaves compression, filter and interlace at zero.
spng_ihdr header(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour) {
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = depth;
  ihdr.color_type = colour;
  return ihdr;
}

// Bitwise CRC-32 as PNG chunks use it, with the reflected polynomial and inverted start and end;
// 0u - (c & 1) is all ones only when the low bit is set, so the polynomial is XORed in only then.
uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xffffffffu;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

// Big-endian, the byte order of PNG lengths and header fields.
void putU32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

}  // namespace

Picture SamplePicture(bool translucent) {
  Picture p;
  p.w = 7;
  p.h = 5;
  const uint8_t colours[4][4] = {
      {255, 0, 0, 255}, {0, 128, 255, 255}, {20, 200, 40, 255}, {250, 250, 250, 255}};
  for (uint32_t y = 0; y < p.h; y++) {
    for (uint32_t x = 0; x < p.w; x++) {
      // Colours cycle by (x*3 + y) % 4, so neighbours differ in both directions; for example x=1,
      // y=0 takes colour 3.
      const uint8_t* c = colours[(x * 3 + y) % 4];
      p.rgba.insert(p.rgba.end(), c, c + 4);
      // With translucent, pixels where (x+y) % 3 == 0 get alpha 60 + 10x, so (0,0) gets 60 and
      // (3,0) gets 90; all others keep 255.
      if (translucent && (x + y) % 3 == 0) p.rgba.back() = uint8_t(60 + 10 * x);
    }
  }
  return p;
}

Bytes EncodeRGBA8(const Picture& p) {
  return encode(header(p.w, p.h, 8, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA), p.rgba.data(), p.rgba.size(),
                nullptr, nullptr);
}

Bytes EncodeRGB8(const Picture& p) {
  std::vector<uint8_t> rgb;
  // Drops every fourth byte, so any alpha below 255 would be lost.
  for (size_t i = 0; i < p.rgba.size(); i += 4) rgb.insert(rgb.end(), &p.rgba[i], &p.rgba[i] + 3);
  return encode(header(p.w, p.h, 8, SPNG_COLOR_TYPE_TRUECOLOR), rgb.data(), rgb.size(), nullptr,
                nullptr);
}

Bytes EncodePalette(const Picture& p) {
  std::map<uint32_t, uint8_t> index;
  spng_plte plte{};
  spng_trns trns{};
  bool alpha = false;
  std::vector<uint8_t> idx;
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    // The whole RGBA pixel is the key, so one colour with two alpha values gets two palette
    // entries.
    const uint32_t key = uint32_t(p.rgba[i]) << 24 | uint32_t(p.rgba[i + 1]) << 16 |
                         uint32_t(p.rgba[i + 2]) << 8 | p.rgba[i + 3];
    // emplace adds a key only when it is new, giving it the next free index; a repeated pixel
    // returns the entry already there.
    auto [it, added] = index.emplace(key, uint8_t(plte.n_entries));
    if (added) {
      plte.entries[plte.n_entries] = {p.rgba[i], p.rgba[i + 1], p.rgba[i + 2], 255};
      // Palette entries carry no alpha, so it goes into tRNS at the same index; tRNS is attached
      // only when some alpha is below 255.
      trns.type3_alpha[plte.n_entries] = p.rgba[i + 3];
      alpha = alpha || p.rgba[i + 3] != 255;
      plte.n_entries++;
    }
    idx.push_back(it->second);
  }
  trns.n_type3_entries = plte.n_entries;
  return encode(header(p.w, p.h, 8, SPNG_COLOR_TYPE_INDEXED), idx.data(), idx.size(), &plte,
                alpha ? &trns : nullptr);
}

Bytes EncodeGray1(uint32_t w, uint32_t h) {
  // 1-bit rows round up to whole bytes, so a 6000-pixel row is 750 bytes; all-zero rows are black
  // and compress to a small file.
  std::vector<uint8_t> rows(size_t((w + 7) / 8) * h, 0);
  return encode(header(w, h, 1, SPNG_COLOR_TYPE_GRAYSCALE), rows.data(), rows.size(), nullptr,
                nullptr);
}

Bytes HeaderOnly(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The IHDR data length is always 13: width, height and five one-byte fields.
  putU32(b, 13);
  const size_t typeAt = b.size();
  b.insert(b.end(), {'I', 'H', 'D', 'R'});
  putU32(b, w);
  putU32(b, h);
  // Bit depth 8 and colour type 6 (RGBA), then compression, filter and interlace all zero.
  b.insert(b.end(), {8, 6, 0, 0, 0});
  // The CRC covers the chunk type and data but not the length, hence it starts at typeAt.
  putU32(b, crc32(&b[typeAt], b.size() - typeAt));
  return b;
}

}  // namespace fv::clipboard::testing
