/*
 * Supplies the real Sys, which forwards each call to the matching system call, retries while it
 * fails with EINTR and returns errno. It also provides the helpers that turn errno values into
 * Errors: SysError wraps a message naming op and path around a shared per-errno sentinel, and
 * IsErrno recovers the errno by comparing against that same sentinel.
 */
#include "input/sys.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.h"

namespace fv::input {

namespace {

class realSys final : public Sys {
 public:
  int Open(const std::string& path, int flags, int* fd) override {
    int r;
    // O_CLOEXEC is always added, so opened nodes are not inherited across exec.
    do r = ::open(path.c_str(), flags | O_CLOEXEC);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *fd = r;
    return 0;
  }
  int Close(int fd) override { return ::close(fd) == 0 ? 0 : errno; }
  int Ioctl(int fd, unsigned long request, uintptr_t arg) override {
    int r;
    do r = ::ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r < 0 ? errno : 0;
  }
  int Read(int fd, void* buf, size_t n, size_t* got) override {
    ssize_t r;
    do r = ::read(fd, buf, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *got = size_t(r);
    return 0;
  }
  int Write(int fd, const void* buf, size_t n, size_t* written) override {
    ssize_t r;
    do r = ::write(fd, buf, n);
    while (r < 0 && errno == EINTR);
    if (r < 0) return errno;
    *written = size_t(r);
    return 0;
  }
  int Poll(struct pollfd* fds, size_t n, int timeout_ms) override {
    int r;
    do r = ::poll(fds, nfds_t(n), timeout_ms);
    while (r < 0 && errno == EINTR);
    // Returns 0 both on timeout and when descriptors are ready; callers must look at revents.
    return r < 0 ? errno : 0;
  }
  std::vector<std::string> Glob(const std::string& pattern) override {
    std::vector<std::string> out;
    glob_t g{};
    // Any glob failure, including no match, yields an empty list.
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
    }
    ::globfree(&g);
    return out;  // glob(3) sorts the names
  }
  Result<std::string> ReadFile(const std::string& path) override { return fv::ReadFile(path); }
};

// One sentinel per errno value, so that errors keep the errno they came from.
const Error& errnoSentinel(int errnum) {
  // Entries are created on first use and never erased; std::map keeps element addresses stable, so
  // the returned reference stays valid.
  static std::mutex mu;
  static std::map<int, Error> sentinels;
  std::lock_guard lk(mu);
  auto it = sentinels.find(errnum);
  if (it == sentinels.end()) it = sentinels.emplace(errnum, Error::New(ErrnoText(errnum))).first;
  return it->second;
}

}  // namespace

Sys& RealSys() {
  static realSys s;
  return s;
}

std::string ErrnoText(int errnum) {
  std::string s = std::strerror(errnum);
  // Only the first character is lowered, e.g. "Permission denied" becomes "permission denied".
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error SysError(const std::string& op, const std::string& path, int err) {
  std::string msg = op;
  if (!path.empty()) msg += " " + path;
  msg += ": " + ErrnoText(err);
  // Wrapping the shared sentinel instead of a fresh error is what lets IsErrno match by identity.
  return Error::Wrap(std::move(msg), errnoSentinel(err));
}

bool IsErrno(const Error& err, int errnum) { return err.is(errnoSentinel(errnum)); }

}  // namespace fv::input
