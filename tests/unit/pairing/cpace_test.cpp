// The CPace exchange, the bindings and the proofs against a recorded exchange, plus the
// rejections a hostile peer can provoke.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/util.h"
#include "pairing/cpace.h"
#include "pairing/messages.h"
#include "testsupport.h"

namespace fv::pairing {
namespace {

// Reads the recorded exchange from the source tree. A missing file is recorded, and parsing the
// empty text then throws.
nlohmann::json LoadVector() {
  std::ifstream f(fv::testing::SourceDir() + "/tests/unit/pairing/testdata/pairing-cpace.json");
  EXPECT_TRUE(f.good()) << "recorded exchange missing";
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// Bad hex is recorded as a failure and yields an empty buffer.
Bytes Hex(const nlohmann::json& v) {
  auto b = HexDecode(v.get<std::string>());
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Copies at most N bytes, so a short value leaves trailing zeros and a long one is cut. The size
// mismatch is recorded either way.
template <size_t N>
std::array<uint8_t, N> HexArr(const nlohmann::json& v) {
  Bytes b = Hex(v);
  std::array<uint8_t, N> a{};
  EXPECT_EQ(b.size(), N);
  std::copy_n(b.begin(), std::min(N, b.size()), a.begin());
  return a;
}

// Lowercase hex of any container with data() and size(), for comparing arrays and keys with
// recorded strings.
template <class C>
std::string H(const C& c) {
  return HexLower(c.data(), c.size());
}

DeviceInfo Info(const nlohmann::json& v) {
  // The JSON keys map, in order, to the id, name, platform and fingerprint fields.
  return DeviceInfo{v["id"], v["name"], v["platform"], v["fingerprint"]};
}

std::vector<DeviceInfo> Infos(const nlohmann::json& v) {
  std::vector<DeviceInfo> out;
  for (const auto& e : v) out.push_back(Info(e));
  return out;
}

// StartWith and CPaceRespondWith take the fixed session id and 64-byte wide scalars, so every
// stage is deterministic. Context, scalars, HKDF seed, generator, messages, key, bindings and MACs
// must each match the recording.
TEST(CPace, ReproducesRecordedExchange) {
  auto v = LoadVector();
  const std::string pin = v["pin"];
  ASSERT_EQ(v["initiator_identity"], std::string(kInitiatorIdentity));
  ASSERT_EQ(v["responder_identity"], std::string(kResponderIdentity));

  Bytes ctx = CPaceContext(kInitiatorIdentity, kResponderIdentity, "");
  EXPECT_EQ(HexLower(ctx), v["context_hex"]);

  auto sid = HexArr<16>(v["session_id_hex"]);
  auto wide_a = HexArr<64>(v["initiator_scalar_wide_hex"]);
  auto wide_b = HexArr<64>(v["responder_scalar_wide_hex"]);
  // Each 64-byte wide value must reduce to the recorded scalar.
  EXPECT_EQ(H(ReduceScalar(wide_a)), v["initiator_scalar_hex"]);
  EXPECT_EQ(H(ReduceScalar(wide_b)), v["responder_scalar_hex"]);

  auto seed = GeneratorSeed(pin, sid, ctx);
  ASSERT_TRUE(seed.ok()) << seed.error().message();
  EXPECT_EQ(H(*seed), v["hkdf_output_hex"]);
  auto g = DeriveGenerator(pin, sid, ctx);
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(H(*g), v["generator_hex"]);

  auto init = CPaceInitiator::StartWith(pin, ctx, sid, wide_a);
  ASSERT_TRUE(init.ok()) << init.error().message();
  EXPECT_EQ(HexLower(init->msgA()), v["msg_a_hex"]);

  // Each stage feeds the next: the responder reads msgA, and the initiator finishes with msg_b.
  // After that, both keys must equal the recorded key.
  auto ans = CPaceRespondWith(pin, ctx, init->msgA(), wide_b);
  ASSERT_TRUE(ans.ok()) << ans.error().message();
  EXPECT_EQ(HexLower(ans->msg_b), v["msg_b_hex"]);
  EXPECT_EQ(H(ans->key), v["session_key_hex"]);

  auto key = init->Finish(ans->msg_b);
  ASSERT_TRUE(key.ok()) << key.error().message();
  EXPECT_EQ(H(*key), v["session_key_hex"]);

  // Each binding covers a device and its roster. The confirmation MAC ties together the key, the
  // role, both messages and that binding, so the two proofs differ by role.
  std::string bind_i = BindingOf(Info(v["initiator_device"]), Infos(v["initiator_roster"]));
  std::string bind_r = BindingOf(Info(v["responder_device"]), Infos(v["responder_roster"]));
  EXPECT_EQ(bind_i, v["initiator_binding"]);
  EXPECT_EQ(bind_r, v["responder_binding"]);

  Key proof_r = ConfirmMAC(*key, kRoleResponder, init->msgA(), ans->msg_b, bind_r);
  Key proof_i = ConfirmMAC(*key, kRoleInitiator, init->msgA(), ans->msg_b, bind_i);
  EXPECT_EQ(H(proof_r), v["responder_confirm_hex"]);
  EXPECT_EQ(H(proof_i), v["initiator_confirm_hex"]);
}

TEST(CPace, FreshRunsAgreeOnlyWithTheSamePIN) {
  Bytes ctx = CPaceContext(kInitiatorIdentity, kResponderIdentity, "");
  auto a = CPaceInitiator::Start("123456", ctx);
  ASSERT_TRUE(a.ok());
  // A wrong PIN is not detected here. The responder still answers and Finish still succeeds, but
  // the keys differ, which only the later confirmation exposes.
  auto good = CPaceRespond("123456", ctx, a->msgA());
  auto bad = CPaceRespond("123457", ctx, a->msgA());
  ASSERT_TRUE(good.ok() && bad.ok());
  auto k_good = a->Finish(good->msg_b);
  auto k_bad = a->Finish(bad->msg_b);
  ASSERT_TRUE(k_good.ok() && k_bad.ok());
  EXPECT_EQ(*k_good, good->key);
  EXPECT_NE(*k_bad, bad->key);

  // Two runs with one PIN never share a session id or a first message.
  auto b = CPaceInitiator::Start("123456", ctx);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(a->msgA(), b->msgA());
}

TEST(CPace, RejectsMalformedPeerMessages) {
  Bytes ctx = CPaceContext(kInitiatorIdentity, kResponderIdentity, "");
  auto a = CPaceInitiator::Start("000042", ctx);
  ASSERT_TRUE(a.ok());
  const Bytes& msg_a = a->msgA();

  // msgA is the session id followed by an element, kMsgALen bytes in all. Each variant either
  // shifts the length by one byte or keeps the id and replaces the element.
  Bytes short_a(msg_a.begin(), msg_a.end() - 1);
  Bytes long_a = msg_a;
  long_a.push_back(0);
  Bytes identity_a(msg_a.begin(), msg_a.begin() + kSessionIDLen);
  identity_a.resize(kMsgALen, 0);  // the all-zero encoding is the identity element
  Bytes noncanon_a(msg_a.begin(), msg_a.begin() + kSessionIDLen);
  noncanon_a.resize(kMsgALen, 0xff);  // not a canonical field element
  for (const Bytes& m : {short_a, long_a, identity_a, noncanon_a}) {
    auto r = CPaceRespond("000042", ctx, m);
    ASSERT_FALSE(r.ok()) << HexLower(m);
    // All four variants share one error and one message text.
    EXPECT_TRUE(r.error().is(ErrCPaceInvalid()));
    EXPECT_EQ(r.error().message(), "cpace: invalid peer message");
  }

  Bytes identity_b(kElementLen, 0);
  Bytes noncanon_b(kElementLen, 0xff);
  Bytes short_b(kElementLen - 1, 1);
  // Finish takes exactly kElementLen bytes holding a canonical, non-identity element; the empty
  // message is refused too.
  for (const Bytes& m : {identity_b, noncanon_b, short_b, Bytes{}}) {
    auto k = a->Finish(m);
    ASSERT_FALSE(k.ok()) << HexLower(m);
    EXPECT_TRUE(k.error().is(ErrCPaceInvalid()));
  }
}

TEST(Messages, BodiesAndRoundTrip) {
  ResponderReply r;
  r.proto = kProtoVersion;
  r.cpace_b = Bytes{0xfb, 0xff};
  r.device = {"0f1e2d3c4b5a6978", "a<b", "linux", std::string(64, 'a')};
  r.confirm = Bytes(32, 0);
  EXPECT_EQ(EncodeMessage(r),
            "{\"proto\":2,\"cpace_b\":\"+/8=\",\"device\":{\"id\":\"0f1e2d3c4b5a6978\","
            "\"name\":\"a\\u003cb\",\"platform\":\"linux\",\"fingerprint\":\"" +
                std::string(64, 'a') +
                "\"},\"confirm\":\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"}");
  ResponderReply back;
  // DecodeMessage returns an error that tests false on success.
  ASSERT_FALSE(DecodeMessage(EncodeMessage(r), back));
  EXPECT_EQ(back.proto, 2);
  EXPECT_EQ(back.cpace_b, r.cpace_b);
  EXPECT_EQ(back.device, r.device);
  EXPECT_EQ(back.confirm, r.confirm);
  EXPECT_TRUE(back.roster.empty());

  EXPECT_EQ(EncodeMessage(ResponderAck{true, ""}), "{\"ok\":true}");
  EXPECT_EQ(EncodeMessage(ResponderAck{false, "x"}), "{\"ok\":false,\"error\":\"x\"}");
  // The device object is still written, with empty fields, even though proto and roster are
  // omitted.
  InitiatorHello h;  // proto 0 and an empty roster are left out
  h.cpace_a = Bytes{1};
  EXPECT_EQ(EncodeMessage(h),
            "{\"cpace_a\":\"AQ==\",\"device\":{\"id\":\"\",\"name\":\"\",\"platform\":\"\","
            "\"fingerprint\":\"\"}}");
}

TEST(Messages, DecodeToleratesUnknownAndMissingKeysButNotBadValues) {
  InitiatorHello h;
  // Unknown keys at any level are skipped, and a null roster decodes as empty.
  ASSERT_FALSE(DecodeMessage(
      R"({"extra":[1,{"x":2}],"cpace_a":"AQID","device":{"id":"x","more":1},"roster":null})", h));
  EXPECT_EQ(h.proto, 0);
  EXPECT_EQ(h.cpace_a, (Bytes{1, 2, 3}));
  EXPECT_EQ(h.device.id, "x");
  EXPECT_TRUE(h.roster.empty());

  // Each of these is refused: text that is not a JSON object, a proto that is a string or not
  // whole, bytes that are bad base64 or not a string, a device that is not an object, and a roster
  // that is not an array of objects.
  const char* bad[] = {
      "not json",
      "[1,2]",
      R"({"proto":"2"})",
      R"({"proto":2.5})",
      R"({"cpace_a":"!!!"})",
      R"({"cpace_a":12})",
      R"({"device":"x"})",
      R"({"roster":[1]})",
      R"({"roster":{}})",
  };
  for (const char* b : bad) {
    InitiatorHello m;
    EXPECT_TRUE(DecodeMessage(b, m)) << b;
  }
  ResponderAck ack;
  // "ok" must be a JSON boolean; a string is refused.
  EXPECT_TRUE(DecodeMessage(R"({"ok":"true"})", ack));
}

TEST(Messages, BindingOfEmptyRosterAndInvalidUTF8) {
  // Binding text replaces the invalid 0xff byte with U+FFFD and escapes control characters and
  // U+2028. It also keeps an empty roster as [], where messages omit it.
  DeviceInfo d{"id", std::string("a\xff\b\x1f\u2028"), "linux", "fp"};
  EXPECT_EQ(BindingOf(d, {}),
            "{\"device\":{\"id\":\"id\",\"name\":\"a\\ufffd\\b\\u001f\\u2028\",\"platform\":"
            "\"linux\",\"fingerprint\":\"fp\"},\"roster\":[]}");
}

TEST(Messages, ProofComparison) {
  Key k{};
  k[31] = 7;
  Bytes same(k.begin(), k.end());
  Bytes diff = same;
  diff[0] ^= 1;
  // Proofs compare equal only at full length and content; shorter and empty proofs fail instead of
  // matching a prefix.
  EXPECT_TRUE(ProofEqual(same, k));
  EXPECT_FALSE(ProofEqual(diff, k));
  EXPECT_FALSE(ProofEqual(Bytes(same.begin(), same.end() - 1), k));
  EXPECT_FALSE(ProofEqual(Bytes{}, k));
}

}  // namespace
}  // namespace fv::pairing
