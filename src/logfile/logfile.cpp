/*
 * Appends log bytes to one file through a raw descriptor and keeps a running byte count, so no
 * stat is needed per write. Every public method takes mu_ and then calls the *Locked helpers,
 * which expect the lock to be held. rotateLocked closes, renames and reopens the file. openLocked
 * reloads size_ from the file, so the count stays true after any reopen.
 */
#include "logfile/logfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"

namespace fv::logfile {

Result<std::unique_ptr<Writer>> Writer::Open(const std::string& path, int64_t max) {
  std::unique_ptr<Writer> w(new Writer(path, max));
  std::lock_guard<std::mutex> lock(w->mu_);
  if (Error err = w->openLocked()) return err;
  // This check runs only at open; a file exactly at the cap is kept as it is.
  if (w->size_ > w->max_) {
    if (Error err = w->rotateLocked()) return err;
  }
  return w;
}

Writer::~Writer() {
  std::lock_guard<std::mutex> lock(mu_);
  closeLocked();
}

Error Writer::openLocked() {
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("stat", path_, e);
  }
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

void Writer::closeLocked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Moves the current file to ".1" and starts a new one. A failed rename is not an error: the
// reopened file is then the old one and writing simply continues there.
Error Writer::rotateLocked() {
  closeLocked();
  std::string old = path_ + ".1";
  (void)::rename(path_.c_str(), old.c_str());
  Error err = openLocked();
  // Tries the reopen once more when the first attempt after the rename left no descriptor.
  if (fd_ < 0) err = openLocked();
  return err;
}

std::pair<size_t, Error> Writer::Write(std::string_view p) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    if (Error err = openLocked()) return {0, err};
  }
  // The size_ > 0 test keeps an empty file from rotating. A write larger than max then goes whole
  // into the fresh file instead of rotating again on every call.
  if (size_ > 0 && size_ + static_cast<int64_t>(p.size()) > max_) {
    if (Error err = rotateLocked(); fd_ < 0) return {0, err};
  }
  size_t done = 0;
  while (done < p.size()) {
    ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("write", path_, errno);
      // Bytes from a partial write still count toward size_, so the next rotation check stays
      // accurate.
      size_ += static_cast<int64_t>(done);
      return {done, err};
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return {done, {}};
}

Error Writer::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {};
  int fd = fd_;
  // fd_ is marked closed before close runs, so even a failed close leaves fd_ at -1 and the next
  // Write reopens the file.
  fd_ = -1;
  if (::close(fd) != 0) return ErrnoError("close", path_, errno);
  return {};
}

}  // namespace fv::logfile
