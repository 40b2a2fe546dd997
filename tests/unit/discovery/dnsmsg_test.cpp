/*
 * Tests the DNS message codec: Encode to wire bytes, Parse back, and the name helpers. Packets are
 * built by hand. Header writes the 12-byte header with a zero id, Label writes a length-prefixed
 * label, and RR writes the fixed fields that follow an owner name. The hostile-packet cases check
 * that Parse rejects truncated, looping, oversized or malformed input, and that Encode refuses
 * values the wire format cannot hold.
 */
#include "discovery/dnsmsg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fv::discovery::dns {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Header(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t flags = 0) {
  // Id, flags and the four section counts, each as a big-endian 16-bit value.
  return {0, 0, uint8_t(flags >> 8), uint8_t(flags), uint8_t(qd >> 8), uint8_t(qd),
          uint8_t(an >> 8), uint8_t(an), uint8_t(ns >> 8), uint8_t(ns), uint8_t(ar >> 8), uint8_t(ar)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Label(n) is n+1 bytes: the length byte, then n copies of c.
Bytes Label(size_t n, char c = 'x') {
  Bytes b{uint8_t(n)};
  b.insert(b.end(), n, uint8_t(c));
  return b;
}

Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Type PTR (12), then class IN (1).
const Bytes kTypeClassPTR = {0, 12, 0, 1};
// A record header after the owner name: type, class IN, TTL 120, data length.
Bytes RR(uint16_t type, uint16_t rdlen) {
  // The TTL is four bytes, 0,0,0,120.
  return {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 120, uint8_t(rdlen >> 8), uint8_t(rdlen)};
}

TEST(DnsWire, QueryEncodesToTheWireFormat) {
  Message m;
  Question q;
  q.name = ParseDotted("_ferrovane._tcp.local.");
  q.type = kTypePTR;
  q.unicast = true;
  m.questions.push_back(q);
  auto b = Encode(m);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // Labels are length-prefixed and end with a zero byte. Setting unicast raises the top bit of the
  // class, so it is written as 0x80 0x01.
  Bytes want = Cat({Header(1), Bytes{10}, Str("_ferrovane"),
                    Bytes{4}, Str("_tcp"), Bytes{5}, Str("local"), Bytes{0, 0, 12, 0x80, 1}});
  EXPECT_EQ(*b, want);
}

TEST(DnsWire, ResponseRoundTripsWithCompression) {
  Message m;
  m.flags = Message::kFlagResponse | Message::kFlagAuthoritative;
  Name svc = ParseDotted("_ferrovane._tcp.local.");
  Name inst = svc;
  // The dot inside this label stays part of the label and is not a separator.
  inst.insert(inst.begin(), "My Mac (2).x");  // dots and blanks inside a label are fine
  Name host = ParseDotted("ferrovane-abc.local.");

  Record ptr;
  ptr.name = svc;
  ptr.type = kTypePTR;
  ptr.ttl = 4500;
  ptr.target = inst;
  Record srv;
  srv.name = inst;
  srv.type = kTypeSRV;
  srv.cache_flush = true;
  srv.ttl = 120;
  srv.port = 48512;
  srv.target = host;
  Record txt;
  txt.name = inst;
  txt.type = kTypeTXT;
  txt.ttl = 4500;
  // A trailing empty TXT string must survive the round trip.
  txt.txt = {"v=1", "name=a=b", ""};
  Record a;
  a.name = host;
  a.type = kTypeA;
  a.ttl = 120;
  a.addr = {169, 254, 1, 2};
  Record aaaa = a;
  aaaa.type = kTypeAAAA;
  aaaa.addr = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Record other;
  other.name = host;
  other.type = kTypeNSEC;
  // An unknown type is carried as raw data bytes.
  other.raw = {1, 2, 3};
  m.answers = {ptr, srv, txt};
  m.additionals = {a, aaaa, other};

  auto b = Encode(m);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // Each name suffix is written once; later uses are pointers.
  std::string wire(b->begin(), b->end());
  // find equal to rfind means the text occurs only once in the packet.
  EXPECT_EQ(wire.find("_ferrovane"), wire.rfind("_ferrovane"));
  EXPECT_EQ(wire.find("ferrovane-abc"), wire.rfind("ferrovane-abc"));

  auto back = Parse(*b);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  // NameString escapes the in-label dot as "\." to keep it apart from separators.
  EXPECT_EQ(NameString(back->answers[2].name), "My Mac (2)\\.x._ferrovane._tcp.local.");
}

TEST(DnsWire, PointerToAnEarlierNameIsFollowed) {
  // Question 1 "a.local.", question 2 "b" + pointer to "local." inside question 1.
  Bytes p = Cat({Header(2), Label(1, 'a'), Bytes{5}, Str("local"), Bytes{0}, kTypeClassPTR,
                 Label(1, 'b'), Bytes{0xC0, 14}, kTypeClassPTR});
  auto m = Parse(p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(NameString(m->questions[1].name), "b.local.");
}

TEST(DnsWire, NameLengthLimitIsExactly255Bytes) {
  // 63+63+63+61 labels: 3*64 + 62 + root = 255 bytes.
  Bytes ok = Cat({Header(1), Label(63), Label(63), Label(63), Label(61), Bytes{0}, kTypeClassPTR});
  EXPECT_TRUE(Parse(ok).ok());
  Bytes over = Cat({Header(1), Label(63), Label(63), Label(63), Label(62), Bytes{0}, kTypeClassPTR});
  EXPECT_FALSE(Parse(over).ok());
}

TEST(DnsWire, EmptyTxtDataIsOneEmptyString) {
  // Flags 0x8400 mark an authoritative response. The owner is the root name and the data length is
  // 0.
  Bytes p = Cat({Header(0, 1, 0, 0, 0x8400), Bytes{0}, RR(kTypeTXT, 0)});
  auto m = Parse(p);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->answers[0].txt, std::vector<std::string>{""});
}

TEST(DnsWire, HostilePacketsAreRejected) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  // Exactly 255 bytes, so any prefix pushes it over the limit.
  Bytes q255 = Cat({Label(63), Label(63), Label(63), Label(61), Bytes{0}, kTypeClassPTR});
  // "pointer forward" points to offset 18, the label after its own type and class. In "pointers to
  // each other", the first question's pointer at 14 targets 20, and the pointer at 20 targets 12,
  // which leads back to 14. In "PTR target leaves its record" the data length is 2 but the name is
  // 3 bytes, and in "SRV too short" 4 bytes cannot hold priority, weight, port and a target.
  const Case cases[] = {
      {"short header", {0, 0, 0, 0, 0}},
      {"question missing", Header(1)},
      {"question cut after the name", Cat({Header(1), Label(1), Bytes{0, 0, 12}})},
      {"pointer to itself", Cat({Header(1), Bytes{0xC0, 12}, kTypeClassPTR})},
      {"pointer forward", Cat({Header(1), Bytes{0xC0, 18}, kTypeClassPTR, Label(1), Bytes{0}})},
      {"pointers to each other",
       Cat({Header(2), Label(1), Bytes{0xC0, 20}, kTypeClassPTR, Bytes{0xC0, 12}, kTypeClassPTR})},
      {"pointer cut in half", Cat({Header(1), Label(1), Bytes{0xC0}})},
      {"label runs past the end", Cat({Header(1), Bytes{5, 'a', 'b'}})},
      {"reserved label type", Cat({Header(1), Bytes{0x40, 1}, kTypeClassPTR})},
      {"name over 255 bytes through a pointer",
       Cat({Header(2), q255, Label(1), Bytes{0xC0, 12}, kTypeClassPTR})},
      {"huge counts, tiny packet",
       Cat({Header(0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF), Label(1), Bytes{0}, kTypeClassPTR})},
      {"record header cut", Cat({Header(0, 1), Bytes{0, 0, 1, 0, 1}})},
      {"record data past the end", Cat({Header(0, 1), Bytes{0}, RR(kTypeA, 4), Bytes{1, 2}})},
      {"A of five bytes", Cat({Header(0, 1), Bytes{0}, RR(kTypeA, 5), Bytes{1, 2, 3, 4, 5}})},
      {"AAAA of four bytes", Cat({Header(0, 1), Bytes{0}, RR(kTypeAAAA, 4), Bytes{1, 2, 3, 4}})},
      {"TXT string past its record",
       Cat({Header(0, 1), Bytes{0}, RR(kTypeTXT, 3), Bytes{5, 'a', 'b', 'c', 'd', 'e', 'f'}})},
      {"SRV too short", Cat({Header(0, 1), Bytes{0}, RR(kTypeSRV, 4), Bytes{0, 0, 0, 0, 0, 0, 0}})},
      {"PTR target leaves its record",
       Cat({Header(0, 1), Bytes{0}, RR(kTypePTR, 2), Label(1), Bytes{0}})},
      {"PTR target shorter than its record",
       Cat({Header(0, 1), Bytes{0}, RR(kTypePTR, 3), Bytes{0, 0, 0}})},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.packet);
    EXPECT_FALSE(m.ok()) << c.what;
  }
}

TEST(DnsWire, EncodeRefusesWhatCannotBeWritten) {
  auto withName = [](Name n) {
    Message m;
    Question q;
    q.name = std::move(n);
    q.type = kTypePTR;
    m.questions.push_back(q);
    return m;
  };
  auto withRecord = [](Record r) {
    Message m;
    // The name is valid, so only the record content makes encoding fail.
    r.name = {"x"};
    m.answers.push_back(r);
    return m;
  };
  Record longTxt;
  longTxt.type = kTypeTXT;
  // A TXT string has a one-byte length, so 255 bytes is the most it can hold.
  longTxt.txt = {std::string(256, 'a')};
  Record shortA;
  shortA.type = kTypeA;
  shortA.addr = {1, 2, 3};
  const std::pair<const char*, Message> cases[] = {
      {"label of 64 bytes", withName({std::string(64, 'a'), "local"})},
      {"empty label", withName({"a", "", "local"})},
      {"name of 256 bytes",
       withName({std::string(63, 'a'), std::string(63, 'a'), std::string(63, 'a'),
                 std::string(62, 'a')})},
      {"TXT string of 256 bytes", withRecord(longTxt)},
      {"A of three bytes", withRecord(shortA)},
  };
  for (const auto& [what, m] : cases) EXPECT_FALSE(Encode(m).ok()) << what;
}

TEST(DnsNames, CompareIgnoringASCIICase) {
  // The trailing dot is optional and ASCII case is ignored.
  EXPECT_TRUE(NameEqual(ParseDotted("Foo.LOCAL."), ParseDotted("foo.local")));
  EXPECT_FALSE(NameEqual(ParseDotted("foo.local."), ParseDotted("foo.local.x")));
  EXPECT_TRUE(IsChildOf(ParseDotted("abc._Ferrovane._tcp.local."),
                        ParseDotted("_ferrovane._tcp.local.")));
  // IsChildOf accepts exactly one extra leading label, so two extra labels fail.
  EXPECT_FALSE(IsChildOf(ParseDotted("a.b._ferrovane._tcp.local."),
                         ParseDotted("_ferrovane._tcp.local.")));
}

}  // namespace
}  // namespace fv::discovery::dns
