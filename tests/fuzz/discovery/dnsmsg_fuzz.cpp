// Fuzz target for the mDNS packet parser: any input must parse or be refused without crashing,
// reading out of bounds or looping, and whatever parses must survive an encode/parse round trip
// unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "discovery/dnsmsg.h"

using namespace fv::discovery::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse(data, size);
  if (!m.ok()) return 0;
  for (const auto& q : m->questions) (void)NameString(q.name);
  auto enc = Encode(*m);
  if (!enc.ok()) return 0;  // e.g. our encoding came out larger than kMaxPacket
  auto again = Parse(*enc);
  if (!again.ok()) {
    fprintf(stderr, "re-encoded message does not parse: %s\n", again.error().message().c_str());
    abort();
  }
  if (!(*again == *m)) {
    fprintf(stderr, "round trip changed the message\n");
    abort();
  }
  return 0;
}
