/*
 * Tests base's file helpers (atomic replace with fixed mode bits, reads that report missing files,
 * recursive mkdir), the log line formatter and Logger, and the UTF-8 width, Base64 and SHA-256
 * utilities.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/util.h"
#include "testsupport.h"

namespace fv {
namespace {

TEST(Fs, AtomicWriteReplacesWithBits) {
  testing::TempDir dir;
  std::string p = dir.file("state.json");
  // These helpers return an error that tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(WriteFileAtomic(p, "one", 0600));
  ASSERT_FALSE(WriteFileAtomic(p, "two", 0600));
  auto got = ReadFile(p);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "two");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // Only the permission bits are compared; the 0600 mode must survive the second write that
  // replaces the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string out;
  testing::RunCommand("ls -A " + dir.path(), &out);
  EXPECT_EQ(out, "state.json\n");  // no temporary files left behind
}

TEST(Fs, MissingFileIsNotExist) {
  auto r = ReadFile("/nonexistent/x");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotExist(r.error()));
  EXPECT_EQ(r.error().message(), "open /nonexistent/x: no such file or directory");
}

TEST(Fs, MkdirAllMakesParents) {
  testing::TempDir dir;
  std::string p = dir.file("a/b/c");
  ASSERT_FALSE(MkdirAll(p, 0700));
  EXPECT_TRUE(IsDir(p));
  // A second MkdirAll on a directory that already exists is not an error.
  EXPECT_FALSE(MkdirAll(p, 0700));
}

TEST(Log, LineFormat) {
  // Setting TZ and calling tzset makes the local time in FormatLogLine independent of the
  // machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-03-03 14:05:09 UTC
  EXPECT_EQ(FormatLogLine("[ferrovane] ", "Stopped", 1772546709),
            "2026/03/03 14:05:09 [ferrovane] Stopped\n");
  // A message that already ends in a newline gets no second one, and inner newlines are kept.
  EXPECT_EQ(FormatLogLine("[ferrovane] ", "two\nlines\n", 1772546709),
            "2026/03/03 14:05:09 [ferrovane] two\nlines\n");
  std::string got;
  Logger l([&](std::string_view s) { got += s; });
  l.Printf("x=%d", 5);
  EXPECT_TRUE(HasSuffix(got, " [ferrovane] x=5\n")) << got;
}

TEST(Util, Utf8AndWidth) {
  EXPECT_EQ(RuneCount("中文ab"), 4u);
  // Each of the two CJK characters takes two columns: 2*2 + 2 = 6, while RuneCount counts 4.
  EXPECT_EQ(DisplayWidth("中文ab"), 6u);
  // Each invalid byte counts as one rune.
  EXPECT_EQ(RuneCount(std::string("\xff\xfe")), 2u);
  EXPECT_EQ(Base64Encode(Bytes{'a', 'b'}), "YWI=");
  EXPECT_EQ(*Base64Decode("YWI="), (Bytes{'a', 'b'}));
  EXPECT_FALSE(Base64Decode("YWJ=").has_value());  // non-canonical padding bits
  EXPECT_FALSE(Base64Decode("YW*=").has_value());
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace fv
