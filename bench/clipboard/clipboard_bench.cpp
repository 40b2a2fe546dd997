// How much the clipboard's hashing costs over the work it cannot avoid:
//   - the content hash of a large text against one bare SHA-256 pass over the same bytes;
//   - the pixel hash of a large PNG against decoding that PNG to RGBA alone.
// Each line prints both throughputs and their ratio (1.00 = no overhead).
//
//   clipboard_bench [text MiB, default 256] [image width, default 6000] [image height, default
//   6000]

#include <spng.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/util.h"
#include "clipboard/clipboard.h"

namespace cb = fv::clipboard;
using Clock = std::chrono::steady_clock;

namespace {

// Best times of f and of its baseline g, run alternately so that a busy machine slows both alike.
template <class F, class G>
std::pair<double, double> timePair(F&& f, G&& g, int rounds = 5) {
  double bf = 1e30, bg = 1e30;
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    f();
    auto t1 = Clock::now();
    g();
    auto t2 = Clock::now();
    bf = std::min(bf, std::chrono::duration<double>(t1 - t0).count());
    bg = std::min(bg, std::chrono::duration<double>(t2 - t1).count());
  }
  return {bf, bg};
}

// A photo-like RGBA image (smooth gradients with noise), encoded as PNG.
fv::Bytes makePng(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  uint32_t seed = 12345;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      seed = seed * 1103515245 + 12345;
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 255 / w + (seed >> 28));
      p[1] = uint8_t(y * 255 / h);
      p[2] = uint8_t((x + y) & 0xff);
      p[3] = 255;
    }
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t n = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx, &n, &err);
  spng_ctx_free(ctx);
  fv::Bytes out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + n);
  free(buf);
  return out;
}

bool decodeOnly(const fv::Bytes& png) {
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_buffer(ctx, png.data(), png.size());
  size_t size = 0;
  bool ok = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size) == 0;
  std::vector<uint8_t> out(ok ? size : 0);
  ok = ok && spng_decode_image(ctx, out.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0;
  spng_ctx_free(ctx);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 256;
  const uint32_t w = argc > 2 ? uint32_t(std::atol(argv[2])) : 6000;
  const uint32_t h = argc > 3 ? uint32_t(std::atol(argv[3])) : 6000;

  std::string text(mib << 20, '\0');
  for (size_t i = 0; i < text.size(); i++) text[i] = char('a' + i % 23);
  std::string hash;
  const auto [tHash, tBase] =
      timePair([&] { hash = cb::hashPayload("text", text); }, [&] { (void)fv::Sha256(text); });
  std::printf("content hash  %6zu MiB: %8.1f MiB/s   bare sha256 %8.1f MiB/s   ratio %.2f\n", mib,
              double(mib) / tHash, double(mib) / tBase, tBase / tHash);

  const fv::Bytes png = makePng(w, h);
  const double mpx = double(w) * h / 1e6;
  bool ok = true;
  const auto [tPix, tDec] = timePair([&] { ok = ok && cb::ImagePixelHash(png).has_value(); },
                                     [&] { ok = ok && decodeOnly(png); });
  std::printf("pixel hash  %5ux%-5u: %8.1f Mpx/s    bare decode %8.1f Mpx/s   ratio %.2f%s\n", w, h,
              mpx / tPix, mpx / tDec, tDec / tPix, ok ? "" : "   (FAILED)");
  return ok ? 0 : 1;
}
