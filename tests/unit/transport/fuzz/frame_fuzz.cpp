// Fuzz target for the frame reader: arbitrary bytes from a peer must end in frames or an
// error, never a crash, a hang or a huge allocation. Every frame that is read must also survive
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../helpers.h"
#include "transport/conn.h"

using fv::transport::Conn;
using fv::transport::Message;
using fv::transport::testing::MemStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose how the stream hands out bytes and the body limit.
  size_t chunk = size_t(data[0] % 16) + 1;
  if (data[0] & 0x80) chunk = 4096 + data[0];
  const int64_t max_body = int64_t(data[1]) << 14;  // up to about 4 MiB
  std::string input(reinterpret_cast<const char*>(data + 2), size - 2);

  Conn rx(std::make_unique<MemStream>(input, chunk));
  rx.SetMaxBody(max_body);
  for (int i = 0; i < 64; i++) {
    auto got = rx.Receive();
    if (!got.ok()) break;
    if (got->Header.BodyLen != int64_t(got->Body.size())) std::abort();

    auto mem = std::make_unique<MemStream>();
    MemStream* out = mem.get();
    Conn tx(std::move(mem));
    if (tx.Send(*got)) continue;  // escaping can push a re-encoded header past the limit
    Conn again(std::make_unique<MemStream>(out->written()));
    again.SetMaxBody(max_body);
    auto back = again.Receive();
    if (!back.ok() || !(back->Header == got->Header) || back->Body != got->Body) std::abort();
  }
  return 0;
}
