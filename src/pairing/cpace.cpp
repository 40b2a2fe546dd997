/*
 * Implements both halves of the CPace exchange given in the header. Each side derives the same
 * generator from PIN, session id and context: HKDF-SHA-256 gives 64 bytes, which are mapped onto
 * ristretto255. Each side multiplies that generator by a secret scalar reduced from 64 random
 * bytes, and SessionKey turns msgA, msgB and the shared point into the key. The initiator keeps
 * its scalar and msgA between Start and Finish, while the responder does everything in one call
 * through Respond. The *With variants take the random bytes from the caller, and temporary secrets
 * are passed through Wipe before leaving scope.
 */
#include "pairing/cpace.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <cstring>

namespace fv::pairing {
namespace {

Error InitSodium() {
  // As a function-local static, sodium_init runs once, and later calls reuse its result.
  static const int rc = sodium_init();  // 0 first time, 1 when already initialised
  if (rc < 0) return Error::New("cpace: libsodium initialisation failed");
  return Error();
}

void AppendLV(Bytes& out, std::string_view s) {
  // For example, "cpace-r255" is 10 bytes and becomes 00 0A followed by those 10 bytes.
  out.push_back(static_cast<uint8_t>(s.size() >> 8));
  out.push_back(static_cast<uint8_t>(s.size() & 0xff));
  out.insert(out.end(), s.begin(), s.end());
}

// Session key from the transcript and the shared point.
Key SessionKey(const Bytes& msg_a, const Bytes& msg_b, const uint8_t* shared) {
  Bytes transcript;
  transcript.reserve(msg_a.size() + msg_b.size());
  transcript.insert(transcript.end(), msg_a.begin(), msg_a.end());
  transcript.insert(transcript.end(), msg_b.begin(), msg_b.end());
  // The 80-byte transcript (48 + 32) is the HMAC key and the 32-byte shared point is the data.
  // Both sides must join msgA then msgB, in that order, or their keys differ.
  return HmacSha256(transcript.data(), transcript.size(), shared, kElementLen);
}

Result<CPaceAnswer> Respond(std::string_view pin, const Bytes& context, const Bytes& msg_a,
                            const WideScalar& wide) {
  if (msg_a.size() != kMsgALen) return ErrCPaceInvalid();
  SessionID sid;
  // The session id is the first 16 bytes of msgA, so the responder builds the same generator as
  // the initiator.
  std::memcpy(sid.data(), msg_a.data(), kSessionIDLen);
  auto g = DeriveGenerator(pin, sid, context);
  if (!g) return g.error();
  auto b = ReduceScalar(wide);
  CPaceAnswer ans;
  ans.msg_b.resize(kElementLen);
  uint8_t shared[kElementLen];
  // libsodium's scalarmult fails when a point does not decode or when the product is the identity.
  // The first call makes msgB = b*G; the second makes the shared point b*A from the 32 bytes after
  // the session id.
  bool ok = crypto_scalarmult_ristretto255(ans.msg_b.data(), b.data(), g->data()) == 0 &&
            crypto_scalarmult_ristretto255(shared, b.data(), msg_a.data() + kSessionIDLen) == 0;
  // The scalar is wiped on both paths, before the result is checked.
  Wipe(b.data(), b.size());
  if (!ok) {
    Wipe(shared, sizeof shared);
    return ErrCPaceInvalid();
  }
  ans.key = SessionKey(msg_a, ans.msg_b, shared);
  Wipe(shared, sizeof shared);
  return ans;
}

}  // namespace

const Error& ErrCPaceInvalid() {
  static const Error e = Error::New("cpace: invalid peer message");
  return e;
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

std::array<uint8_t, 32> HmacSha256(const uint8_t* key, size_t key_len, const uint8_t* data,
                                   size_t data_len) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // The length written back is not read; SHA-256 output is 32 bytes.
  HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, data_len, out.data(), &len);
  return out;
}

Bytes CPaceContext(std::string_view initiator_id, std::string_view responder_id,
                   std::string_view ad) {
  Bytes out;
  AppendLV(out, "cpace-r255");
  AppendLV(out, initiator_id);
  AppendLV(out, responder_id);
  AppendLV(out, ad);
  return out;
}

Result<std::array<uint8_t, 64>> GeneratorSeed(std::string_view pin, const SessionID& sid,
                                              const Bytes& context) {
  std::array<uint8_t, 64> out{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return Error::New("cpace: HKDF unavailable");
  EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so the fetched handle can be freed at
  // once.
  EVP_KDF_free(kdf);
  if (!kctx) return Error::New("cpace: HKDF unavailable");
  // The parameter array holds non-const pointers; nothing below is written through them.
  std::string ikm(pin);
  Bytes salt(sid.begin(), sid.end());
  Bytes info = context;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  int rc = EVP_KDF_derive(kctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(kctx);
  // Only the PIN copy is wiped. The salt is the session id sent openly in msgA, and the info is
  // the context.
  Wipe(ikm.data(), ikm.size());
  if (rc <= 0) return Error::New("cpace: HKDF failed");
  return out;
}

Result<Element> DeriveGenerator(std::string_view pin, const SessionID& sid,
                                const Bytes& context) {
  if (auto err = InitSodium()) return err;
  auto seed = GeneratorSeed(pin, sid, context);
  if (!seed) return seed.error();
  Element g{};
  // Turns the 64 seed bytes into one group element. The seed is then wiped because it is derived
  // from the PIN.
  crypto_core_ristretto255_from_hash(g.data(), seed->data());
  Wipe(seed->data(), seed->size());
  return g;
}

std::array<uint8_t, 32> ReduceScalar(const WideScalar& wide) {
  std::array<uint8_t, 32> s{};
  // Reducing 64 bytes rather than 32 keeps the scalar close to uniform modulo the group order.
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

Result<CPaceInitiator> CPaceInitiator::Start(std::string_view pin, const Bytes& context) {
  SessionID sid{};
  WideScalar wide{};
  if (auto err = RandomBytes(sid.data(), sid.size())) return err;
  if (auto err = RandomBytes(wide.data(), wide.size())) return err;
  auto r = StartWith(pin, context, sid, wide);
  // The wide bytes are wiped whether StartWith succeeded or failed, because its result is held in
  // r first.
  Wipe(wide.data(), wide.size());
  return r;
}

Result<CPaceInitiator> CPaceInitiator::StartWith(std::string_view pin, const Bytes& context,
                                                 const SessionID& sid, const WideScalar& wide) {
  auto g = DeriveGenerator(pin, sid, context);
  if (!g) return g.error();
  CPaceInitiator st;
  st.scalar_ = ReduceScalar(wide);
  // msgA is sid || a*G: 16 + 32 = 48 bytes, which is kMsgALen.
  st.msg_a_.assign(sid.begin(), sid.end());
  Element a_g{};
  // A scalar that reduces to zero yields the identity and is refused here.
  if (crypto_scalarmult_ristretto255(a_g.data(), st.scalar_.data(), g->data()) != 0) {
    return Error::New("cpace: degenerate secret scalar");
  }
  st.msg_a_.insert(st.msg_a_.end(), a_g.begin(), a_g.end());
  return st;
}

CPaceInitiator::CPaceInitiator(CPaceInitiator&& o) noexcept
    : scalar_(o.scalar_), msg_a_(std::move(o.msg_a_)) {
  // The source scalar is wiped so only the new object holds it. Move assignment is deleted, so
  // this constructor is the only move path.
  Wipe(o.scalar_.data(), o.scalar_.size());
}

CPaceInitiator::~CPaceInitiator() { Wipe(scalar_.data(), scalar_.size()); }

Result<Key> CPaceInitiator::Finish(const Bytes& msg_b) const {
  if (msg_b.size() != kElementLen || msg_a_.size() != kMsgALen) return ErrCPaceInvalid();
  uint8_t shared[kElementLen];
  // The shared point is a*B, which equals the responder's b*A.
  if (crypto_scalarmult_ristretto255(shared, scalar_.data(), msg_b.data()) != 0) {
    Wipe(shared, sizeof shared);
    return ErrCPaceInvalid();
  }
  // Same argument order as in Respond, so both sides derive the same key.
  Key key = SessionKey(msg_a_, msg_b, shared);
  Wipe(shared, sizeof shared);
  return key;
}

CPaceAnswer::~CPaceAnswer() { Wipe(key.data(), key.size()); }

Result<CPaceAnswer> CPaceRespond(std::string_view pin, const Bytes& context, const Bytes& msg_a) {
  // libsodium is initialised before any randomness is drawn or any point is used.
  if (auto err = InitSodium()) return err;
  WideScalar wide{};
  if (auto err = RandomBytes(wide.data(), wide.size())) return err;
  auto r = Respond(pin, context, msg_a, wide);
  // The wide bytes are wiped on every path once Respond has returned.
  Wipe(wide.data(), wide.size());
  return r;
}

Result<CPaceAnswer> CPaceRespondWith(std::string_view pin, const Bytes& context,
                                     const Bytes& msg_a, const WideScalar& wide) {
  if (auto err = InitSodium()) return err;
  return Respond(pin, context, msg_a, wide);
}

}  // namespace fv::pairing
