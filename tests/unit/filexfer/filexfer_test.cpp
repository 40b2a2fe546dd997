/*
 * Tests the file-transfer code in three groups: manifest validation, building and JSON encoding;
 * how the receive cache directory is chosen from the environment; and the full path from Send to a
 * Receiver. In the last group, Send writes frames to a Pipe, which passes each one straight to a
 * Receiver the way a connection reader would: Begin with the decoded manifest, Chunk for each
 * body, End with the decoded hashes, or Abort. For one transfer ID, Receiver calls must come in
 * that order. Begin registers the transfer and creates its directory, Chunk appends to a ".part"
 * file, and End checks the hashes and leaves final files without the suffix. A failed End or an
 * Abort removes the directory. manifestOf builds manifests with the fixed kID, so tests can call
 * the receiver directly with that ID.
 */
#include "filexfer/filexfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "base/fs.h"
#include "base/util.h"
#include "testsupport.h"

namespace fv::filexfer {
namespace {

using fv::testing::TempDir;

// The "sha256:" prefix matches the form of the hash values that End compares against.
std::string sha256Of(std::string_view data) { return "sha256:" + Sha256Hex(data); }

// Output is fixed by the seed, so a failing run repeats with the same bytes; char(rng()) keeps
// only the low byte of each draw.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

// On a read failure this records a test failure and returns an empty string, so later comparisons
// fail instead of dereferencing an error.
std::string fileContent(const std::string& path) {
  auto r = ReadFile(path);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// 32 lower-case hex characters; the validation cases show that an upper-case letter or one
// character fewer is refused.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Fields are filled in order: transfer ID, origin, timestamp, a total of 0, then the files. The
// total is then set to the sum of the sizes so the manifest passes the total check. For example,
// sizes 3 and 0 give 3.
Manifest manifestOf(std::vector<FileMeta> files) {
  Manifest m{kID, "aaaaaaaaaaaaaaaa", 1700000000000, 0, std::move(files)};
  for (const FileMeta& f : m.Files) m.TotalSize += f.Size;
  return m;
}

// ---------------------------------------------------------------------------------------------

TEST(ManifestTest, Validation) {
  struct Case {
    std::string name;
    Manifest m;
    std::string want;  // "" = valid
  };
  // Starts from a valid manifest whose indexes are 5 and 2, which are neither contiguous nor
  // sorted, and applies one change per case.
  auto with = [](std::function<void(Manifest&)> f) {
    Manifest m = manifestOf({{5, "a.txt", 3}, {2, "b", 0}});
    f(m);
    return m;
  };
  // 2^50 is the largest accepted file size; the "too large" case shows that 2^50 + 1 is refused.
  const int64_t big = int64_t(1) << 50;
  std::vector<Case> cases = {
      {"sparse indexes", with([](Manifest&) {}), ""},
      {"no files", manifestOf({}), ""},
      {"largest size", manifestOf({{0, "a", big}}), ""},
      {"upper-case id",
       with([](Manifest& m) { m.TransferID = "0123456789ABCDEF0123456789abcdef"; }),
       "filexfer: 非法传输 ID \"0123456789ABCDEF0123456789abcdef\""},
      {"short id", with([](Manifest& m) { m.TransferID.pop_back(); }),
       "filexfer: 非法传输 ID \"0123456789abcdef0123456789abcde\""},
      {"slash", with([](Manifest& m) { m.Files[1].RelPath = "a/b"; }),
       "filexfer: 非法文件名 \"a/b\""},
      {"dot dot", with([](Manifest& m) { m.Files[1].RelPath = ".."; }),
       "filexfer: 非法文件名 \"..\""},
      {"dot", with([](Manifest& m) { m.Files[0].RelPath = "."; }), "filexfer: 非法文件名 \".\""},
      {"empty name", with([](Manifest& m) { m.Files[0].RelPath = ""; }),
       "filexfer: 非法文件名 \"\""},
      {"zero byte", with([](Manifest& m) { m.Files[0].RelPath = std::string("x\0y", 3); }),
       "filexfer: 非法文件名 \"x\\x00y\""},
      {"same index", with([](Manifest& m) { m.Files[1].Index = 5; }),
       "filexfer: manifest 文件重复 5 \"b\""},
      {"same name", with([](Manifest& m) { m.Files[1].RelPath = "a.txt"; }),
       "filexfer: manifest 文件重复 2 \"a.txt\""},
      {"negative size", manifestOf({{0, "a", -1}}), "filexfer: 非法文件大小 -1"},
      {"too large", manifestOf({{0, "a", big + 1}}), "filexfer: 非法文件大小 1125899906842625"},
      {"wrong total", with([](Manifest& m) { m.TotalSize = 4; }),
       "filexfer: 文件大小之和 3 与声明总大小 4 不符"},
  };
  // ValidateManifest returns an Error whose message is empty when the manifest is valid.
  for (const Case& c : cases) EXPECT_EQ(ValidateManifest(c.m).message(), c.want) << c.name;

  // Thousands of files of the largest size: the running sum must not wrap around and meet a
  // declared total that wrapped the same way.
  Manifest huge;
  huge.TransferID = kID;
  // 16384 is 2^14 files of 2^50 bytes each. The true sum is 2^64, which wraps to exactly 0 in 64
  // bits, so the validator must catch the overflow itself and not compare the wrapped sum with the
  // total.
  for (int i = 0; i < 16384; i++) huge.Files.push_back({i, "f" + std::to_string(i), big});
  huge.TotalSize = int64_t(uint64_t(big) * 16384);  // 2^64 wraps to 0
  EXPECT_EQ(huge.TotalSize, 0);
  EXPECT_NE(ValidateManifest(huge).message().find("与声明总大小 0 不符"), std::string::npos);
}

TEST(ManifestTest, BuildManifest) {
  // The manifest keeps only the base name of each path and numbers files from 0 in list order. The
  // sum of 60 and 40 is exactly the cap of 100, which is allowed; a cap of 99 makes it tooLarge.
  std::vector<FileRef> files = {{"/home/u/a.txt", 60}, {"/tmp/dir/b", 40}};
  auto b = BuildManifest("aaaaaaaaaaaaaaaa", 42, files, 100);
  EXPECT_FALSE(b.tooLarge);
  EXPECT_TRUE(validTransferID(b.manifest.TransferID));
  EXPECT_EQ(b.manifest.Files, (std::vector<FileMeta>{{0, "a.txt", 60}, {1, "b", 40}}));
  EXPECT_EQ(b.manifest.TotalSize, 100);
  EXPECT_FALSE(ValidateManifest(b.manifest));
  // A different origin and timestamp with the same files gives a different transfer ID.
  EXPECT_NE(BuildManifest("o", 0, files, 100).manifest.TransferID, b.manifest.TransferID);
  EXPECT_TRUE(BuildManifest("o", 0, files, 99).tooLarge);
  // No cap given: 100 MiB.
  EXPECT_FALSE(BuildManifest("o", 0, {{"/a", DefaultSizeCap}}, 0).tooLarge);
  // A negative cap falls back to the default just as 0 does.
  EXPECT_TRUE(BuildManifest("o", 0, {{"/a", DefaultSizeCap + 1}}, -5).tooLarge);
}

TEST(ManifestTest, JsonBodies) {
  Manifest m = manifestOf({{0, "a<b>.txt", 3}, {1, "c", 0}});
  std::string enc = EncodeManifest(m);
  EXPECT_EQ(enc,
            "{\"transfer_id\":\"0123456789abcdef0123456789abcdef\",\"origin\":\"aaaaaaaaaaaaaaaa\","
            "\"timestamp\":1700000000000,\"total_size\":3,\"files\":[{\"index\":0,\"rel_path\":"
            "\"a\\u003cb\\u003e.txt\",\"size\":3},{\"index\":1,\"rel_path\":\"c\",\"size\":0}]}");
  auto back = DecodeManifest(enc);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_NE(EncodeManifest(manifestOf({})).find("\"files\":null}"), std::string::npos);

  EndInfo e{kID, {{2, "sha256:x"}, {10, "sha256:y"}}};
  std::string ee = EncodeEndInfo(e);
  // Hash keys are the file indexes as decimal strings, ordered as strings, so "10" comes before
  // "2".
  EXPECT_EQ(ee, "{\"transfer_id\":\"" + kID +
                    "\",\"hashes\":{\"10\":\"sha256:y\",\"2\":\"sha256:x\"}}");
  auto eb = DecodeEndInfo(ee);
  ASSERT_TRUE(eb.ok());
  EXPECT_EQ(*eb, e);

  // Missing keys read as zero; wrong types and bad keys are errors.
  auto partial = DecodeManifest("{\"transfer_id\":\"x\",\"unknown\":1}");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->TransferID, "x");
  EXPECT_TRUE(partial->Files.empty());
  // In order: a string timestamp, a fractional size, an object where an array belongs, a size
  // beyond int64, a top-level array, and truncated JSON.
  for (const char* bad : {"{\"timestamp\":\"1\"}", "{\"total_size\":1.5}", "{\"files\":{}}",
                          "{\"files\":[{\"size\":18446744073709551615}]}", "[1]", "{"}) {
    EXPECT_FALSE(DecodeManifest(bad).ok()) << bad;
  }
  // A non-numeric index key, a non-string hash, and an array in place of the hashes object.
  for (const char* bad : {"{\"hashes\":{\"x\":\"a\"}}", "{\"hashes\":{\"1\":2}}", "{\"hashes\":[]}"}) {
    EXPECT_FALSE(DecodeEndInfo(bad).ok()) << bad;
  }
}

// ---------------------------------------------------------------------------------------------

// Environment variables changed by a test and put back afterwards.
class EnvGuard {
 public:
  // The original value is saved only the first time a name is set, so repeated sets still restore
  // what was there before the guard. A null value unsets the variable.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Restores every touched variable, unsetting those that did not exist before.
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(CacheDirTest, Precedence) {
  // Null leaves a variable unset, and "" sets it to empty. The table shows the order of
  // precedence: a non-empty FERROVANE_CACHE_DIR is used as is; otherwise XDG_RUNTIME_DIR plus
  // "/ferrovane", with no doubled slash; then XDG_CACHE_HOME plus "/ferrovane"; then HOME plus
  // "/.cache/ferrovane". Empty values are skipped. A relative XDG_CACHE_HOME is an error and does
  // not fall through to HOME.
  struct Case {
    const char* cache;
    const char* runtime;
    const char* xdgCache;
    const char* home;
    std::string want;  // "" = error
  };
  std::vector<Case> cases = {
      {"/c/own", "/run/user/1000", "/xc", "/h", "/c/own"},
      {"", "/run/user/1000/", "/xc", "/h", "/run/user/1000/ferrovane"},
      {nullptr, nullptr, "/xc", "/h", "/xc/ferrovane"},
      {nullptr, "", "", "/h", "/h/.cache/ferrovane"},
      {nullptr, nullptr, "relative", "/h", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    // A fresh guard for each case restores the environment before the next case runs.
    EnvGuard env;
    env.set("FERROVANE_CACHE_DIR", c.cache);
    env.set("XDG_RUNTIME_DIR", c.runtime);
    env.set("XDG_CACHE_HOME", c.xdgCache);
    env.set("HOME", c.home);
    auto r = CacheDir();
    if (c.want.empty()) {
      EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(CacheDirTest, ReceiverUsesRuntimeDir) {
  TempDir tmp;
  EnvGuard env;
  env.set("FERROVANE_CACHE_DIR", nullptr);
  env.set("XDG_RUNTIME_DIR", tmp.path().c_str());
  // A Receiver built without a root takes its directory from CacheDir, which here resolves under
  // the runtime directory.
  Receiver r;
  ASSERT_FALSE(r.Begin(manifestOf({{0, "a", 1}})));
  std::string dir = tmp.path() + "/ferrovane/" + kID;
  EXPECT_EQ(r.ActiveDirs(), std::vector<std::string>{dir});
  EXPECT_TRUE(IsDir(dir));
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The transfer directory must give no permission bits to group or others.
  EXPECT_EQ(st.st_mode & 0077, 0u);
  ASSERT_FALSE(r.Chunk(kID, 0, std::string_view("z")));
  auto files = r.End(kID, {{0, sha256Of("z")}});
  ASSERT_TRUE(files.ok()) << files.error().message();
  EXPECT_EQ(files->at(0).Path, dir + "/a");
}

// ---------------------------------------------------------------------------------------------

// The receiving side of a connection, fed frame by frame the way the engine's reader does it.
struct Pipe {
  // Held by reference, so the Receiver must outlive the Pipe.
  Receiver& recv;
  std::vector<Frame> frames;  // copies of what went over, bodies dropped
  std::vector<size_t> chunkSizes;
  // Starts as an error, so a run that never delivers a file_end frame counts as a failure.
  Result<std::vector<FileRef>> result = Error::New("no file_end");
  bool aborted = false;

  Error operator()(const Frame& f) {
    // The stored copy keeps only headers for the order checks; the bodies are inspected here and
    // not kept.
    Frame copy = f;
    copy.Body = {};
    frames.push_back(copy);
    std::string_view body(reinterpret_cast<const char*>(f.Body.data()), f.Body.size());
    if (f.Type == MsgFileBegin) {
      auto m = DecodeManifest(body);
      EXPECT_TRUE(m.ok());
      EXPECT_EQ(m->TransferID, f.TransferID);
      EXPECT_FALSE(recv.Begin(*m));
    } else if (f.Type == MsgFileChunk) {
      chunkSizes.push_back(f.Body.size());
      EXPECT_FALSE(recv.Chunk(f.TransferID, f.FileIndex, f.Body));
    } else if (f.Type == MsgFileEnd) {
      auto e = DecodeEndInfo(body);
      EXPECT_TRUE(e.ok());
      result = recv.End(f.TransferID, e->Hashes);
    } else if (f.Type == MsgFileAbort) {
      aborted = true;
      recv.Abort(f.TransferID);
    }
    // Always reports success to Send, so receiver problems show up only as EXPECT failures and
    // never change Send's path.
    return {};
  }
};

class TransferTest : public ::testing::Test {
 protected:
  TempDir src;
  TempDir cache;
  // Members are initialised in declaration order, so cache must be declared before recv, which
  // takes its path.
  Receiver recv{cache.path()};

  // Writes the file into the source directory and returns a reference carrying its size, as Send
  // expects.
  FileRef put(const std::string& name, const std::string& data) {
    EXPECT_FALSE(WriteFile(src.file(name), data, 0644));
    return FileRef{src.file(name), int64_t(data.size())};
  }
};

TEST_F(TransferTest, RoundTrip) {
  // The sizes are chosen around ChunkSize: 600000 = 262144 + 262144 + 75712 gives three chunks,
  // the empty file gives none, and "exact" gives one full chunk.
  std::map<std::string, std::string> content = {
      {"big.bin", randomBytes(600000, 1)},
      {"empty", ""},
      {"note.txt", "hello"},
      {"exact", randomBytes(ChunkSize, 2)},
  };
  std::vector<FileRef> files;
  for (const char* n : {"big.bin", "empty", "note.txt", "exact"}) files.push_back(put(n, content[n]));
  auto built = BuildManifest("aaaaaaaaaaaaaaaa", 1, files, 0);
  const Manifest& m = built.manifest;

  Pipe pipe{recv};
  std::vector<int64_t> progress;
  Error err = Send(Context::Background(), std::ref(pipe), files,
                   [&](int64_t n) { progress.push_back(n); }, m);
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(pipe.result.ok()) << pipe.result.error().message();

  // There is no chunk for the empty file (index 1 is missing below) and no zero-length trailing
  // chunk after "exact", whose size is an exact multiple of the chunk size.
  EXPECT_EQ(pipe.chunkSizes,
            (std::vector<size_t>{262144, 262144, 75712, 5, 262144}));
  std::vector<int64_t> indexes;
  for (const Frame& f : pipe.frames)
    if (f.Type == MsgFileChunk) indexes.push_back(f.FileIndex);
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 0, 0, 2, 3}));
  EXPECT_EQ(pipe.frames.front().Type, MsgFileBegin);
  EXPECT_EQ(pipe.frames.back().Type, MsgFileEnd);
  // The last progress report equals the manifest's total size.
  EXPECT_EQ(progress.back(), m.TotalSize);

  // Received files land in the cache root under a directory named by the transfer ID, each under
  // its base name.
  std::string dir = cache.path() + "/" + m.TransferID;
  ASSERT_EQ(pipe.result->size(), 4u);
  for (size_t i = 0; i < files.size(); i++) {
    const FileRef& got = pipe.result->at(i);
    std::string name = files[i].Name();
    EXPECT_EQ(got.Path, dir + "/" + name);
    EXPECT_EQ(got.Size, files[i].Size);
    EXPECT_EQ(sha256Of(fileContent(got.Path)), sha256Of(content[name])) << name;
    // After End, no ".part" file is left beside a final file.
    EXPECT_FALSE(FileExists(got.Path + ".part"));
  }
  // A successful End unregisters the transfer.
  EXPECT_TRUE(recv.ActiveDirs().empty());
}

TEST_F(TransferTest, PartialNamesDoNotCollide) {
  // "x" arrives as "x.part", which is also the final name of the first file.
  std::vector<FileRef> files = {put("x.part", "first"), put("x", "second"),
                                put("x.part.part", "third")};
  auto m = BuildManifest("o", 1, files, 0).manifest;
  Pipe pipe{recv};
  ASSERT_FALSE(Send(Context::Background(), std::ref(pipe), files, nullptr, m));
  ASSERT_TRUE(pipe.result.ok()) << pipe.result.error().message();
  EXPECT_EQ(fileContent(pipe.result->at(0).Path), "first");
  EXPECT_EQ(fileContent(pipe.result->at(1).Path), "second");
  EXPECT_EQ(fileContent(pipe.result->at(2).Path), "third");
}

TEST_F(TransferTest, SenderFailuresAbort) {
  // Three chunks long, so a cancel after the first chunk still leaves chunks unsent.
  FileRef ok = put("ok", randomBytes(ChunkSize * 3, 3));
  struct Case {
    std::string name;
    std::vector<FileRef> files;
    bool cancelAfterFirstChunk;
    std::string wantPrefix;
  };
  // In the first case the second file cannot be opened, and the error message starts with "open"
  // and its path. In the second, the context is cancelled from inside the frame sink.
  std::vector<Case> cases = {
      {"missing file", {ok, FileRef{src.file("gone"), 1}}, false, "open " + src.file("gone")},
      {"cancelled", {ok}, true, "context canceled"},
  };
  for (const Case& c : cases) {
    Receiver r(cache.path());
    Pipe pipe{r};
    auto m = BuildManifest("o", 1, c.files, 0).manifest;
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelling inside the sink, right after the first chunk is handed over, makes Send see the
    // cancellation before it sends the second chunk.
    Error err = Send(ctx, [&](const Frame& f) {
      Error e = pipe(f);
      if (c.cancelAfterFirstChunk && f.Type == MsgFileChunk) cancel();
      return e;
    }, c.files, nullptr, m);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message().rfind(c.wantPrefix, 0), 0u) << err.message();
    ASSERT_TRUE(pipe.aborted) << c.name;
    // The sender's last frame is an abort, which carries the error message in its Origin field.
    EXPECT_EQ(pipe.frames.back().Type, MsgFileAbort);
    EXPECT_EQ(pipe.frames.back().Origin, err.message());
    // The receiver's Abort removed the partial directory.
    EXPECT_FALSE(IsDir(cache.path() + "/" + m.TransferID)) << c.name;
    if (c.cancelAfterFirstChunk) {
      EXPECT_EQ(pipe.chunkSizes.size(), 1u);
    }
  }

  // A broken connection ends the send with the send error.
  Error broken = Error::New("broken pipe");
  int calls = 0;
  auto m = BuildManifest("o", 1, {ok}, 0).manifest;
  // Fails on the second frame, the first chunk after file_begin. The sink's own error is returned
  // unchanged, not wrapped in another error.
  Error err = Send(Context::Background(), [&](const Frame& f) {
    return ++calls == 2 ? broken : Error();
  }, {ok}, nullptr, m);
  EXPECT_TRUE(err.is(broken));
}

// ---------------------------------------------------------------------------------------------

TEST_F(TransferTest, OverflowWritesNothing) {
  // File "a" may hold 10 bytes and "b" none.
  ASSERT_FALSE(recv.Begin(manifestOf({{0, "a", 10}, {1, "b", 0}})));
  ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("12345678")));
  // 8 + 3 = 11 exceeds 10, so the whole chunk is refused and a.part keeps its 8 bytes. Any byte
  // for the zero-size "b" overflows, and b.part is never created.
  EXPECT_TRUE(recv.Chunk(kID, 0, std::string_view("9ab")).is(ErrOverflow()));
  EXPECT_TRUE(recv.Chunk(kID, 1, std::string_view("x")).is(ErrOverflow()));
  std::string dir = cache.path() + "/" + kID;
  EXPECT_EQ(fileContent(dir + "/a.part"), "12345678");
  EXPECT_FALSE(FileExists(dir + "/b.part"));
  // Index 7 is not in the manifest.
  EXPECT_EQ(recv.Chunk(kID, 7, std::string_view("x")).message(), "filexfer: 非法文件索引 7");
  // The engine answers an overflow by aborting the transfer.
  recv.Abort(kID);
  EXPECT_FALSE(IsDir(dir));
}

TEST_F(TransferTest, ChunksOfFilesInTurnAppend) {
  // Only one ".part" file is kept open; going back to a file appends to it and its running
  // hash goes on where it stopped.
  ASSERT_FALSE(recv.Begin(manifestOf({{0, "a", 4}, {1, "b", 2}})));
  ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("ab")));
  ASSERT_FALSE(recv.Chunk(kID, 1, std::string_view("xy")));
  ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("cd")));
  // Each hash covers the whole file in arrival order, across the interleaved chunks.
  auto r = recv.End(kID, {{0, sha256Of("abcd")}, {1, sha256Of("xy")}});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(fileContent(r->at(0).Path), "abcd");
  EXPECT_EQ(fileContent(r->at(1).Path), "xy");
}

TEST_F(TransferTest, AbortRemovesPartialDirectory) {
  ASSERT_FALSE(recv.Begin(manifestOf({{0, "a", 10}})));
  ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("12345")));
  std::string dir = cache.path() + "/" + kID;
  EXPECT_EQ(recv.ActiveDirs(), std::vector<std::string>{dir});
  recv.Abort(kID);
  // A second Abort for a transfer already removed has no effect.
  recv.Abort(kID);  // unknown now: ignored
  EXPECT_FALSE(IsDir(dir));
  EXPECT_TRUE(recv.ActiveDirs().empty());
  Error err = recv.Chunk(kID, 0, std::string_view("6"));
  EXPECT_TRUE(err.is(ErrUnknownTransfer()));
  EXPECT_EQ(err.message(), "filexfer: 未知传输 " + kID);
  EXPECT_TRUE(recv.End(kID, {}).error().is(ErrUnknownTransfer()));
}

TEST_F(TransferTest, HashMismatchRemovesTransfer) {
  struct Case {
    std::string name;
    std::map<int64_t, std::string> hashes;
    std::string want;
  };
  // The cases are a wrong hash for "b", no hash at all for "b", and "sha256:" with no digest for
  // the empty file "c", which is refused even though "c" holds nothing.
  std::vector<Case> cases = {
      {"wrong hash", {{0, sha256Of("abc")}, {1, sha256Of("xyz")}}, "filexfer: 文件 b 校验失败"},
      {"missing hash", {{0, sha256Of("abc")}}, "filexfer: 文件 b 校验失败"},
      {"empty file", {{0, sha256Of("abc")}, {1, sha256Of("de")}, {2, "sha256:"}},
       "filexfer: 文件 c 校验失败"},
  };
  // The same receiver and kID serve every case. That only works because a failed End unregisters
  // the transfer; otherwise Begin would refuse the repeated ID.
  for (const Case& c : cases) {
    ASSERT_FALSE(recv.Begin(manifestOf({{0, "a", 3}, {1, "b", 2}, {2, "c", 0}})));
    ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("abc")));
    ASSERT_FALSE(recv.Chunk(kID, 1, std::string_view("de")));
    auto r = recv.End(kID, c.hashes);
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_FALSE(IsDir(cache.path() + "/" + kID)) << c.name;
    EXPECT_TRUE(recv.ActiveDirs().empty());
  }
}

TEST_F(TransferTest, BeginRefusals) {
  std::string dir = cache.path() + "/" + kID;
  // The bad name is refused before any directory is created.
  Manifest bad = manifestOf({{0, "../escape", 1}});
  EXPECT_EQ(recv.Begin(bad).message(), "filexfer: 非法文件名 \"../escape\"");
  EXPECT_FALSE(IsDir(dir));

  ASSERT_FALSE(recv.Begin(manifestOf({{0, "a", 1}})));
  // A second Begin with an ID that is still active is refused.
  EXPECT_EQ(recv.Begin(manifestOf({{0, "b", 1}})).message(), "filexfer: 传输 ID 重复 " + kID);
  // The first transfer is untouched by the refused second one.
  ASSERT_FALSE(recv.Chunk(kID, 0, std::string_view("q")));
  auto r = recv.End(kID, {{0, sha256Of("q")}});
  ASSERT_TRUE(r.ok()) << r.error().message();

  // A cache root that cannot be created fails Begin and leaves nothing registered.
  ASSERT_FALSE(WriteFile(cache.file("file"), "x"));
  Receiver blocked(cache.file("file"));
  EXPECT_TRUE(blocked.Begin(manifestOf({{0, "a", 1}})));
  EXPECT_TRUE(blocked.ActiveDirs().empty());
}

TEST_F(TransferTest, ConcurrentTransfers) {
  // Several transfers handled at once on different threads, as from several connections.
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after every thread is joined, so
  // no lock is needed.
  std::vector<Error> errs(4);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread's data is two chunks plus t bytes, built from its own seed. The test relies on
      // the four manifests getting distinct transfer IDs, since Begin refuses a repeated one.
      std::string data = randomBytes(ChunkSize * 2 + t, uint32_t(10 + t));
      std::string name = "f" + std::to_string(t);
      Manifest m = BuildManifest("o", 1, {{"/x/" + name, int64_t(data.size())}}, 0).manifest;
      if (Error e = recv.Begin(m)) { errs[t] = e; return; }
      // The last piece is t bytes long; for t = 0 there are exactly two full chunks.
      for (size_t off = 0; off < data.size(); off += ChunkSize) {
        std::string_view piece = std::string_view(data).substr(off, ChunkSize);
        if (Error e = recv.Chunk(m.TransferID, 0, piece)) { errs[t] = e; return; }
      }
      auto r = recv.End(m.TransferID, {{0, sha256Of(data)}});
      if (!r.ok()) { errs[t] = r.error(); return; }
      if (fileContent(r->at(0).Path) != data) errs[t] = Error::New("content differs");
    });
  }
  for (auto& th : threads) th.join();
  for (const Error& e : errs) EXPECT_FALSE(e) << e.message();
}

}  // namespace
}  // namespace fv::filexfer
