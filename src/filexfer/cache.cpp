// Clean-up of received transfer directories under the cache root.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "filexfer/filexfer.h"
#include "filexfer/internal.h"
#include "base/fs.h"

namespace fv::filexfer {

namespace {

struct dirInfo {
  std::string path;
  std::chrono::system_clock::time_point mod;
  int64_t size = 0;
};

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

}  // namespace

int64_t dirSize(const std::string& dir) {
  // An explicit stack instead of recursion: the depth of a tree is not ours to choose.
  int64_t total = 0;
  // Each directory is opened, listed and closed before the next is popped, so one descriptor is
  // open at a time.
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    // O_NOFOLLOW makes a symbolic link fail to open, and such entries add nothing, as unreadable
    // directories do.
    int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* dp = ::fdopendir(fd);
    if (!dp) {
      ::close(fd);
      continue;
    }
    while (struct dirent* e = ::readdir(dp)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      // Links are stat-ed themselves, so they count as neither files nor directories.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        total += st.st_size;
      } else if (S_ISDIR(st.st_mode)) {
        todo.push_back(internal::CleanJoin(d, name));
      }
    }
    ::closedir(dp);
  }
  return total;
}

Result<std::vector<std::string>> CleanCache(const std::string& root,
                                            const std::vector<std::string>& keep,
                                            std::chrono::system_clock::duration maxAge,
                                            int64_t maxTotal,
                                            std::chrono::system_clock::time_point now) {
  std::vector<std::string> removed;
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) {
    // A missing root means nothing was received yet.
    if (errno == ENOENT) return removed;
    return ErrnoError("open", root, errno);
  }
  DIR* dp = ::fdopendir(rootfd);
  if (!dp) {
    int e = errno;
    ::close(rootfd);
    return ErrnoError("open", root, e);
  }

  // Paths are compared in cleaned form, so "/c/x/" in keep spares "/c/x".
  std::set<std::string, std::less<>> kept;
  for (const std::string& k : keep) kept.insert(internal::CleanPath(k));

  std::vector<dirInfo> cands;
  int listErr = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only errno, reset here, tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(dp);
    if (!e) {
      listErr = errno;
      break;
    }
    // This also drops "." and "..".
    if (!validTransferID(e->d_name)) continue;
    struct stat st;
    // Symbolic links are not directories here; only what really lies in the root counts.
    if (::fstatat(rootfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    dirInfo d;
    d.path = internal::CleanJoin(root, e->d_name);
    d.mod = modTime(st);
    // Recomputed each time, never cached.
    d.size = dirSize(d.path);
    cands.push_back(std::move(d));
  }
  ::closedir(dp);
  if (listErr != 0) return ErrnoError("readdir", root, listErr);

  std::stable_sort(cands.begin(), cands.end(),
                   [](const dirInfo& a, const dirInfo& b) { return a.mod < b.mod; });
  int64_t total = 0;
  for (const dirInfo& d : cands) total += d.size;

  for (const dirInfo& d : cands) {
    if (kept.count(d.path)) continue;
    // Example: three unkept 40-byte directories younger than maxAge, with maxTotal 100: total 120
    // removes the oldest, leaving 80. Kept directories still count toward total.
    if (!(now - d.mod > maxAge || total > maxTotal)) continue;
    std::error_code ec;
    std::filesystem::remove_all(d.path, ec);
    // A directory that fails to be removed keeps its size in total, so a later one may go instead.
    if (ec) continue;
    removed.push_back(d.path);
    total -= d.size;
  }
  return removed;
}

}  // namespace fv::filexfer
