/*
 * Cleans paths lexically and hashes byte streams with SHA-256 through OpenSSL's EVP interface.
 * Sha256Stream allocates its digest context lazily, on the first Update or Final, and any OpenSSL
 * failure aborts the process.
 */
#include "filexfer/internal.h"

#include <cstdlib>
#include <filesystem>

#include "base/util.h"

namespace fv::filexfer::internal {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  // lexically_normal keeps a trailing separator ("a/b/" stays "a/b/"), so the loop below strips it
  // but leaves a lone "/".
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string CleanJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

Sha256Stream::~Sha256Stream() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

void Sha256Stream::init() {
  ctx_ = EVP_MD_CTX_new();
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

void Sha256Stream::Update(const uint8_t* p, size_t n) {
  if (!ctx_) init();
  if (n > 0 && EVP_DigestUpdate(ctx_, p, n) != 1) std::abort();
}

std::string Sha256Stream::Final() {
  if (!ctx_) init();
  uint8_t md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) std::abort();
  return "sha256:" + HexLower(md, len);
}

}  // namespace fv::filexfer::internal
