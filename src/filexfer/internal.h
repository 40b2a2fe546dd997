// Helpers shared by the file-transfer sources; not part of the subsystem's interface.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fv::filexfer::internal {

// a joined with b, cleaned lexically ("/run/user/1000/" + "x" is "/run/user/1000/x").
std::string CleanJoin(std::string_view a, std::string_view b);
// p cleaned lexically, without a trailing slash.
std::string CleanPath(std::string_view p);

// SHA-256 fed piece by piece; Final gives "sha256:" and 64 lower-case hex digits.
class Sha256Stream {
 public:
  Sha256Stream() = default;
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(const uint8_t* p, size_t n);
  // The digest of everything fed so far. Call once; the stream is spent afterwards.
  std::string Final();

 private:
  void init();
  EVP_MD_CTX* ctx_ = nullptr;
};

}  // namespace fv::filexfer::internal
