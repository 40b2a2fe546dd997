#include "input/fake_sys.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fv::input {

namespace {

void setBit(std::string& bitmap, int bit) {
  size_t byte = size_t(bit) / 8;
  if (byte < bitmap.size()) bitmap[byte] = char(uint8_t(bitmap[byte]) | (1u << (bit % 8)));
}

std::string bitmapOf(const std::vector<int>& bits, size_t len) {
  std::string b(len, '\0');
  for (int bit : bits) setBit(b, bit);
  return b;
}

}  // namespace

FakeSys::~FakeSys() {
  for (auto& [fd, f] : open_) {
    if (f.real) {
      ::close(fd);
      if (f.writeEnd >= 0) ::close(f.writeEnd);
    }
  }
}

std::string FakeSys::EncodeRecord(const Record& r) {
  std::string b(24, '\0');
  std::memcpy(&b[16], &r.type, 2);
  std::memcpy(&b[18], &r.code, 2);
  std::memcpy(&b[20], &r.value, 4);
  return b;
}

void FakeSys::AddEvdev(const std::string& path, Evdev dev) {
  std::lock_guard lk(mu_);
  evdevs_[path] = std::move(dev);
}

void FakeSys::SetOpenError(const std::string& path, int errnum) {
  std::lock_guard lk(mu_);
  openErr_[path] = errnum;
}

void FakeSys::FailIoctl(const std::string& path, unsigned long request, int errnum, int skip) {
  std::lock_guard lk(mu_);
  ioctlFails_.push_back({path, request, errnum, skip});
}

void FakeSys::FailWrite(const std::string& path, int nth, int errnum) {
  std::lock_guard lk(mu_);
  writeFails_[path] = {nth, errnum};
}

void FakeSys::AddFile(const std::string& path, std::string content) {
  std::lock_guard lk(mu_);
  files_[path] = std::move(content);
}

int FakeSys::writeEndLocked(const std::string& path) const {
  for (const auto& [fd, f] : open_)
    if (f.real && f.path == path) return f.writeEnd;
  return -1;
}

bool FakeSys::PushBytes(const std::string& path, const std::string& bytes) {
  int w;
  {
    std::lock_guard lk(mu_);
    int end = writeEndLocked(path);
    if (end < 0) return false;
    // A full pipe blocks the write until the reader catches up, and the reader needs mu_.
    w = ::fcntl(end, F_DUPFD_CLOEXEC, 0);
    if (w < 0) return false;
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(w, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += size_t(n);
  }
  ::close(w);
  return off == bytes.size();
}

bool FakeSys::Push(const std::string& path, const std::vector<Record>& recs) {
  std::string b;
  for (const auto& r : recs) b += EncodeRecord(r);
  return PushBytes(path, b);
}

void FakeSys::Unplug(const std::string& path) {
  std::lock_guard lk(mu_);
  for (auto& [fd, f] : open_) {
    if (f.real && f.path == path && f.writeEnd >= 0) {
      ::close(f.writeEnd);
      f.writeEnd = -1;
    }
  }
}

bool FakeSys::IsOpen(const std::string& path) const {
  std::lock_guard lk(mu_);
  for (const auto& [fd, f] : open_)
    if (f.path == path) return true;
  return false;
}

int FakeSys::OpenCount(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = openCount_.find(path);
  return it == openCount_.end() ? 0 : it->second;
}

std::vector<FakeSys::IoctlCall> FakeSys::Ioctls() const {
  std::lock_guard lk(mu_);
  return ioctls_;
}

std::vector<FakeSys::IoctlCall> FakeSys::IoctlsOn(const std::string& path) const {
  std::lock_guard lk(mu_);
  std::vector<IoctlCall> out;
  for (const auto& c : ioctls_)
    if (c.path == path) out.push_back(c);
  return out;
}

std::vector<int> FakeSys::OpenedFds(const std::string& path) const {
  std::lock_guard lk(mu_);
  auto it = openedFds_.find(path);
  return it == openedFds_.end() ? std::vector<int>{} : it->second;
}

std::vector<int> FakeSys::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

std::vector<std::string> FakeSys::Writes(int fd) const {
  std::lock_guard lk(mu_);
  auto it = writes_.find(fd);
  return it == writes_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<FakeSys::Record> FakeSys::Events(int fd) const {
  std::vector<Record> out;
  for (const auto& w : Writes(fd)) {
    if (w.size() != 24) continue;
    Record r;
    std::memcpy(&r.type, &w[16], 2);
    std::memcpy(&r.code, &w[18], 2);
    std::memcpy(&r.value, &w[20], 4);
    out.push_back(r);
  }
  return out;
}

void FakeSys::ClearLog() {
  std::lock_guard lk(mu_);
  ioctls_.clear();
  writes_.clear();
  writeCount_ = 0;
}

void FakeSys::SetKeepWrites(bool keep) {
  std::lock_guard lk(mu_);
  keepWrites_ = keep;
}

uint64_t FakeSys::WriteCount() const {
  std::lock_guard lk(mu_);
  return writeCount_;
}

int FakeSys::Open(const std::string& path, int flags, int* fd) {
  std::lock_guard lk(mu_);
  if (auto it = openErr_.find(path); it != openErr_.end()) return it->second;
  if (evdevs_.count(path)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | (flags & O_NONBLOCK)) != 0) return errno;
    // Only the read end follows the caller's flags; Push blocks as a kernel would not need to.
    int fl = ::fcntl(p[1], F_GETFL);
    ::fcntl(p[1], F_SETFL, fl & ~O_NONBLOCK);
    open_[p[0]] = OpenFile{path, true, p[1]};
    openCount_[path]++;
    openedFds_[path].push_back(p[0]);
    *fd = p[0];
    return 0;
  }
  if (path == "/dev/uinput") {
    int f = nextFake_++;
    open_[f] = OpenFile{path, false, -1};
    openCount_[path]++;
    openedFds_[path].push_back(f);
    *fd = f;
    return 0;
  }
  return ENOENT;
}

int FakeSys::Close(int fd) {
  std::lock_guard lk(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return EBADF;
  if (it->second.real) {
    ::close(fd);
    if (it->second.writeEnd >= 0) ::close(it->second.writeEnd);
  }
  open_.erase(it);
  closed_.push_back(fd);
  return 0;
}

int FakeSys::Ioctl(int fd, unsigned long request, uintptr_t arg) {
  std::lock_guard lk(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return EBADF;
  const std::string& path = it->second.path;
  bool isBuffer = _IOC_DIR(request) & _IOC_READ;
  ioctls_.push_back({fd, path, request, isBuffer ? 0 : arg});
  for (auto f = ioctlFails_.begin(); f != ioctlFails_.end(); ++f) {
    if ((f->path.empty() || f->path == path) && f->request == request) {
      if (f->skip > 0) {
        f->skip--;
        continue;
      }
      int err = f->err;
      ioctlFails_.erase(f);
      return err;
    }
  }
  auto dev = evdevs_.find(path);
  if (dev == evdevs_.end()) return 0;  // uinput requests just succeed
  if (_IOC_TYPE(request) != 'E') return ENOTTY;
  size_t len = _IOC_SIZE(request);
  char* buf = reinterpret_cast<char*>(arg);
  unsigned nr = _IOC_NR(request);
  if (nr == _IOC_NR(EVIOCGNAME(0))) {
    std::memset(buf, 0, len);
    std::memcpy(buf, dev->second.name.data(), std::min(len, dev->second.name.size()));
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0))) {
    std::string b = bitmapOf(dev->second.keys, len);
    std::memcpy(buf, b.data(), len);
    return 0;
  }
  if (nr == _IOC_NR(EVIOCGBIT(EV_REL, 0))) {
    std::string b = bitmapOf(dev->second.rels, len);
    std::memcpy(buf, b.data(), len);
    return 0;
  }
  if (request == EVIOCGRAB) return 0;
  return ENOTTY;
}

int FakeSys::Read(int fd, void* buf, size_t n, size_t* got) {
  {
    std::lock_guard lk(mu_);
    auto it = open_.find(fd);
    if (it == open_.end() || !it->second.real) return EBADF;
  }
  ssize_t r = ::read(fd, buf, n);
  if (r < 0) return errno;
  *got = size_t(r);
  return 0;
}

int FakeSys::Write(int fd, const void* buf, size_t n, size_t* written) {
  std::lock_guard lk(mu_);
  auto it = open_.find(fd);
  if (it == open_.end()) return EBADF;
  const std::string& path = it->second.path;
  int seen = writeSeen_[path]++;
  if (auto f = writeFails_.find(path); f != writeFails_.end() && seen >= f->second.first)
    return f->second.second;
  writeCount_++;
  if (keepWrites_) writes_[fd].emplace_back(static_cast<const char*>(buf), n);
  *written = n;
  return 0;
}

int FakeSys::Poll(struct pollfd* fds, size_t n, int timeout_ms) {
  int r = ::poll(fds, nfds_t(n), timeout_ms);
  return r < 0 ? errno : 0;
}

std::vector<std::string> FakeSys::Glob(const std::string& pattern) {
  std::lock_guard lk(mu_);
  std::set<std::string> out;
  for (const auto& [p, d] : evdevs_)
    if (::fnmatch(pattern.c_str(), p.c_str(), FNM_PATHNAME) == 0) out.insert(p);
  for (const auto& [p, c] : openErr_)
    if (::fnmatch(pattern.c_str(), p.c_str(), FNM_PATHNAME) == 0) out.insert(p);
  for (const auto& [p, c] : files_)
    if (::fnmatch(pattern.c_str(), p.c_str(), FNM_PATHNAME) == 0) out.insert(p);
  return {out.begin(), out.end()};
}

Result<std::string> FakeSys::ReadFile(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = files_.find(path);
  if (it == files_.end()) return SysError("open", path, ENOENT);
  return it->second;
}

}  // namespace fv::input
