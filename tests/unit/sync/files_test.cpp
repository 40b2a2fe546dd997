/*
 * Tests clipboard file transfer. FileDevice adds a private cache directory, passed to the engine
 * through Timing.cacheRoot. Some tests link two engines and copy files through the fake clipboard.
 * Others drive a RawPeer that sends hand-built file_begin and file_chunk frames and reads back the
 * file_abort that refuses them; the refusal reason travels in the header's Origin field.
 */
#include <filesystem>

#include "base/util.h"
#include "fixture.h"

namespace fv::sync::testing {
namespace {

using fv::testing::WaitFor;
namespace fs = std::filesystem;

struct FileDevice : Device {
  fv::testing::TempDir cache;
  explicit FileDevice(const std::string& name) : Device(name) {}
  // Use this instead of Start so that received files land under cache, where isUnder and
  // CacheEntries look for them.
  void StartWithCache() {
    Timing t = FastTiming();
    t.cacheRoot = cache.path();
    Start(t);
  }
  std::vector<std::string> CacheEntries() {
    std::vector<std::string> out;
    // Lists only top-level names, such as the per-transfer directory named by TransferID.
    for (auto& e : fs::directory_iterator(cache.path())) out.push_back(e.path().filename());
    return out;
  }
};

std::string sha(const std::string& path) {
  auto d = ReadFile(path);
  // An unreadable file gives an empty string, which never equals a real digest.
  return d ? Sha256Hex(*d) : "";
}

TEST(Files, CopiedFilesArriveVerifiedAndLandOnTheClipboard) {
  FileDevice a("alpha"), b("beta");
  a.StartWithCache();
  b.StartWithCache();
  Link(a, b);
  fv::testing::TempDir src;
  // The odd size and the varying byte pattern make a dropped, repeated or misplaced span change
  // the SHA-256.
  std::string big(700 * 1024 + 13, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + 7);
  ASSERT_FALSE(WriteFile(src.file("big.bin"), big));
  // A zero-length file checks that empty files are still created on the receiver.
  ASSERT_FALSE(WriteFile(src.file("empty.txt"), ""));
  auto item = clipboard::NewFilesItem({{src.file("big.bin"), int64_t(big.size())},
                                       {src.file("empty.txt"), 0}});
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(item); }));
  // Wider than the 10 s default, because roughly 700 KiB must cross as chunks.
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 1; }, 20s)) << a.log.All() << b.log.All();
  auto got = b.cb->Written()[0];
  ASSERT_EQ(got.Type, "files");
  ASSERT_EQ(got.Files.size(), 2u);
  EXPECT_EQ(got.Hash, item.Hash);  // same content hash on both sides
  EXPECT_EQ(sha(got.Files[0].Path), Sha256Hex(big));
  EXPECT_EQ(fs::file_size(got.Files[1].Path), 0u);
  EXPECT_TRUE(Core::isUnder(got.Files[0].Path, b.cache.path()));
  // History and the log line follow the clipboard write.
  EXPECT_TRUE(WaitFor([&] { return b.log.Has("Received remote file(s) ← " + a.id->DeviceID + " (2 file(s))"); }));
  // The sender's transfer state is cleared once the transfer completes.
  EXPECT_TRUE(WaitFor([&] { return !a.core->fileXferSnapshot(); }));
  ASSERT_FALSE(b.core->History().empty());
  EXPECT_EQ(b.core->History()[0].Type, "files");
}

TEST(Files, OverTheCapBecomesATextOfNames) {
  FileDevice a("alpha"), b("beta");
  // Two 800 KiB files total 1638400 bytes, above a 1 MB cap, so the sender falls back to sending
  // their base names as newline-joined text.
  a.cfg->FileSizeCapMB = 1;
  a.StartWithCache();
  b.StartWithCache();
  Link(a, b);
  fv::testing::TempDir src;
  ASSERT_FALSE(WriteFile(src.file("one.bin"), std::string(800 * 1024, 'x')));
  ASSERT_FALSE(WriteFile(src.file("two.bin"), std::string(800 * 1024, 'y')));
  auto item = clipboard::NewFilesItem({{src.file("one.bin"), 800 * 1024}, {src.file("two.bin"), 800 * 1024}});
  ASSERT_TRUE(WaitFor([&] { return a.cb->Copy(item); }));
  ASSERT_TRUE(WaitFor([&] { return b.cb->Written().size() == 1; })) << a.log.All();
  EXPECT_EQ(b.cb->Written()[0].Type, "text");
  EXPECT_EQ(b.cb->Written()[0].Text, "one.bin\ntwo.bin");
  EXPECT_TRUE(a.log.Has("exceeds the cap"));
}

Message beginFrame(const filexfer::Manifest& m) {
  Message f;
  f.Header.Type = "file_begin";
  // The TransferID goes in the header as well as in the encoded manifest.
  f.Header.TransferID = m.TransferID;
  std::string body = filexfer::EncodeManifest(m);
  f.Body.assign(body.begin(), body.end());
  return f;
}

filexfer::Manifest manifestFor(const std::string& origin, int64_t ts, int64_t size) {
  filexfer::Manifest m;
  m.TransferID = filexfer::newID();
  m.Origin = origin;
  m.Timestamp = ts;
  m.TotalSize = size;
  // The single file's size equals TotalSize, so the manifest is consistent until a test alters it.
  m.Files = {{0, "a.txt", size}};
  return m;
}

// Sends a file_begin and returns the reason of the file_abort that answers it.
std::string refusalFor(RawPeer& p, const Message& begin) {
  // Send returns an Error that is set on failure, hence the truthiness test.
  if (p.conn->Send(begin)) return "send failed";
  auto r = p.Next();
  if (!r) return "no answer: " + r.error().message();
  if (r->Header.Type != "file_abort") return "unexpected " + r->Header.Type;
  EXPECT_EQ(r->Header.TransferID, begin.Header.TransferID);
  // The refusal reason is carried in Origin.
  return r->Header.Origin;
}

TEST(Files, RefusalsAreSeenOnTheWire) {
  FileDevice a("alpha");
  a.cfg->FileSizeCapMB = 1;
  a.StartWithCache();
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  const std::string pid = p.dev.id->DeviceID;
  int64_t now = UnixMillis();

  // 2 MiB exceeds the 1 MB cap, so the reason is too_large.
  EXPECT_EQ(refusalFor(p, beginFrame(manifestFor(pid, now, 2 * 1024 * 1024))), "too_large");
  auto bad = manifestFor(pid, now, 5);
  bad.Files[0].RelPath = "../x";
  EXPECT_EQ(refusalFor(p, beginFrame(bad)), "invalid");
  auto upper = manifestFor(pid, now, 5);
  for (auto& c : upper.TransferID) c = char(std::toupper(c));
  // Only the case of the ID changed, so the ID check is case-sensitive.
  EXPECT_EQ(refusalFor(p, beginFrame(upper)), "invalid");
  auto wrongTotal = manifestFor(pid, now, 5);
  wrongTotal.TotalSize = 6;
  // TotalSize 6 no longer matches the file sum of 5.
  EXPECT_EQ(refusalFor(p, beginFrame(wrongTotal)), "invalid");
  // A newer clip makes an older transfer stale.
  ASSERT_FALSE(p.SendClip("newer text", pid, now + 60000));
  ASSERT_TRUE(WaitFor([&] { return a.cb->Written().size() == 1; }));
  EXPECT_EQ(refusalFor(p, beginFrame(manifestFor(pid, now, 5))), "stale");
  // A chunk past the declared size: overflow, and the directory goes at once.
  auto ok = manifestFor(pid, now + 120000, 3);
  ASSERT_FALSE(p.conn->Send(beginFrame(ok)));
  // The transfer directory appears only after acceptance, so the chunk is sent only once the
  // transfer is live.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(a.cache.path() + "/" + ok.TransferID); }));
  Message chunk;
  chunk.Header.Type = "file_chunk";
  chunk.Header.TransferID = ok.TransferID;
  chunk.Body = Bytes{1, 2, 3, 4};
  ASSERT_FALSE(p.conn->Send(chunk));
  auto r = p.Next();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Header.Type, "file_abort");
  EXPECT_EQ(r->Header.Origin, "overflow");
  EXPECT_FALSE(fs::exists(a.cache.path() + "/" + ok.TransferID));
}

TEST(Files, DisabledAndDisconnectMidTransfer) {
  FileDevice a("alpha");
  a.cfg->SyncFiles = false;
  a.StartWithCache();
  RawPeer p("gamma");
  ASSERT_FALSE(a.trust->Add(p.dev.AsTrusted()));
  ASSERT_FALSE(p.Connect(a));
  const std::string pid = p.dev.id->DeviceID;
  // With SyncFiles off, even a valid manifest is refused as disabled.
  EXPECT_EQ(refusalFor(p, beginFrame(manifestFor(pid, UnixMillis(), 5))), "disabled");

  FileDevice b("beta");
  b.StartWithCache();
  RawPeer q("delta");
  ASSERT_FALSE(b.trust->Add(q.dev.AsTrusted()));
  ASSERT_FALSE(q.Connect(b));
  auto m = manifestFor(q.dev.id->DeviceID, UnixMillis() + 1000, 10);
  ASSERT_FALSE(q.conn->Send(beginFrame(m)));
  Message chunk;
  chunk.Header.Type = "file_chunk";
  chunk.Header.TransferID = m.TransferID;
  // 3 of the declared 10 bytes, so the transfer stays incomplete.
  chunk.Body = Bytes{1, 2, 3};
  ASSERT_FALSE(q.conn->Send(chunk));
  // The snapshot confirms the transfer is in progress before the connection is dropped.
  ASSERT_TRUE(WaitFor([&] { return b.core->fileXferSnapshot().has_value(); }));
  q.conn->Close();
  ASSERT_TRUE(WaitFor([&] { return b.log.Has("Peer disconnected"); }));
  // The partial transfer directory must be removed after the disconnect.
  ASSERT_TRUE(WaitFor([&] { return b.CacheEntries().empty(); })) << b.log.All();
  EXPECT_FALSE(b.core->fileXferSnapshot().has_value());
}

}  // namespace
}  // namespace fv::sync::testing
