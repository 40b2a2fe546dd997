// Measures what one keyboard/mouse event costs on its way from an evdev node to a uinput
// device, with the kernel replaced by the fake layer (pipes for the evdev nodes, counted writes
// for uinput): capture reads and coalesces the raw records, the event is encoded to its wire
// bytes, decoded again and injected. Prints the cost per event, events per second, the cost of
// each stage alone, and ratios against a memcpy of the same events measured in the same run.
//
//   input_bench [events, default 200000]

#include <linux/input.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "input/capture_linux.h"
#include "input/fake_sys.h"
#include "input/inject_linux.h"
#include "kvm/wire.h"

using namespace fv::input;
using Clock = std::chrono::steady_clock;
using Rec = FakeSys::Record;

namespace {

double nsPer(Clock::duration d, size_t n) {
  return std::chrono::duration<double, std::nano>(d).count() / double(n);
}

// The raw records of one event of kind i: motion, wheel, key down/up alternating.
void rawEvent(size_t i, std::vector<Rec>& out) {
  switch (i % 4) {
    case 0: out.insert(out.end(), {{EV_REL, REL_X, 3}, {EV_REL, REL_Y, -2}, {EV_SYN, SYN_REPORT, 0}}); break;
    case 1: out.insert(out.end(), {{EV_REL, REL_WHEEL_HI_RES, 120}, {EV_SYN, SYN_REPORT, 0}}); break;
    case 2: out.insert(out.end(), {{EV_KEY, KEY_A, 1}, {EV_SYN, SYN_REPORT, 0}}); break;
    default: out.insert(out.end(), {{EV_KEY, KEY_A, 0}, {EV_SYN, SYN_REPORT, 0}}); break;
  }
}

InputEvent cookedEvent(size_t i) {
  InputEvent e;
  e.Seq = uint32_t(i + 1);
  switch (i % 4) {
    case 0: e.Type = EvMouseMove; e.DX = 3; e.DY = -2; break;
    case 1: e.Type = EvScrollFine; e.ScrollDY = 50; break;
    case 2: e.Type = EvKey; e.HIDUsage = 4; e.Pressed = true; break;
    default: e.Type = EvKey; e.HIDUsage = 4; break;
  }
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = argc > 1 ? size_t(std::strtoull(argv[1], nullptr, 10)) : 200000;
  if (n < 4) n = 4;

  FakeSys sys;
  sys.SetKeepWrites(false);
  sys.AddEvdev("/dev/input/event0",
               {"bench mouse+keyboard", {KEY_A, KEY_SPACE, BTN_LEFT}, {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES}});
  linuxInject inj(sys, InjectTiming{std::chrono::milliseconds(0)});
  if (fv::Error e = inj.Start()) {
    std::fprintf(stderr, "inject start: %s\n", e.message().c_str());
    return 1;
  }
  EventQueue q(1 << 20);  // large enough that nothing is dropped on a busy machine
  linuxCapture cap(sys);
  if (fv::Error e = cap.Start(q)) {
    std::fprintf(stderr, "capture start: %s\n", e.message().c_str());
    return 1;
  }

  // Raw records, written in pieces of at most 64 records as a kernel read would return them.
  std::vector<std::vector<Rec>> chunks(1);
  for (size_t i = 0; i < n; i++) {
    if (chunks.back().size() > 60) chunks.emplace_back();
    rawEvent(i, chunks.back());
  }

  // 1. The whole path: capture -> encode -> decode -> inject.
  uint64_t writesBefore = sys.WriteCount();
  auto t0 = Clock::now();
  std::thread producer([&] {
    for (const auto& c : chunks) sys.Push("/dev/input/event0", c);
  });
  size_t got = 0, bad = 0;
  uint32_t lastSeq = 0;
  while (lastSeq < n) {
    auto ev = q.recv_for(fv::Context::Background(), std::chrono::seconds(10));
    if (!ev) break;
    lastSeq = ev->Seq;
    std::string wire = fv::kvm::EncodeInput(*ev);
    auto back = fv::kvm::DecodeInput(wire);
    if (!back.ok() || inj.Inject(*back)) bad++;
    got++;
  }
  auto pipeline = Clock::now() - t0;
  producer.join();
  uint64_t uinputWrites = sys.WriteCount() - writesBefore;
  cap.Stop();

  // 2. Stages alone, on events already in memory.
  std::vector<InputEvent> events(n);
  for (size_t i = 0; i < n; i++) events[i] = cookedEvent(i);
  evdevDevice dev;
  dev.hasHiRes = true;
  EventQueue sink(1 << 20);
  std::vector<Rec> raw;
  for (size_t i = 0; i < n; i++) rawEvent(i, raw);
  // handle() emits into the queue given to Start; nothing is pushed to the node meanwhile.
  cap.Start(sink);
  t0 = Clock::now();
  for (const auto& r : raw) cap.handle(dev, r.type, r.code, r.value);
  auto handleT = Clock::now() - t0;
  cap.Stop();

  size_t sum = 0;
  t0 = Clock::now();
  for (const auto& e : events) {
    std::string wire = fv::kvm::EncodeInput(e);
    auto back = fv::kvm::DecodeInput(wire);
    sum += back.ok() ? back->Seq : 0;
  }
  auto codecT = Clock::now() - t0;

  t0 = Clock::now();
  for (const auto& e : events) inj.Inject(e);
  auto injectT = Clock::now() - t0;

  // Baseline: copying the same events one by one.
  std::vector<InputEvent> copy(n);
  t0 = Clock::now();
  for (size_t i = 0; i < n; i++) {
    std::memcpy(&copy[i], &events[i], sizeof(InputEvent));
    asm volatile("" : : "r"(&copy[i]) : "memory");
  }
  auto memcpyT = Clock::now() - t0;
  for (const auto& c : copy) sum += c.Seq;

  double base = nsPer(memcpyT, n);
  std::printf("input_bench: %zu events (motion, fine wheel, key down, key up in turn)\n", n);
  std::printf("  full path capture->encode->decode->inject: %8.1f ns/event  %10.0f events/s  (%zu received, %zu dropped, %zu failed, %llu uinput writes)\n",
              nsPer(pipeline, got ? got : 1), got / std::chrono::duration<double>(pipeline).count(), got, n - got, bad,
              (unsigned long long)uinputWrites);
  std::printf("  capture handle() alone:                    %8.1f ns/event\n", nsPer(handleT, n));
  std::printf("  encode+decode alone:                       %8.1f ns/event\n", nsPer(codecT, n));
  std::printf("  inject alone (fake uinput writes):         %8.1f ns/event\n", nsPer(injectT, n));
  std::printf("  baseline memcpy of one event:              %8.1f ns/event\n", base);
  std::printf("  ratio full path / memcpy:                  %8.0fx\n", nsPer(pipeline, got ? got : 1) / base);
  std::printf("  ratio encode+decode / memcpy:              %8.1fx\n", nsPer(codecT, n) / base);
  std::printf("  (checksum %zu)\n", sum);
  inj.Stop();
  return bad == 0 ? 0 : 1;
}
