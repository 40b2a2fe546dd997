// Small helpers: strings, UTF-8, hex/base64, hashing, random, time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fv {

using Bytes = std::vector<uint8_t>;

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::optional<std::string> GetEnv(const char* name);

// Number of code points (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Display columns: East Asian wide and full-width characters count two.
size_t DisplayWidth(std::string_view s);
// Decodes one UTF-8 sequence at s[i]; returns the code point (0xFFFD for an invalid byte) and
// its length (1 for an invalid byte).
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);

std::string HexLower(const uint8_t* p, size_t n);
inline std::string HexLower(std::string_view s) {
  return HexLower(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string HexLower(const Bytes& b) { return HexLower(b.data(), b.size()); }
std::optional<Bytes> HexDecode(std::string_view s);

std::string Base64Encode(const uint8_t* p, size_t n);  // standard alphabet, padded
inline std::string Base64Encode(const Bytes& b) { return Base64Encode(b.data(), b.size()); }
std::optional<Bytes> Base64Decode(std::string_view s);  // standard alphabet, padded, strict

std::array<uint8_t, 32> Sha256(const void* p, size_t n);
inline std::array<uint8_t, 32> Sha256(std::string_view s) { return Sha256(s.data(), s.size()); }
std::string Sha256Hex(std::string_view s);

// Cryptographically secure random bytes (OpenSSL).
Error RandomBytes(uint8_t* p, size_t n);

// Wall-clock Unix time.
int64_t UnixMillis();
int64_t UnixSeconds();

}  // namespace fv
