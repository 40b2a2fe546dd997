// CPace over ristretto255, in the one form both pairing peers speak:
//
//   context   = lv("cpace-r255") || lv(initiator id) || lv(responder id) || lv(associated data)
//               (lv = 2-byte big-endian length, then the bytes)
//   G         = ristretto255_from_hash(HKDF-SHA-256(ikm = PIN, salt = sid, info = context, 64))
//   a, b      = 64 random bytes reduced modulo the group order
//   msgA      = sid (16 bytes) || enc(a*G)          (48 bytes, initiator -> responder)
//   msgB      = enc(b*G)                            (32 bytes, responder -> initiator)
//   key       = HMAC-SHA-256(key = msgA || msgB, data = enc(K))  with K = a*(b*G) = b*(a*G)
//
// Identity points and non-canonical encodings are refused. Secret material is wiped when the
// objects holding it go away.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/util.h"

namespace fv::pairing {

inline constexpr std::string_view kInitiatorIdentity = "ferrovane-pair-initiator";
inline constexpr std::string_view kResponderIdentity = "ferrovane-pair-responder";

inline constexpr size_t kSessionIDLen = 16;
inline constexpr size_t kElementLen = 32;
inline constexpr size_t kMsgALen = kSessionIDLen + kElementLen;  // 48
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kWideScalarLen = 64;

using Key = std::array<uint8_t, kKeyLen>;
using Element = std::array<uint8_t, kElementLen>;
using SessionID = std::array<uint8_t, kSessionIDLen>;
using WideScalar = std::array<uint8_t, kWideScalarLen>;

// "cpace: invalid peer message": a peer element that is malformed, non-canonical or leads to
// the identity, or a message of the wrong length.
const Error& ErrCPaceInvalid();

// The context bytes for the two party identities and the associated data.
Bytes CPaceContext(std::string_view initiator_id, std::string_view responder_id,
                   std::string_view ad);

// The 64 HKDF bytes the generator is mapped from (exposed for checking against known values).
Result<std::array<uint8_t, 64>> GeneratorSeed(std::string_view pin, const SessionID& sid,
                                              const Bytes& context);
// The group generator for this PIN, session id and context.
Result<Element> DeriveGenerator(std::string_view pin, const SessionID& sid, const Bytes& context);

// 64 uniform bytes reduced modulo the group order.
std::array<uint8_t, 32> ReduceScalar(const WideScalar& wide);

// The initiator's half: holds the secret scalar and msgA until the answer arrives.
class CPaceInitiator {
 public:
  // Draws a fresh session id and scalar from the system's random source.
  static Result<CPaceInitiator> Start(std::string_view pin, const Bytes& context);
  // Deterministic start, for checking against recorded exchanges.
  static Result<CPaceInitiator> StartWith(std::string_view pin, const Bytes& context,
                                          const SessionID& sid, const WideScalar& wide);

  CPaceInitiator(CPaceInitiator&& o) noexcept;
  CPaceInitiator& operator=(CPaceInitiator&&) = delete;
  CPaceInitiator(const CPaceInitiator&) = delete;
  ~CPaceInitiator();

  const Bytes& msgA() const { return msg_a_; }
  // Derives the session key from the responder's answer (exactly 32 bytes).
  Result<Key> Finish(const Bytes& msg_b) const;

 private:
  CPaceInitiator() = default;
  std::array<uint8_t, 32> scalar_{};
  Bytes msg_a_;
};

struct CPaceAnswer {
  Bytes msg_b;
  Key key{};
  ~CPaceAnswer();
};

// The responder's half: checks msgA (exactly 48 bytes), answers and derives the key at once.
Result<CPaceAnswer> CPaceRespond(std::string_view pin, const Bytes& context, const Bytes& msg_a);
Result<CPaceAnswer> CPaceRespondWith(std::string_view pin, const Bytes& context,
                                     const Bytes& msg_a, const WideScalar& wide);

// HMAC-SHA-256 (one shot).
std::array<uint8_t, 32> HmacSha256(const uint8_t* key, size_t key_len, const uint8_t* data,
                                   size_t data_len);

// Zeroes memory in a way the compiler keeps.
void Wipe(void* p, size_t n);

}  // namespace fv::pairing
