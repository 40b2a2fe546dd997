// Runs the frame fuzz target without libFuzzer: replays files named on the command line, then
// a bounded number of inputs mutated from well-formed frames (FV_FUZZ_RUNS, default 5000).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../helpers.h"

// The return value of the fuzz target is ignored, so a failing input shows only as the abort
// inside the target.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using fv::transport::testing::RawFrame;
using fv::transport::testing::RawLen;

void Run(const std::string& s) { LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

std::vector<std::string> Seeds() {
  // The target reads the first two bytes as control bytes. 0x05 gives reads of 5 % 16 + 1 = 6
  // bytes, since bit 0x80 is clear. 0x40 gives a body limit of 64 << 14 = 1,048,576 bytes, so the
  // 70000-byte chunk fits and the 99999999 body_len does not.
  std::string ctl = std::string("\x05\x40", 2);
  return {
      ctl + RawFrame(R"({"msg_type":"ping"})"),
      ctl + RawFrame(R"({"msg_type":"clip_update","content_type":"text","hash":"sha256:ab","timestamp":17,"body_len":5})", "hello") +
          RawFrame(R"({"msg_type":"pong"})"),
      ctl + RawFrame(R"({"msg_type":"hello","device_id":"0123456789abcdef","device_name":"\u00e9\ud83d\ude00","version":1})"),
      ctl + RawFrame(R"({"msg_type":"file_chunk","transfer_id":"t","file_index":2,"body_len":70000})", std::string(70000, 'z')),
      ctl + RawLen(0) + "{}",
      ctl + RawFrame(R"({"msg_type":"x","body_len":99999999})"),
      ctl + RawFrame(R"({"a":[[[[[[[[[[]]]]]]]]]],"msg_type":null,"origin":"<&>"})"),
  };
}

// Makes 1 to 8 random edits. It stops early once the string is empty, for example after a
// truncation at position 0.
std::string Mutate(std::string s, std::mt19937_64& rng) {
  int n = int(rng() % 8) + 1;
  for (int i = 0; i < n && !s.empty(); i++) {
    size_t pos = rng() % s.size();
    switch (rng() % 6) {
      case 0: s[pos] = char(s[pos] ^ (1 << (rng() % 8))); break;
      case 1: s[pos] = char(rng()); break;
      // Truncates at pos. When pos is 0 this empties the string and ends the loop.
      case 2: s.resize(pos); break;
      case 3: s.insert(pos, 1 + rng() % 8, char(rng())); break;
      case 4: s.erase(pos, 1 + rng() % 16); break;
      // Appends a copy of up to 64 bytes starting at pos. This grows the input without making up
      // new bytes.
      case 5: s += s.substr(pos, 64); break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    // Files are replayed byte for byte, so their first two bytes act as the control bytes.
    Run(std::string(std::istreambuf_iterator<char>(f), {}));
  }
  const char* env = std::getenv("FV_FUZZ_RUNS");
  // atol turns a non-numeric value into 0, which leaves only the files and the seeds.
  long runs = env ? std::atol(env) : 5000;
  // The fixed seed makes every run mutate the same inputs, so a failure can be reproduced.
  std::mt19937_64 rng(0xF0E1D2C3);
  auto seeds = Seeds();
  for (const auto& s : seeds) Run(s);
  // Seeds are used in turn, so each one gets roughly runs / 7 mutations.
  for (long i = 0; i < runs; i++) Run(Mutate(seeds[size_t(i) % seeds.size()], rng));
  std::printf("frame fuzz driver: %zu seeds, %ld mutated inputs, no failure\n", seeds.size(), runs);
  return 0;
}
