/*
 * Builds clipboard items and the SHA-256 hashes that name them. Text and PNG payloads are hashed
 * together with their type, file lists by base name and size, and decoded PNG pixels separately,
 * so a re-encoded picture still matches. The New*Item constructors compute the hash before the
 * content is moved in, while FromPayload keeps whatever hash it is given.
 */
#include "clipboard/clipboard.h"

#include <openssl/evp.h>
#include <spng.h>

#include <algorithm>
#include <memory>

namespace fv::clipboard {

namespace {

constexpr std::string_view kHashPrefix = "sha256:";

// Incremental SHA-256 that renders as "sha256:<hex>".
class Hasher {
 public:
  Hasher() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(c_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void add(const void* p, size_t n) { EVP_DigestUpdate(c_, p, n); }
  void add(std::string_view s) { add(s.data(), s.size()); }
  // Writes v big-endian, so 8 always hashes as the bytes 00 00 00 08.
  void addU32(uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    add(b, 4);
  }
  std::string finish() {
    uint8_t d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c_, d, &n);
    return std::string(kHashPrefix) + HexLower(d, n);
  }

 private:
  EVP_MD_CTX* c_;
};

std::string_view asView(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

struct SpngFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

}  // namespace

// Example: "/home/u/a.txt//" loses its trailing slashes, then everything up to the last slash,
// giving "a.txt"; "///" shrinks to "/" and is returned as it is.
std::string FileRef::Name() const {
  if (Path.empty()) return ".";
  std::string_view p = Path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t i = p.rfind('/');
  if (i != std::string_view::npos) p.remove_prefix(i + 1);
  return std::string(p);
}

Bytes ClipItem::Payload() const {
  if (Type == kTypeImage) return Image;
  return Bytes(Text.begin(), Text.end());
}

ClipItem NewTextItem(std::string text) {
  ClipItem it;
  it.Type = kTypeText;
  it.Hash = hashPayload(kTypeText, text);
  it.Text = std::move(text);
  return it;
}

ClipItem NewImageItem(Bytes png) {
  ClipItem it;
  it.Type = kTypeImage;
  it.Hash = hashPayload(kTypeImage, png);
  it.Image = std::move(png);
  return it;
}

ClipItem NewFilesItem(std::vector<FileRef> files) {
  ClipItem it;
  it.Type = kTypeFiles;
  it.Hash = hashFiles(files);
  it.Files = std::move(files);
  return it;
}

ClipItem FromPayload(ContentType type, std::string_view body, std::string hash) {
  ClipItem it;
  if (type == kTypeImage)
    it.Image.assign(body.begin(), body.end());
  else
    it.Text.assign(body);
  it.Type = std::move(type);
  it.Hash = std::move(hash);
  return it;
}

ClipItem FromPayload(ContentType type, const Bytes& body, std::string hash) {
  return FromPayload(std::move(type), asView(body), std::move(hash));
}

std::string hashPayload(std::string_view type, std::string_view payload) {
  Hasher h;
  h.add(type);
  // The zero byte keeps type and payload apart: without it "text"+"x" and "tex"+"tx" would feed
  // the same bytes to the digest.
  h.add("\0", 1);
  h.add(payload);
  return h.finish();
}

std::string hashPayload(std::string_view type, const Bytes& payload) {
  return hashPayload(type, asView(payload));
}

// Example: /a/x.txt of size 5 becomes the key "x.txt", a zero byte, then "5", which is 7 bytes
// long; a file y.txt of the same size in /b gives a key of the same form, because directories are
// dropped.
std::string hashFiles(const std::vector<FileRef>& files) {
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) {
    std::string k = f.Name();
    k.push_back('\0');
    k += std::to_string(f.Size);
    keys.push_back(std::move(k));
  }
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::sort(keys.begin(), keys.end());
  // Sorting makes the hash independent of clipboard order, and the 4-byte length before each key
  // keeps the boundaries between keys unambiguous.
  Hasher h;
  h.add("files\0", 6);
  for (const auto& k : keys) {
    h.addU32(uint32_t(k.size()));
    h.add(k);
  }
  return h.finish();
}

std::optional<std::string> ImagePixelHash(std::string_view png) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) return std::nullopt;
  // Ancillary chunks are not needed for pixels; keep their memory bounded anyway.
  spng_set_chunk_limits(ctx.get(), 16u << 20, 64u << 20);
  // On a malformed buffer or header the function returns nullopt instead of failing.
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0) return std::nullopt;
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) return std::nullopt;
  const uint64_t w = ihdr.width, h = ihdr.height;
  // The header is checked before any pixel memory is allocated: 8000×5000 is 40,000,000 pixels and
  // is refused, while 6000×6000 is exactly 36,000,000 and passes.
  if (w == 0 || h == 0 || w * h > maxPixelHashPixels) return std::nullopt;

  size_t size = 0;
  // The decoder's RGBA8 size must equal width×height×4 (a 100×50 image needs 20,000 bytes); any
  // other size gives nullopt.
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0 || size != w * h * 4)
    return std::nullopt;
  // RGBA8 with tRNS applied gives straight (non-premultiplied) alpha for every colour type;
  // palette, grey and 16-bit images are expanded or scaled down by the decoder.
  std::unique_ptr<uint8_t[]> pix(new (std::nothrow) uint8_t[size]);
  if (!pix) return std::nullopt;
  if (spng_decode_image(ctx.get(), pix.get(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) != 0)
    return std::nullopt;

  Hasher hs;
  // Width and height are hashed after the prefix, so the same pixel bytes laid out as 2×8 and as
  // 4×4 hash differently.
  hs.add("imgpx\0", 6);
  hs.addU32(uint32_t(w));
  hs.addU32(uint32_t(h));
  hs.add(pix.get(), size);
  return hs.finish();
}

std::optional<std::string> ImagePixelHash(const Bytes& png) { return ImagePixelHash(asView(png)); }

}  // namespace fv::clipboard
