// DNS messages as multicast DNS uses them: encoding with name compression and a parser that
// treats every packet as hostile (truncation, compression loops, label and name limits,
// record data that does not fit its length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace fv::discovery::dns {

// A domain name as its labels, without the empty root label. Labels may hold any byte;
// comparisons ignore ASCII case, as DNS does.
using Name = std::vector<std::string>;

constexpr size_t kMaxLabelLen = 63;
constexpr size_t kMaxNameLen = 255;  // wire length, length bytes and the root included
constexpr size_t kMaxPacket = 9000;  // the largest mDNS message we accept or send

enum Type : uint16_t {
  kTypeA = 1,
  kTypePTR = 12,
  kTypeTXT = 16,
  kTypeAAAA = 28,
  kTypeSRV = 33,
  kTypeNSEC = 47,
  kTypeANY = 255,
};
constexpr uint16_t kClassIN = 1;
constexpr uint16_t kClassANY = 255;

// Splits "a.b.local." (trailing dot optional) at dots. Fixed names only: no escapes.
Name ParseDotted(std::string_view s);
// "a.b.local." with '.' and '\' inside labels escaped by a backslash; "." for the root.
std::string NameString(const Name& n);
bool NameEqual(const Name& a, const Name& b);
// True when n is `label.parent` for exactly one label.
bool IsChildOf(const Name& n, const Name& parent);
// The wire length of n (each label plus its length byte, plus the root byte).
size_t NameWireLen(const Name& n);
// A lower-case key for maps keyed by name.
std::string NameKey(const Name& n);

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t qclass = kClassIN;
  bool unicast = false;  // the top bit of the class: the asker prefers a unicast reply

  bool operator==(const Question&) const = default;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t rclass = kClassIN;
  bool cache_flush = false;  // the top bit of the class in a response
  uint32_t ttl = 0;

  // Data, decoded by type; other types keep their bytes in `raw`.
  Name target;                   // PTR, SRV
  uint16_t priority = 0;         // SRV
  uint16_t weight = 0;           // SRV
  uint16_t port = 0;             // SRV
  std::vector<std::string> txt;  // TXT
  std::vector<uint8_t> addr;     // A (4 bytes), AAAA (16 bytes)
  std::vector<uint8_t> raw;      // anything else

  // Same owner, type, class and data (the TTL and the cache-flush bit are not compared).
  bool SameData(const Record& o) const;
  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  static constexpr uint16_t kFlagResponse = 0x8000;
  static constexpr uint16_t kFlagAuthoritative = 0x0400;
  static constexpr uint16_t kFlagTruncated = 0x0200;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  int opcode() const { return (flags >> 11) & 0xF; }
  int rcode() const { return flags & 0xF; }
  bool operator==(const Message&) const = default;
};

// Decodes a whole message. Any defect rejects the message: a short header or section, a
// compression pointer that does not point strictly backwards, a reserved label type, a name
// longer than 255 bytes, record data that overruns its length or, for A, AAAA, SRV, PTR and
// TXT, does not fill it exactly.
Result<Message> Parse(const uint8_t* data, size_t len);
inline Result<Message> Parse(const std::vector<uint8_t>& b) { return Parse(b.data(), b.size()); }

// Encodes m, compressing repeated name suffixes. Fails for a label that is empty or longer
// than 63 bytes, a name longer than 255 bytes, a TXT string over 255 bytes, an address of the
// wrong size, or a message over kMaxPacket bytes.
Result<std::vector<uint8_t>> Encode(const Message& m);

}  // namespace fv::discovery::dns
