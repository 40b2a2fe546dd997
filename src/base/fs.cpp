/*
 * Wraps POSIX file calls so failures come back as Error values. ErrnoError formats "op path: text"
 * and wraps ENOENT in a private sentinel that IsNotExist finds with is(). WriteAll loops until
 * every byte is written, and both writers build on it. The path helpers work on strings alone and
 * never touch the file system.
 */
#include "base/fs.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/util.h"

namespace fv {

namespace {
const Error& NotExistSentinel() {
  static const Error e = Error::New("file does not exist");
  return e;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Lowercases the first letter of the system text to match the message style.
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error WriteAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // On EINTR the write is retried at the same offset; short writes loop with the offset
      // advanced.
      if (errno == EINTR) continue;
      return Error::New("write: " + ErrnoText(errno));
    }
    off += size_t(n);
  }
  return Error();
}
}  // namespace

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op) + " " + std::string(path) + ": " + ErrnoText(err);
  if (err == ENOENT) return Error::Wrap(msg, NotExistSentinel());
  return Error::New(msg);
}

bool IsNotExist(const Error& err) { return err.is(NotExistSentinel()); }

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary file sits beside the target so the final rename stays in one directory; mkstemp
  // replaces the XXXXXX and opens the file.
  std::string tmpl = JoinPath(DirName(path), "." + BaseName(path) + ".tmp-XXXXXX");
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return ErrnoError("create", tmpl, errno);
  Error err = WriteAll(fd, data);
  // Each step runs only if the earlier ones succeeded and the first error is kept, while close
  // always runs so the descriptor is released.
  if (!err && ::fchmod(fd, mode) != 0) err = ErrnoError("chmod", tmpl, errno);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmpl, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmpl, errno);
  if (!err && ::rename(tmpl.c_str(), path.c_str()) != 0) err = ErrnoError("rename", path, errno);
  // On any failure the temporary file is removed and the target is left as it was.
  if (err) ::unlink(tmpl.c_str());
  return err;
}

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err = WriteAll(fd, data);
  // fchmod is needed because open applies mode only when it creates the file, and then reduced by
  // the umask.
  if (!err && ::fchmod(fd, mode) != 0) err = ErrnoError("chmod", path, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", path, errno);
  return err;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoError("open", path, errno);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return ErrnoError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error::New("mkdir: empty path");
  // An existing directory ends the recursion, and EEXIST from mkdir is accepted so a path created
  // after the check does not fail.
  if (IsDir(path)) return Error();
  std::string parent = DirName(path);
  // Recursion stops at ".", "/" or when DirName no longer shortens the path; e.g. a/b/c creates a,
  // then a/b, then a/b/c.
  if (parent != path && !parent.empty() && parent != "/" && parent != ".") {
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", path, errno);
  return Error();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  // A slash is added only when a does not already end with one.
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// Trailing slashes are stripped except a lone "/"; e.g. BaseName("a/b/") is "b".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Examples: "a/b/" gives "a", "b" gives "." and "/b" gives "/".
std::string DirName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  if (i == 0) return "/";
  return std::string(p.substr(0, i));
}

}  // namespace fv
