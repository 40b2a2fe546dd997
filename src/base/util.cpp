/*
 * Collects stateless helpers: ASCII-only trimming, lowercasing and splitting; a UTF-8 decoder that
 * the validity, rune-count and display-width functions all build on; hex and strict padded base64
 * codecs; SHA-256 and random bytes through OpenSSL; and wall-clock time. DecodeRune is the shared
 * core. Every loop that calls it advances by the length it returns, and that length is always at
 * least 1, so these loops always make progress even on invalid input.
 */
#include "base/util.h"

#include <chrono>
#include <cstdlib>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace fv {

static bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (auto& c : r)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return r;
}

// An empty separator yields the whole input as one element. Otherwise n separators give n+1
// pieces, e.g. Split("a,,b", ",") is {"a", "", "b"} and Split("", ",") is {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t i = s.find(sep, pos);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, i - pos));
    pos = i + sep.size();
  }
}

// substr clamps to the length of s, so a prefix longer than s compares unequal instead of
// throwing.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  char32_t r, min;
  // The lead byte chooses the sequence length and the smallest code point allowed for that length;
  // stray continuation bytes (0x80-0xBF) and 0xF8-0xFF fall through to the invalid result.
  if ((c & 0xE0) == 0xC0) { n = 2; r = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; r = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return {0xFFFD, 1};
  if (i + n > s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above U+10FFFF and
  // UTF-16 surrogates, so each code point has exactly one accepted encoding.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // A correctly encoded U+FFFD decodes with length 3, and ASCII bytes are below 0x80, so only a
    // truly invalid byte matches this test.
    if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// Code points inside these fixed ranges count two columns; everything else, including combining
// marks, counts one in DisplayWidth.
static bool IsWide(char32_t r) {
  return (r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0x303E) ||
         (r >= 0x3041 && r <= 0x33FF) || (r >= 0x3400 && r <= 0x4DBF) ||
         (r >= 0x4E00 && r <= 0x9FFF) || (r >= 0xA000 && r <= 0xA4CF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
         (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
         (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD);
}

size_t DisplayWidth(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    w += IsWide(r) ? 2 : 1;
    i += n;
  }
  return w;
}

std::string HexLower(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  // Each byte becomes two characters, high nibble first, e.g. 0xA5 becomes "a5".
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}

std::optional<Bytes> HexDecode(std::string_view s) {
  // An odd length is rejected up front, so each output byte reads exactly two characters; upper-
  // and lowercase digits are both accepted.
  if (s.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int h = val(s[2 * i]), l = val(s[2 * i + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    out[i] = uint8_t(h << 4 | l);
  }
  return out;
}

std::string Base64Encode(const uint8_t* p, size_t n) {
  // Sized for padded output, 4 characters per started group of 3 bytes, e.g. 5 bytes need 8
  // characters; the resize keeps only the count EVP_EncodeBlock reports as written.
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view s) {
  static const std::string alpha =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (s.size() % 4) return std::nullopt;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // '=' is allowed only in the final quartet and only in positions 2 or 3; any alphabet
        // character after a '=' is then rejected.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return std::nullopt;
        auto pos = alpha.find(c);
        if (pos == std::string::npos) return std::nullopt;
        v[k] = int(pos);
      }
    }
    // Example "TWE=": v = 19, 22, 4, 0, so x = 0x4D6100, which yields the bytes 0x4D 0x61; the pad
    // check passes because 4 & 3 is 0.
    uint32_t x = uint32_t(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out.push_back(uint8_t(x >> 16));
    if (pad < 2) out.push_back(uint8_t(x >> 8));
    if (pad < 1) out.push_back(uint8_t(x));
    // Non-canonical trailing bits are rejected so each byte string has one encoding.
    if (pad == 1 && (v[2] & 3)) return std::nullopt;
    // With two pads only 8 of the 12 bits carried by v[0] and v[1] are used, so the low 4 bits of
    // v[1] must be zero.
    if (pad == 2 && (v[1] & 15)) return std::nullopt;
  }
  return out;
}

std::array<uint8_t, 32> Sha256(const void* p, size_t n) {
  std::array<uint8_t, 32> d{};
  SHA256(static_cast<const unsigned char*>(p), n, d.data());
  return d;
}

std::string Sha256Hex(std::string_view s) {
  auto d = Sha256(s);
  return HexLower(d.data(), d.size());
}

Error RandomBytes(uint8_t* p, size_t n) {
  // OpenSSL signals success with 1; any other result becomes an Error.
  if (RAND_bytes(p, int(n)) != 1) return Error::New("random source failed");
  return Error();
}

int64_t UnixMillis() {
  using namespace std::chrono;
  // system_clock is wall time and can jump when the clock is set, so these values give timestamps
  // rather than interval measurements.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t UnixSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace fv
