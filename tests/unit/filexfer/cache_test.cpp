#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "filexfer/filexfer.h"
#include "testsupport.h"

namespace fv::filexfer {
namespace {

using namespace std::chrono_literals;
using fv::testing::TempDir;
using Clock = std::chrono::system_clock;

// A cache root with transfer directories of known sizes and ages, and things that are not
// transfers at all.
class CleanCacheTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string root = tmp.path() + "/cache";
  Clock::time_point now = Clock::now();

  std::string dirOf(char c) { return root + "/" + std::string(32, c); }

  // A transfer directory holding `size` bytes, last modified `age` ago.
  std::string transfer(char c, int64_t size, Clock::duration age) {
    std::string d = dirOf(c);
    EXPECT_FALSE(MkdirAll(d));
    EXPECT_FALSE(WriteFile(d + "/f", std::string(size_t(size), 'x')));
    setAge(d, age);
    return d;
  }

  void setAge(const std::string& path, Clock::duration age) {
    auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch());
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = time_t(t.count() / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = long(t.count() % 1000000000);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  void SetUp() override {
    // Old things that are not transfer directories.
    ASSERT_FALSE(MkdirAll(root + "/tmp"));
    ASSERT_FALSE(WriteFile(root + "/tmp/big", std::string(1000, 'x')));
    setAge(root + "/tmp", 100 * 24h);
    ASSERT_FALSE(WriteFile(root + "/" + std::string(32, 'e'), std::string(1000, 'x')));
    setAge(root + "/" + std::string(32, 'e'), 100 * 24h);
    ASSERT_FALSE(MkdirAll(root + "/" + std::string(32, 'A')));
    setAge(root + "/" + std::string(32, 'A'), 100 * 24h);
    // A link named like a transfer, pointing at a directory outside the cache.
    ASSERT_FALSE(MkdirAll(tmp.path() + "/outside"));
    ASSERT_FALSE(WriteFile(tmp.path() + "/outside/precious", "keep me"));
    ASSERT_EQ(::symlink((tmp.path() + "/outside").c_str(), dirOf('f').c_str()), 0);
  }

  void expectForeignUntouched() {
    EXPECT_TRUE(FileExists(root + "/tmp/big"));
    EXPECT_TRUE(FileExists(root + "/" + std::string(32, 'e')));
    EXPECT_TRUE(IsDir(root + "/" + std::string(32, 'A')));
    EXPECT_TRUE(FileExists(tmp.path() + "/outside/precious"));
  }
};

TEST_F(CleanCacheTest, MissingRoot) {
  auto r = CleanCache(tmp.path() + "/nope", {}, 24h, 0, now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  // A root that exists but is not a directory is a listing error.
  EXPECT_FALSE(CleanCache(root + "/tmp/big", {}, 24h, 0, now).ok());
}

TEST_F(CleanCacheTest, ByAge) {
  std::string old1 = transfer('1', 10, 50h);
  std::string old2 = transfer('2', 10, 25h);
  std::string kept = transfer('3', 10, 80h);
  std::string fresh = transfer('4', 10, 1h);
  auto r = CleanCache(root, {kept + "/"}, 24h, 1 << 30, now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{old1, old2}));
  EXPECT_FALSE(IsDir(old1));
  EXPECT_TRUE(IsDir(kept));
  EXPECT_TRUE(IsDir(fresh));
  expectForeignUntouched();
}

TEST_F(CleanCacheTest, ByBudgetOldestFirst) {
  std::string kept = transfer('0', 50, 5h);   // oldest, but in use
  std::string a = transfer('a', 100, 4h);
  std::string b = transfer('b', 300, 3h);
  std::string c = transfer('c', 200, 2h);
  std::string d = transfer('d', 20, 1h);
  // Total 670. Dropping a and b brings it to 270, within budget, so c stays although removing
  // it instead of b would have freed less and kept more.
  auto r = CleanCache(root, {kept}, 48h, 270, now);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (std::vector<std::string>{a, b}));
  EXPECT_TRUE(IsDir(kept));
  EXPECT_TRUE(IsDir(c));
  EXPECT_TRUE(IsDir(d));
  expectForeignUntouched();
}

TEST(DirSizeTest, CountsRegularFilesOnly) {
  TempDir tmp;
  ASSERT_FALSE(MkdirAll(tmp.path() + "/d/sub/deeper"));
  ASSERT_FALSE(WriteFile(tmp.path() + "/d/a", std::string(7, 'x')));
  ASSERT_FALSE(WriteFile(tmp.path() + "/d/sub/deeper/b", std::string(5, 'x')));
  ASSERT_FALSE(WriteFile(tmp.path() + "/big", std::string(1000, 'x')));
  ASSERT_EQ(::symlink((tmp.path() + "/big").c_str(), (tmp.path() + "/d/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp.path() + "/d/sub/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((tmp.path() + "/d/fifo").c_str(), 0600), 0);
  EXPECT_EQ(dirSize(tmp.path() + "/d"), 12);
  EXPECT_EQ(dirSize(tmp.path() + "/missing"), 0);
}

}  // namespace
}  // namespace fv::filexfer
