/*
 * Tests the size-capped log writer. Open appends to an existing file, or creates a new one with
 * mode 0600. Each Write either appends, or first renames the current file to the `.1` generation
 * when the file already holds data and the new bytes would push it past the cap. A file already
 * over the cap is rotated at Open, and only one older generation is kept. A failed rename leaves
 * the writer appending, and concurrent writers keep their lines whole. Slurp and MustOpen record
 * failures and return instead of aborting the test.
 */
#include "logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "testsupport.h"

namespace fv::logfile {
namespace {

// A missing or unreadable file reads as "<missing>". A check for "" therefore passes only when the
// file exists and is empty.
std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  return r.ok() ? r.value() : std::string("<missing>");
}

// An open failure is recorded as a test failure and yields null, so the test goes on to its next
// check.
std::unique_ptr<Writer> MustOpen(const std::string& path, int64_t max) {
  auto w = Writer::Open(path, max);
  EXPECT_TRUE(w.ok()) << w.error().message();
  return w.ok() ? std::move(w).value() : nullptr;
}

TEST(LogfileWriter, CreatesFileWith0600AndAppends) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  // Seeding existing content lets the test show that Open appends rather than truncates.
  ASSERT_FALSE(WriteFile(path, "earlier\n"));
  {
    auto w = MustOpen(path, 1024);
    auto [n, err] = w->Write("line one\n");
    // The count is the nine bytes of "line one\n".
    EXPECT_EQ(n, 9u);
    EXPECT_FALSE(err);
  }
  // The writer has gone out of scope here, and the earlier content stays ahead of the new line.
  EXPECT_EQ(Slurp(path), "earlier\nline one\n");

  std::string fresh = dir.file("fresh.log");
  auto w = MustOpen(fresh, 1024);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LogfileWriter, OversizedFileRotatesAtOpen) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  // A 3 MiB file is larger than DefaultMaxBytes, which is what makes Open rotate it here.
  std::string big(3 * 1024 * 1024, 'x');
  ASSERT_FALSE(WriteFile(path, big));
  auto w = MustOpen(path, DefaultMaxBytes);
  // The path now holds an existing empty file, not "<missing>": rotation moved the old bytes aside
  // and recreated the path.
  EXPECT_EQ(Slurp(path), "");
  EXPECT_EQ(Slurp(path + ".1"), big);
  auto [n, err] = w->Write("after\n");
  EXPECT_FALSE(err);
  EXPECT_EQ(Slurp(path), "after\n");
}

TEST(LogfileWriter, LineThatWouldOverflowStartsNewFile) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  const int64_t max = 1000;
  // Worked case: 948 bytes already present plus a 100-byte line make 1048, over the 1000-byte cap.
  // The writer therefore rotates first instead of splitting the line.
  std::string head(max - 52, 'a');
  ASSERT_FALSE(WriteFile(path, head));
  auto w = MustOpen(path, max);
  std::string line(99, 'b');
  line += '\n';
  auto [n, err] = w->Write(line);
  // The full line length is reported even though the line went into the new file.
  EXPECT_EQ(n, 100u);
  EXPECT_FALSE(err);
  EXPECT_EQ(Slurp(path + ".1"), head);
  EXPECT_EQ(Slurp(path), line);
}

TEST(LogfileWriter, ExactFitStaysInFile) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  auto w = MustOpen(path, 10);
  w->Write("12345");
  w->Write("67890");  // reaches the cap exactly: no rotation
  EXPECT_EQ(Slurp(path), "1234567890");
  EXPECT_FALSE(FileExists(path + ".1"));
  // 10 + 1 = 11 exceeds the cap of 10, so this single byte triggers the rotation.
  w->Write("x");
  EXPECT_EQ(Slurp(path), "x");
  EXPECT_EQ(Slurp(path + ".1"), "1234567890");
}

TEST(LogfileWriter, LongLineIntoEmptyFileIsWrittenWhole) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  auto w = MustOpen(path, DefaultMaxBytes);
  std::string huge(3 * 1024 * 1024, 'z');
  // The line alone exceeds the cap, but the file is empty, so it is written whole and no `.1`
  // appears.
  auto [n, err] = w->Write(huge);
  EXPECT_EQ(n, huge.size());
  EXPECT_FALSE(err);
  EXPECT_EQ(Slurp(path), huge);
  EXPECT_FALSE(FileExists(path + ".1"));
}

TEST(LogfileWriter, SecondRotationReplacesOlderGeneration) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  // With a cap of 8, "first\n" (6 bytes) fits. Adding "second\n" (7) makes 13, so first moves to
  // .1. Adding "third\n" makes 13 again, so second overwrites .1.
  auto w = MustOpen(path, 8);
  w->Write("first\n");
  w->Write("second\n");
  w->Write("third\n");
  EXPECT_EQ(Slurp(path + ".1"), "second\n");
  EXPECT_EQ(Slurp(path), "third\n");
  EXPECT_FALSE(FileExists(path + ".2"));
}

TEST(LogfileWriter, WriteAfterCloseReopens) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  auto w = MustOpen(path, 100);
  w->Write("a\n");
  // Close reports no error, and the next Write reopens the same path and appends to it.
  EXPECT_FALSE(w->Close());
  auto [n, err] = w->Write("b\n");
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(err);
  EXPECT_EQ(Slurp(path), "a\nb\n");
}

TEST(LogfileWriter, FailedRenameKeepsAppending) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  // A non-empty directory where the older generation would go makes the rename fail.
  ASSERT_FALSE(MkdirAll(path + ".1/blocker"));
  // With a cap of 4, "abc\n" fills the file exactly. "def\n" then asks for a rotation whose rename
  // fails, yet the line is still appended and no error is returned.
  auto w = MustOpen(path, 4);
  w->Write("abc\n");
  auto [n, err] = w->Write("def\n");
  EXPECT_EQ(n, 4u);
  EXPECT_FALSE(err);
  EXPECT_EQ(Slurp(path), "abc\ndef\n");
}

TEST(LogfileWriter, OpenFailureIsReported) {
  fv::testing::TempDir dir;
  // The parent directory does not exist, so Open fails with an error classified as not-exist.
  auto w = Writer::Open(dir.file("missing/ferrovane.log"), 100);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(IsNotExist(w.error()));
}

TEST(LogfileWriter, ConcurrentLinesStayWholeAcrossRotations) {
  fv::testing::TempDir dir;
  std::string path = dir.file("ferrovane.log");
  // Four threads each write 500 lines of 41 bytes (40 letters and a newline), 82000 bytes in all,
  // forcing many rotations at 4096 bytes. Only the last two generations remain to inspect.
  auto w = MustOpen(path, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::string line = std::string(40, char('a' + t)) + "\n";
      for (int i = 0; i < 500; i++) w->Write(line);
    });
  }
  for (auto& th : threads) th.join();
  for (const std::string& f : {path, path + ".1"}) {
    std::string data = Slurp(f);
    // A size divisible by 41, with every 41-byte slice being one repeated letter plus a newline,
    // shows no write was cut or interleaved. At most 99 whole lines fit under 4096 bytes.
    ASSERT_EQ(data.size() % 41, 0u) << f;
    EXPECT_LE(data.size(), 4096u) << f;
    for (size_t off = 0; off < data.size(); off += 41) {
      EXPECT_EQ(data.substr(off, 41), std::string(40, data[off]) + "\n") << f << " @" << off;
    }
  }
}

}  // namespace
}  // namespace fv::logfile
