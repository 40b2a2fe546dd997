// A bounded mutation driver for the fuzz target where libFuzzer is not available:
//   dnsmsg_fuzz_standalone SECONDS [SEED_FILE...]
// Mutates the seeds at random (bit flips, byte sets with interesting values, inserts, deletes,
// splices) and feeds every result to LLVMFuzzerTestOneInput until the time is up.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  // Defaults to 30 s; a non-numeric argument gives 0, so only the seeds themselves are run.
  int secs = argc > 1 ? atoi(argv[1]) : 30;
  std::vector<std::vector<uint8_t>> pool;
  for (int i = 2; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    pool.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Twelve zero bytes become the only seed when none is given, so the pool is never empty when
  // indexed.
  if (pool.empty()) pool.push_back(std::vector<uint8_t>(12, 0));
  std::mt19937_64 rng(std::random_device{}());
  // Returns 0 for n = 0 rather than dividing by zero; callers that index b still check for
  // emptiness first.
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  const uint8_t interesting[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0xc0, 0xc1, 0xff, 12, 63, 255};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
  uint64_t runs = 0;
  // Each seed is run once unchanged before mutation starts.
  for (const auto& s : pool) LLVMFuzzerTestOneInput(s.data(), s.size());
  while (std::chrono::steady_clock::now() < end) {
    std::vector<uint8_t> b = pool[pick(pool.size())];
    // Between one and eight edits per input.
    int edits = 1 + int(pick(8));
    for (int e = 0; e < edits; e++) {
      switch (pick(5)) {
        case 0:
          if (!b.empty()) b[pick(b.size())] ^= uint8_t(1u << pick(8));
          break;
        case 1:
          if (!b.empty()) b[pick(b.size())] = interesting[pick(sizeof interesting)];
          break;
        case 2:
          // Choosing from size+1 positions allows insertion after the last byte.
          b.insert(b.begin() + long(pick(b.size() + 1)), uint8_t(rng()));
          break;
        case 3:
          if (!b.empty()) b.erase(b.begin() + long(pick(b.size())));
          break;
        case 4: {
          const auto& o = pool[pick(pool.size())];
          if (o.empty()) break;
          // from is below o.size() and len at most o.size()-from, so the copied range stays inside
          // o: size 10 with from 7 allows len 0 to 3.
          size_t from = pick(o.size()), len = pick(o.size() - from + 1);
          b.insert(b.begin() + long(pick(b.size() + 1)), o.begin() + long(from),
                   o.begin() + long(from + len));
          break;
        }
      }
    }
    // Repeated inserts and splices can grow inputs without bound, so each is cut to 9100 bytes.
    if (b.size() > 9100) b.resize(9100);
    LLVMFuzzerTestOneInput(b.data(), b.size());
    // About one mutant in 64 joins the pool, capped at 4096 entries, so later rounds build on
    // earlier mutations.
    if (pool.size() < 4096 && pick(64) == 0) pool.push_back(b);
    runs++;
  }
  printf("dnsmsg_fuzz_standalone: %llu runs in %d s, no failure\n", (unsigned long long)runs, secs);
  return 0;
}
