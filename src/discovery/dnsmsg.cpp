/*
 * Converts between DNS messages and wire bytes. Parse reads the header and then every question and
 * record through Reader, which checks each read against the packet end and follows compression
 * pointers only backwards; any failure rejects the whole message. Encode appends to a Writer that
 * remembers the offset of each name suffix it has written, so a later name can end in a two-byte
 * pointer. The Writer also back-patches each record's data length once the data is written. The
 * free name helpers compare and key names with ASCII case folded.
 */
#include "discovery/dnsmsg.h"

#include <algorithm>
#include <map>

namespace fv::discovery::dns {

namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Case folding is ASCII only; all other bytes must match exactly.
bool LabelEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

// Bounds-checked reading over the whole packet; every read fails instead of overrunning.
class Reader {
 public:
  Reader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  size_t pos() const { return pos_; }
  size_t size() const { return n_; }
  void seek(size_t p) { pos_ = p; }
  bool u8(uint8_t* v) {
    // A failed read returns false and leaves pos_ and *v unchanged.
    if (n_ - pos_ < 1) return false;
    *v = d_[pos_++];
    return true;
  }
  bool u16(uint16_t* v) {
    if (n_ - pos_ < 2) return false;
    *v = uint16_t(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t* v) {
    if (n_ - pos_ < 4) return false;
    *v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 |
         uint32_t(d_[pos_ + 3]);
    pos_ += 4;
    return true;
  }
  bool bytes(size_t k, std::string* out) {
    if (n_ - pos_ < k) return false;
    out->assign(reinterpret_cast<const char*>(d_ + pos_), k);
    pos_ += k;
    return true;
  }
  bool bytes(size_t k, std::vector<uint8_t>* out) {
    if (n_ - pos_ < k) return false;
    out->assign(d_ + pos_, d_ + pos_ + k);
    pos_ += k;
    return true;
  }

  // Reads a possibly compressed name. Afterwards pos() is just past the name's bytes in place
  // (after the first pointer, if any). A pointer must point before every byte of the name read
  // so far, so each jump moves strictly backwards and a loop cannot form.
  Error name(Name* out) {
    out->clear();
    // wire is the name's uncompressed length: 1 for the root byte plus a length byte and the bytes
    // of each label. It is checked against 255 across jumps too.
    size_t wire = 1;  // the root byte
    size_t cur = pos_;
    size_t low = pos_;  // lowest offset this name has touched
    size_t resume = 0;
    bool jumped = false;
    for (;;) {
      if (cur >= n_) return Error::New("dns: name runs past the end");
      uint8_t b = d_[cur];
      if (b == 0) {
        cur++;
        break;
      }
      if ((b & 0xC0) == 0xC0) {
        if (cur + 1 >= n_) return Error::New("dns: truncated compression pointer");
        // The offset is the low 6 bits of b followed by the next byte: C0 0C points to offset 12.
        size_t off = size_t(b & 0x3F) << 8 | d_[cur + 1];
        // Example: a name starting at offset 40 may point to 12, and the labels found at 12 may
        // then point only below 12. Each jump lowers the bound, so the walk must end.
        if (off >= low) return Error::New("dns: compression pointer does not point backwards");
        // Only the first pointer fixes where reading resumes; pointers met after a jump are inside
        // the earlier name.
        if (!jumped) resume = cur + 2;
        jumped = true;
        low = off;
        cur = off;
        continue;
      }
      // Top bits 01 and 10 are reserved label types.
      if ((b & 0xC0) != 0) return Error::New("dns: reserved label type");
      size_t len = b;
      // Written as n_ - cur - 1 so the sum cannot overflow; cur < n_ holds here.
      if (n_ - cur - 1 < len) return Error::New("dns: label runs past the end");
      wire += len + 1;
      if (wire > kMaxNameLen) return Error::New("dns: name longer than 255 bytes");
      out->emplace_back(reinterpret_cast<const char*>(d_ + cur + 1), len);
      cur += 1 + len;
    }
    pos_ = jumped ? resume : cur;
    return {};
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t pos_ = 0;
};

// Reads the owner name and header, then decodes the data by type within rdlength. A/AAAA, PTR and
// SRV must fill it exactly, TXT is read string by string up to its end, and other types keep their
// raw bytes.
Error ParseRecord(Reader& r, Record* rec) {
  if (Error e = r.name(&rec->name)) return e;
  uint16_t cls = 0, rdlen = 0;
  if (!r.u16(&rec->type) || !r.u16(&cls) || !r.u32(&rec->ttl) || !r.u16(&rdlen))
    return Error::New("dns: truncated record header");
  // The class's top bit is the mDNS cache-flush flag; the remaining 15 bits are the class.
  rec->cache_flush = (cls & 0x8000) != 0;
  rec->rclass = cls & 0x7FFF;
  size_t start = r.pos();
  if (r.size() - start < rdlen) return Error::New("dns: record data runs past the end");
  size_t end = start + rdlen;
  auto exact = [&](const char* what) -> Error {
    if (r.pos() != end) return Error::New(std::string("dns: ") + what + " data does not fit its length");
    return {};
  };
  switch (rec->type) {
    case kTypeA:
    case kTypeAAAA: {
      size_t want = rec->type == kTypeA ? 4 : 16;
      if (rdlen != want) return Error::New("dns: address record of the wrong size");
      // Cannot fail: rdlen equals want and was checked to fit in the packet.
      r.bytes(want, &rec->addr);
      return {};
    }
    case kTypePTR:
      if (Error e = r.name(&rec->target)) return e;
      // Compression lets the target be only a pointer, so where the name ends must match end
      // exactly.
      return exact("PTR");
    case kTypeSRV:
      // The pos() > end test catches an rdlength shorter than the 6 fixed SRV bytes.
      if (!r.u16(&rec->priority) || !r.u16(&rec->weight) || !r.u16(&rec->port) || r.pos() > end)
        return Error::New("dns: truncated SRV data");
      if (Error e = r.name(&rec->target)) return e;
      return exact("SRV");
    case kTypeTXT:
      while (r.pos() < end) {
        uint8_t len = 0;
        // Cannot fail, since pos() < end <= size().
        r.u8(&len);
        if (end - r.pos() < len) return Error::New("dns: TXT string runs past its record");
        std::string s;
        r.bytes(len, &s);
        rec->txt.push_back(std::move(s));
      }
      // Empty data means one empty string, as the encoder writes it.
      if (rec->txt.empty()) rec->txt.emplace_back();
      return {};
    default:
      // rdlen was checked to fit, so this read succeeds.
      r.bytes(rdlen, &rec->raw);
      return {};
  }
}

// Name compression: suffixes already written, keyed by their bytes.
class Writer {
 public:
  std::vector<uint8_t> out;

  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) {
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  }
  void u32(uint32_t v) {
    u16(uint16_t(v >> 16));
    u16(uint16_t(v));
  }
  void put(const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }

  // Validates the whole name before writing any byte of it. Then, for each suffix from longest to
  // shortest, it emits a pointer and stops if that suffix was written before; otherwise it records
  // the suffix's offset and writes its label. Example: with "_ferrovane._tcp.local." at offset 12,
  // "x._ferrovane._tcp.local." becomes 01 'x' C0 0C.
  Error name(const Name& n) {
    for (const auto& l : n)
      if (l.empty() || l.size() > kMaxLabelLen)
        return Error::New("dns: label empty or longer than 63 bytes");
    if (NameWireLen(n) > kMaxNameLen) return Error::New("dns: name longer than 255 bytes");
    for (size_t i = 0; i < n.size(); i++) {
      std::string key = SuffixKey(n, i);
      auto it = offsets_.find(key);
      if (it != offsets_.end()) {
        u16(uint16_t(0xC000 | it->second));
        return {};
      }
      // Only suffixes starting below 0x3FFF are remembered, keeping every pointer offset within 14
      // bits; later ones are written in full.
      if (out.size() < 0x3FFF) offsets_.emplace(std::move(key), uint16_t(out.size()));
      u8(uint8_t(n[i].size()));
      put(n[i].data(), n[i].size());
    }
    // The root byte ends a name written without a pointer.
    u8(0);
    return {};
  }

 private:
  // Exact bytes: a pointer reproduces the earlier name as written, so a suffix that differs
  // only in case is written out again rather than losing its case.
  static std::string SuffixKey(const Name& n, size_t from) {
    // Length byte then label bytes per label, with case kept, so label boundaries are part of the
    // key.
    std::string k;
    for (size_t i = from; i < n.size(); i++) {
      k += char(n[i].size());
      k += n[i];
    }
    return k;
  }
  // Offsets count from the start of out, which begins with the message header in Encode, so they
  // are message offsets.
  std::map<std::string, uint16_t> offsets_;
};

Error EncodeRecord(Writer& w, const Record& r) {
  if (Error e = w.name(r.name)) return e;
  w.u16(r.type);
  // Puts the cache-flush flag back into the class's top bit.
  w.u16(uint16_t((r.rclass & 0x7FFF) | (r.cache_flush ? 0x8000 : 0)));
  w.u32(r.ttl);
  // Two placeholder bytes for rdlength, back-patched below once the data size is known.
  size_t lenAt = w.out.size();
  w.u16(0);
  switch (r.type) {
    case kTypeA:
    case kTypeAAAA:
      if (r.addr.size() != (r.type == kTypeA ? 4u : 16u))
        return Error::New("dns: address of the wrong size");
      w.put(r.addr.data(), r.addr.size());
      break;
    case kTypePTR:
      if (Error e = w.name(r.target)) return e;
      break;
    case kTypeSRV:
      w.u16(r.priority);
      w.u16(r.weight);
      w.u16(r.port);
      if (Error e = w.name(r.target)) return e;
      break;
    case kTypeTXT:
      // An empty TXT record still carries one empty string.
      if (r.txt.empty()) w.u8(0);
      for (const auto& s : r.txt) {
        if (s.size() > 255) return Error::New("dns: TXT string longer than 255 bytes");
        w.u8(uint8_t(s.size()));
        w.put(s.data(), s.size());
      }
      break;
    default:
      w.put(r.raw.data(), r.raw.size());
  }
  // rdlength is everything written after the two placeholder bytes.
  size_t rdlen = w.out.size() - lenAt - 2;
  if (rdlen > 0xFFFF) return Error::New("dns: record data too long");
  w.out[lenAt] = uint8_t(rdlen >> 8);
  w.out[lenAt + 1] = uint8_t(rdlen);
  return {};
}

}  // namespace

// Empty labels are dropped: "a..b." gives {a, b}, and "" or "." give the root (no labels).
Name ParseDotted(std::string_view s) {
  Name n;
  size_t start = 0;
  while (start < s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) dot = s.size();
    if (dot > start) n.emplace_back(s.substr(start, dot - start));
    start = dot + 1;
  }
  return n;
}

std::string NameString(const Name& n) {
  if (n.empty()) return ".";
  std::string s;
  for (const auto& l : n) {
    for (char c : l) {
      if (c == '.' || c == '\\') s += '\\';
      s += c;
    }
    s += '.';
  }
  return s;
}

bool NameEqual(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (!LabelEqual(a[i], b[i])) return false;
  return true;
}

bool IsChildOf(const Name& n, const Name& parent) {
  // Example: {x, _tcp, local} is a child of {_tcp, local}; {y, x, _tcp, local} is not.
  if (n.size() != parent.size() + 1) return false;
  for (size_t i = 0; i < parent.size(); i++)
    if (!LabelEqual(n[i + 1], parent[i])) return false;
  return true;
}

size_t NameWireLen(const Name& n) {
  size_t len = 1;
  for (const auto& l : n) len += l.size() + 1;
  return len;
}

// Each label is prefixed by its length byte, so {ab, c} and {a, bc} get different keys, while
// "A.b" and "a.B" share one.
std::string NameKey(const Name& n) {
  std::string k;
  for (const auto& l : n) {
    k += char(l.size());
    for (char c : l) k += LowerASCII(c);
  }
  return k;
}

bool Record::SameData(const Record& o) const {
  if (type != o.type || rclass != o.rclass || !NameEqual(name, o.name)) return false;
  switch (type) {
    case kTypePTR:
      return NameEqual(target, o.target);
    case kTypeSRV:
      return priority == o.priority && weight == o.weight && port == o.port &&
             NameEqual(target, o.target);
    case kTypeTXT: {
      // No strings and one empty string are the same record on the wire.
      auto norm = [](const std::vector<std::string>& t) {
        return t.empty() ? std::vector<std::string>{""} : t;
      };
      return norm(txt) == norm(o.txt);
    }
    case kTypeA:
    case kTypeAAAA:
      return addr == o.addr;
    default:
      return raw == o.raw;
  }
}

// The size limit is applied before any reading. Sections are read in order (questions, answers,
// authorities, additionals), and the first error rejects the message. Bytes after the last counted
// entry are not examined.
Result<Message> Parse(const uint8_t* data, size_t len) {
  if (len > kMaxPacket) return Error::New("dns: message too large");
  Reader r(data, len);
  Message m;
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(&m.id) || !r.u16(&m.flags) || !r.u16(&qd) || !r.u16(&an) || !r.u16(&ns) ||
      !r.u16(&ar))
    return Error::New("dns: short header");
  // The counts come from the sender: nothing is reserved from them, every entry is read.
  for (int i = 0; i < qd; i++) {
    Question q;
    if (Error e = r.name(&q.name)) return e;
    uint16_t cls = 0;
    if (!r.u16(&q.type) || !r.u16(&cls)) return Error::New("dns: truncated question");
    // The question class's top bit is the unicast-response flag.
    q.unicast = (cls & 0x8000) != 0;
    q.qclass = cls & 0x7FFF;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[] = {&m.answers, &m.authorities, &m.additionals};
  uint16_t counts[] = {an, ns, ar};
  for (int s = 0; s < 3; s++) {
    for (int i = 0; i < counts[s]; i++) {
      Record rec;
      if (Error e = ParseRecord(r, &rec)) return e;
      sections[s]->push_back(std::move(rec));
    }
  }
  return m;
}

// One Writer covers the header, the questions and all three record sections, so a later name can
// point into any earlier part of the message.
Result<std::vector<uint8_t>> Encode(const Message& m) {
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  // Counts must fit the 16-bit header fields.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF)
    return Error::New("dns: too many entries");
  w.u16(uint16_t(m.questions.size()));
  w.u16(uint16_t(m.answers.size()));
  w.u16(uint16_t(m.authorities.size()));
  w.u16(uint16_t(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (Error e = w.name(q.name)) return e;
    w.u16(q.type);
    w.u16(uint16_t((q.qclass & 0x7FFF) | (q.unicast ? 0x8000 : 0)));
  }
  for (const auto* sec : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& rec : *sec)
      if (Error e = EncodeRecord(w, rec)) return e;
  // Checked after encoding, since compression makes the size known only at the end.
  if (w.out.size() > kMaxPacket) return Error::New("dns: message too large");
  return std::move(w.out);
}

}  // namespace fv::discovery::dns
