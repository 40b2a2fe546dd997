// Sends one large file through Send and Receiver, the sender and the receiver on two threads
// joined by a socketpair, and compares the throughput with `sha256sum` over the same file in
// the same run. Also prints how much the process's peak resident memory grew during the
// transfer (the receiver's growth plus the sender's one buffer and the socket copies).
//
//   filexfer_bench [size in MiB, default 1024] [directory, default $TMPDIR or /tmp]

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/util.h"
#include "filexfer/filexfer.h"

namespace fx = fv::filexfer;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User plus system CPU seconds of this process (RUSAGE_SELF) or of its waited-for children.
double cpuSeconds(int who) {
  struct rusage ru;
  ::getrusage(who, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

int64_t procStatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtoll(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size so that VmHWM afterwards covers only what follows.
bool resetPeakRSS() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  return bool(f.flush());
}

bool writeAll(int fd, const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, b, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= size_t(w);
  }
  return true;
}

bool readAll(int fd, void* p, size_t n) {
  auto* b = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, b, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// A minimal frame on the socket: kind, file index, body length, body. The transfer id is
// known to both sides here.
struct WireHead {
  uint32_t kind;  // 0 begin, 1 chunk, 2 end, 3 abort
  uint32_t len;
  int64_t index;
};

uint32_t kindOf(const std::string& t) {
  if (t == fx::MsgFileBegin) return 0;
  if (t == fx::MsgFileChunk) return 1;
  if (t == fx::MsgFileEnd) return 2;
  return 3;
}

fv::Error makeFile(const std::string& path, int64_t size) {
  std::vector<uint64_t> block(1 << 19);  // 4 MiB
  uint64_t x = 0x9E3779B97F4A7C15ull;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return fv::ErrnoError("open", path, errno);
  for (int64_t done = 0; done < size;) {
    for (uint64_t& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    size_t n = size_t(std::min<int64_t>(size - done, int64_t(block.size() * 8)));
    if (std::fwrite(block.data(), 1, n, f) != n) {
      std::fclose(f);
      return fv::Error::New("write " + path + " failed");
    }
    done += int64_t(n);
  }
  return std::fclose(f) == 0 ? fv::Error() : fv::ErrnoError("close", path, errno);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::string base = argc > 2 ? argv[2] : fv::GetEnv("TMPDIR").value_or("/tmp");
  if (base.empty()) base = "/tmp";
  std::string work = base + "/fv-filexfer-bench-" + std::to_string(::getpid());
  std::filesystem::create_directories(work);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{work};

  const int64_t size = mib << 20;
  const std::string src = work + "/payload.bin";
  if (fv::Error e = makeFile(src, size)) {
    std::fprintf(stderr, "%s\n", e.message().c_str());
    return 1;
  }

  // Baseline: sha256sum over the same file (already in the page cache), best of two.
  double shaSec = 1e30, shaCpu = 1e30;
  for (int i = 0; i < 2; i++) {
    double c0 = cpuSeconds(RUSAGE_CHILDREN);
    auto t0 = Clock::now();
    std::string cmd = "sha256sum '" + src + "' > /dev/null";
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "sha256sum failed\n");
      return 1;
    }
    shaSec = std::min(shaSec, seconds(Clock::now() - t0));
    shaCpu = std::min(shaCpu, cpuSeconds(RUSAGE_CHILDREN) - c0);
  }

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    std::perror("socketpair");
    return 1;
  }
  std::vector<fx::FileRef> files = {{src, size}};
  fx::Manifest m = fx::BuildManifest("0123456789abcdef", fv::UnixMillis(), files, size).manifest;
  fx::Receiver recv(work + "/cache");

  int64_t rssBefore = procStatusKiB("VmRSS:");
  bool peakReset = resetPeakRSS();
  double cpu0 = cpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();

  fv::Error sendErr;
  std::thread sender([&] {
    sendErr = fx::Send(fv::Context::Background(), [&](const fx::Frame& f) -> fv::Error {
      WireHead h{kindOf(f.Type), uint32_t(f.Body.size()), f.FileIndex};
      if (!writeAll(sv[0], &h, sizeof h) || !writeAll(sv[0], f.Body.data(), f.Body.size()))
        return fv::Error::New("socket write failed");
      return {};
    }, files, nullptr, m);
    ::shutdown(sv[0], SHUT_WR);
  });

  // The receiving connection's reader: a fresh body per frame, as a framed connection gives it.
  std::string recvErr;
  bool ended = false;
  for (;;) {
    WireHead h;
    if (!readAll(sv[1], &h, sizeof h)) break;
    std::vector<uint8_t> body(h.len);
    if (!readAll(sv[1], body.data(), body.size())) {
      recvErr = "short body";
      break;
    }
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (h.kind == 0) {
      auto mm = fx::DecodeManifest(text);
      if (!mm.ok()) recvErr = mm.error().message();
      else if (fv::Error e = recv.Begin(*mm)) recvErr = e.message();
    } else if (h.kind == 1) {
      if (fv::Error e = recv.Chunk(m.TransferID, h.index, body)) recvErr = e.message();
    } else if (h.kind == 2) {
      auto info = fx::DecodeEndInfo(text);
      if (!info.ok()) {
        recvErr = info.error().message();
      } else {
        auto r = recv.End(m.TransferID, info->Hashes);
        if (!r.ok()) recvErr = r.error().message();
        else ended = true;
      }
    } else {
      recvErr = "aborted by sender";
    }
    if (!recvErr.empty()) break;
  }
  sender.join();
  double xferSec = seconds(Clock::now() - t0);
  double xferCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
  int64_t peak = procStatusKiB("VmHWM:");
  ::close(sv[0]);
  ::close(sv[1]);

  if (sendErr || !recvErr.empty() || !ended) {
    std::fprintf(stderr, "transfer failed: send=%s recv=%s\n", sendErr.message().c_str(),
                 recvErr.empty() ? "(no end)" : recvErr.c_str());
    return 1;
  }

  double mibs = double(mib);
  std::printf("file size:                    %" PRId64 " MiB\n", mib);
  std::printf("sha256sum:                    %.3f s wall, %.3f s CPU, %.1f MiB/s\n", shaSec,
              shaCpu, mibs / shaSec);
  std::printf("Send -> Receiver (verified):  %.3f s wall, %.3f s CPU, %.1f MiB/s\n", xferSec,
              xferCpu, mibs / xferSec);
  std::printf("throughput / sha256sum:       %.2f (wall clock)\n", shaSec / xferSec);
  std::printf("CPU per byte, sha256sum / us: %.2f (sender and receiver together hash twice)\n",
              shaCpu / xferCpu);
  if (peakReset && rssBefore >= 0 && peak >= 0) {
    std::printf("peak RSS growth:              %.1f MiB (goal: under 64 MiB)\n",
                double(peak - rssBefore) / 1024.0);
  } else {
    std::printf("peak RSS growth:              unavailable (no /proc/self/clear_refs)\n");
  }
  return 0;
}
