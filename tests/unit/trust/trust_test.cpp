/*
 * Tests trust::Store, which keeps paired devices in trust.json and removal times (tombstones) in
 * trust-removed.json under one directory. The cases cover Device::Valid, the exact file format and
 * mode, and Add replacing records and clearing tombstones. They also cover Merge and Reload adding
 * only unknown, untombstoned devices, pruning to 256 tombstones oldest first and exact fingerprint
 * matching. The rest cover Open rejecting malformed files, a failed write and concurrent use. Dev
 * builds valid devices from a seed, and FakeClock fixes the time the store stamps on new records.
 */
#include "trust/trust.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/util.h"
#include "testsupport.h"

namespace fv::trust {
namespace {

using fv::testing::TempDir;

std::string Slurp(const std::string& path) {
  auto r = ReadFile(path);
  // "<missing>" never equals any expected content, so a missing file fails the comparison.
  return r.ok() ? r.value() : std::string("<missing>");
}

// Names other than . and ..; empty when the directory cannot be opened.
std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    ::closedir(d);
  }
  return names;
}

std::string Upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
  return s;
}

// A well-formed device whose fingerprint is derived from seed.
Device Dev(const std::string& seed, const std::string& name = "dev", int64_t pairedAt = 0) {
  Device d;
  // 64 hex digits with the id as their first 16, the form TrustDevice.Valid accepts.
  d.Fingerprint = Sha256Hex(seed);
  d.DeviceID = d.Fingerprint.substr(0, 16);
  d.Name = name;
  d.Platform = "linux";
  d.PairedAt = pairedAt;
  return d;
}

// A clock the test moves by hand.
struct FakeClock {
  // Shared, so the function from options() sees times stored after the store was opened; it starts
  // at 1700000000.
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(1700000000);
  Options options() const {
    auto p = t;
    return Options{[p] { return p->load(); }};
  }
};

// Records a failure instead of aborting and returns nullptr when Open fails.
std::unique_ptr<Store> MustOpen(const std::string& dir, Options opts = {}) {
  auto s = Store::Open(dir, std::move(opts));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(TrustDevice, Valid) {
  const std::string fp = Sha256Hex("x");
  struct Case {
    const char* name;
    std::string id, fp;
    bool valid;
  };
  // One letter after the id part in upper case, so only the case makes it invalid.
  std::string upper = fp;
  // Searching from index 16 keeps the change out of the id, so id and fingerprint still agree on
  // their first 16 characters and only the letter case differs.
  size_t letter = fp.find_first_of("abcdef", 16);
  ASSERT_NE(letter, std::string::npos);
  upper[letter] = char(::toupper(upper[letter]));
  std::string nonhex = fp;
  nonhex[63] = 'g';
  const Case cases[] = {
      {"well formed", fp.substr(0, 16), fp, true},
      {"63 digits", fp.substr(0, 16), fp.substr(0, 63), false},
      {"65 digits", fp.substr(0, 16), fp + "0", false},
      {"upper-case letter", fp.substr(0, 16), upper, false},
      {"all upper case", Upper(fp.substr(0, 16)), Upper(fp), false},
      {"not hex", fp.substr(0, 16), nonhex, false},
      {"id not the prefix", fp.substr(1, 16), fp, false},
      {"id too short", fp.substr(0, 15), fp, false},
      {"id too long", fp.substr(0, 17), fp, false},
      {"empty", "", "", false},
  };
  for (const Case& tc : cases) {
    // Fields in the order id, name, platform, fingerprint, paired time.
    Device d{tc.id, "n", "linux", tc.fp, 0};
    EXPECT_EQ(d.Valid(), tc.valid) << tc.name;
  }
}

TEST(TrustStore, NewDirectoryIsEmptyAndAddWritesTrustFileOnly) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock.options());
  EXPECT_TRUE(s->List().empty());
  // Opening writes nothing; the directory stays empty until the first change.
  EXPECT_TRUE(ListDir(dir.path()).empty());

  Device a = Dev("a", "Alpha");
  ASSERT_FALSE(s->Add(a));
  EXPECT_EQ(ListDir(dir.path()), std::set<std::string>{"trust.json"});
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("trust.json").c_str(), &st), 0);
  // trust.json is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  a.PairedAt = 1700000000;  // filled in from the clock
  EXPECT_EQ(s->Get(a.DeviceID), a);
  // Exact format: two-space indent, keys in this order, no trailing newline.
  EXPECT_EQ(Slurp(dir.file("trust.json")),
            "[\n"
            "  {\n"
            "    \"device_id\": \"" + a.DeviceID + "\",\n"
            "    \"name\": \"Alpha\",\n"
            "    \"platform\": \"linux\",\n"
            "    \"fingerprint\": \"" + a.Fingerprint + "\",\n"
            "    \"paired_at\": 1700000000\n"
            "  }\n"
            "]");

  // Another store over the same directory sees it.
  auto again = MustOpen(dir.path());
  EXPECT_EQ(again->List(), std::vector<Device>{a});
}

TEST(TrustStore, AddReplacesAndKeepsGivenTime) {
  TempDir dir;
  auto s = MustOpen(dir.path());
  ASSERT_FALSE(s->Add(Dev("a", "Old", 5)));
  Device renamed = Dev("a", "New", 9);
  // Same id: the whole record is replaced, and a nonzero PairedAt (9) is kept rather than taken
  // from the clock.
  ASSERT_FALSE(s->Add(renamed));
  EXPECT_EQ(s->List(), std::vector<Device>{renamed});
}

TEST(TrustStore, MergeSkipsKnownEmptyAndTombstoned) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock.options());
  Device a = Dev("a", "Alpha", 10);
  ASSERT_FALSE(s->Add(a));
  Device gone = Dev("gone");
  // Removing an id that was never added still leaves a tombstone, which blocks gone below.
  ASSERT_FALSE(s->Remove(gone.DeviceID));

  Device b = Dev("b", "Beta");
  Device c = Dev("c", "Gamma", 77);
  Device noid = Dev("x");
  noid.DeviceID.clear();
  // Skipped: a (known, so not renamed), gone (tombstoned), noid (empty id) and the second b
  // (already added by this merge). Added: b, stamped with the clock since its time is 0, and c,
  // keeping 77. So n is 2.
  auto [n, err] = s->Merge({Dev("a", "Renamed", 99), gone, noid, b, c, Dev("b", "Dup")});
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(s->Get(a.DeviceID)->Name, "Alpha");  // never updated by a merge
  EXPECT_EQ(s->Get(a.DeviceID)->PairedAt, 10);
  EXPECT_EQ(s->Get(b.DeviceID)->Name, "Beta");
  EXPECT_EQ(s->Get(b.DeviceID)->PairedAt, 1700000000);
  EXPECT_EQ(s->Get(c.DeviceID)->PairedAt, 77);
  EXPECT_FALSE(s->Get(gone.DeviceID));
  EXPECT_FALSE(s->Get(""));

  // Written through: a fresh store sees the merged devices.
  EXPECT_EQ(MustOpen(dir.path())->List().size(), 3u);

  // Nothing new: nothing written.
  ASSERT_EQ(::unlink(dir.file("trust.json").c_str()), 0);
  // With trust.json deleted, a merge of known devices only must not write it back.
  auto [n2, err2] = s->Merge({a, b});
  EXPECT_EQ(n2, 0);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(FileExists(dir.file("trust.json")));
}

TEST(TrustStore, RemoveLeavesTombstoneThatAddClears) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock.options());
  Device a = Dev("a", "Alpha", 1);
  ASSERT_FALSE(s->Add(a));
  EXPECT_FALSE(FileExists(dir.file("trust-removed.json")));

  clock.t->store(1700000100);
  ASSERT_FALSE(s->Remove(a.DeviceID));
  EXPECT_FALSE(s->Get(a.DeviceID));
  // The tombstone file maps each id to its removal time, here the clock's 1700000100.
  EXPECT_EQ(Slurp(dir.file("trust.json")), "[]");
  EXPECT_EQ(Slurp(dir.file("trust-removed.json")),
            "{\n  \"" + a.DeviceID + "\": 1700000100\n}");

  // The roster of another device cannot bring it back...
  auto [n, err] = s->Merge({a});
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_FALSE(s->TrustsFingerprint(a.Fingerprint));

  // ...a new explicit pairing does, and clears the tombstone in memory and on disk.
  ASSERT_FALSE(s->Add(a));
  EXPECT_TRUE(s->TrustsFingerprint(a.Fingerprint));
  EXPECT_EQ(Slurp(dir.file("trust-removed.json")), "{}");
  // Merging and removing b makes the store write both files again; a fresh store still sees a, so
  // the cleared tombstone was not written back.
  auto [n2, err2] = s->Merge({Dev("b")});
  EXPECT_EQ(n2, 1);
  ASSERT_FALSE(s->Remove(Dev("b").DeviceID));
  auto fresh = MustOpen(dir.path());
  EXPECT_TRUE(fresh->Get(a.DeviceID));

  // Removing an id that was never stored still leaves a tombstone.
  Device never = Dev("never");
  ASSERT_FALSE(s->Remove(never.DeviceID));
  EXPECT_EQ(s->Merge({never}).first, 0);
}

TEST(TrustStore, TombstonesArePrunedOldestFirst) {
  TempDir dir;
  FakeClock clock;
  auto s = MustOpen(dir.path(), clock.options());
  std::vector<std::string> ids;
  // 257 removals at times 1700000000 + i: keeping 256 drops ids[0], the oldest, and keeps ids[1]
  // through ids[256].
  for (int i = 0; i < 257; i++) {
    ids.push_back(Dev("r" + std::to_string(i)).DeviceID);
    clock.t->store(1700000000 + i);
    ASSERT_FALSE(s->Remove(ids.back()));
  }
  auto removed = ParseRemoved(Slurp(dir.file("trust-removed.json")));
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(removed->size(), 256u);
  EXPECT_FALSE(removed->count(ids[0]));
  EXPECT_TRUE(removed->count(ids[1]));
  EXPECT_EQ(removed->at(ids[256]), 1700000256);
  // The pruned device may come back through a roster; the others may not.
  EXPECT_EQ(s->Merge({Dev("r0"), Dev("r1")}).first, 1);
  // r0 came back because its tombstone was pruned, while r1's still blocked it, hence the count of
  // 1.
  EXPECT_TRUE(s->Get(ids[0]));
}

TEST(TrustStore, TrustsFingerprintIsExact) {
  TempDir dir;
  auto s = MustOpen(dir.path());
  Device a = Dev("a");
  ASSERT_FALSE(s->Add(a));
  std::string upper = Upper(a.Fingerprint);
  ASSERT_NE(upper, a.Fingerprint);
  EXPECT_TRUE(s->TrustsFingerprint(a.Fingerprint));
  // Matching is exact: case, length and emptiness all count.
  EXPECT_FALSE(s->TrustsFingerprint(upper));
  EXPECT_FALSE(s->TrustsFingerprint(a.Fingerprint.substr(0, 63)));
  EXPECT_FALSE(s->TrustsFingerprint(""));
  EXPECT_FALSE(s->TrustsFingerprint(Dev("b").Fingerprint));
}

TEST(TrustStore, ReloadPicksUpAnotherProcessPairing) {
  TempDir dir;
  auto service = MustOpen(dir.path());
  Device x = Dev("x", "Laptop", 3);
  Device y = Dev("y", "Desk", 4);
  ASSERT_FALSE(service->Add(y));
  ASSERT_FALSE(service->Add(x));
  ASSERT_FALSE(service->Remove(x.DeviceID));  // the service now holds a tombstone for x

  // The pair command, a separate store over the same files, pairs x again and renames y.
  auto pairCmd = MustOpen(dir.path());
  // pairCmd was opened after the removal, so its Add of x clears the tombstone in the file.
  ASSERT_FALSE(pairCmd->Add(x));
  Device z = Dev("z", "Tablet", 5);
  ASSERT_FALSE(pairCmd->Add(z));
  Device yRenamed = y;
  yRenamed.Name = "Renamed";
  ASSERT_FALSE(pairCmd->Add(yRenamed));

  EXPECT_FALSE(service->TrustsFingerprint(x.Fingerprint));
  // Adds x and z (n = 2) but leaves y's name alone: Reload only adds unknown ids.
  auto [n, err] = service->Reload();
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(service->TrustsFingerprint(x.Fingerprint));
  EXPECT_TRUE(service->TrustsFingerprint(z.Fingerprint));
  EXPECT_EQ(service->Get(y.DeviceID)->Name, "Desk");  // existing entries are not updated
  EXPECT_EQ(service->Get(x.DeviceID), x);

  // x's tombstone is gone from the service's memory too: a later write keeps it cleared.
  ASSERT_FALSE(service->Remove(Dev("other").DeviceID));
  auto removed = ParseRemoved(Slurp(dir.file("trust-removed.json")));
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(removed->count(x.DeviceID));

  // Reloading again adds nothing.
  EXPECT_EQ(service->Reload().first, 0);
}

TEST(TrustStore, ReloadHonoursTombstonesInTheFile) {
  TempDir dir;
  auto service = MustOpen(dir.path());
  auto other = MustOpen(dir.path());
  Device x = Dev("x");
  ASSERT_FALSE(other->Add(x));
  // The tombstone file is overwritten to name x after other added it; Reload must follow the file
  // and skip x.
  ASSERT_FALSE(WriteFile(dir.file("trust-removed.json"), "{\"" + x.DeviceID + "\": 12}"));
  auto [n, err] = service->Reload();
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(service->Get(x.DeviceID));
}

TEST(TrustStore, ReloadErrorLeavesStoreUnchanged) {
  TempDir dir;
  auto s = MustOpen(dir.path());
  Device a = Dev("a", "dev", 5);
  ASSERT_FALSE(s->Add(a));
  ASSERT_FALSE(WriteFile(dir.file("trust.json"), "[{\"device_id\": "));
  // A truncated trust.json makes Reload fail with 0 added and the old list intact.
  auto [n, err] = s->Reload();
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(err);
  EXPECT_EQ(s->List(), std::vector<Device>{a});
}

TEST(TrustStore, OpenReadsFilesAndRejectsBadOnes) {
  const std::string fpA = Dev("a").Fingerprint;
  const std::string idA = fpA.substr(0, 16);
  struct Case {
    const char* name;
    const char* trust;    // nullptr: no file
    const char* removed;  // nullptr: no file
    bool ok;
    size_t devices;
  };
  const std::string twice = "[{\"device_id\": \"" + idA + "\", \"name\": \"first\"}, {\"device_id\": \"" +
                            idA + "\", \"name\": \"second\", \"unknown\": [1]}]";
  // Absent files and "null" load as empty. Entries need not pass Valid (the twice entries have no
  // fingerprint), unknown keys are ignored and a repeated id keeps the later entry. Wrong
  // top-level shapes or value types fail Open.
  const Case cases[] = {
      {"no files", nullptr, nullptr, true, 0},
      {"empty list", "[]", "{}", true, 0},
      {"null files", "null", "null", true, 0},
      {"duplicates: later wins", twice.c_str(), nullptr, true, 1},
      {"trust not json", "nope", nullptr, false, 0},
      {"trust empty file", "", nullptr, false, 0},
      {"trust object", "{}", nullptr, false, 0},
      {"device not object", "[1]", nullptr, false, 0},
      {"name wrong type", "[{\"name\": 5}]", nullptr, false, 0},
      {"paired_at fractional", "[{\"paired_at\": 1.5}]", nullptr, false, 0},
      {"removed not json", "[]", "{", false, 0},
      {"removed array", "[]", "[]", false, 0},
      {"removed time string", "[]", "{\"a\": \"1\"}", false, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own directory.
    TempDir dir;
    if (tc.trust) {
      ASSERT_FALSE(WriteFile(dir.file("trust.json"), tc.trust));
    }
    if (tc.removed) {
      ASSERT_FALSE(WriteFile(dir.file("trust-removed.json"), tc.removed));
    }
    auto s = Store::Open(dir.path());
    ASSERT_EQ(s.ok(), tc.ok) << (s.ok() ? "" : s.error().message());
    if (s.ok()) {
      EXPECT_EQ((*s)->List().size(), tc.devices);
    }
  }

  TempDir dir;
  ASSERT_FALSE(WriteFile(dir.file("trust.json"), twice));
  EXPECT_EQ(MustOpen(dir.path())->Get(idA)->Name, "second");
}

TEST(TrustStore, FailedRemoveWriteKeepsMemoryChangeAndNoTempFile) {
  TempDir dir;
  auto s = MustOpen(dir.path());
  Device a = Dev("a");
  ASSERT_FALSE(s->Add(a));
  // A non-empty directory where trust-removed.json goes makes the rename fail.
  ASSERT_FALSE(MkdirAll(dir.file("trust-removed.json/keep")));
  const std::string before = Slurp(dir.file("trust.json"));
  // The tombstone file is written first. Its failure returns an error, leaves the in-memory
  // removal in place and stops trust.json from being written, with no temp file left behind.
  Error err = s->Remove(a.DeviceID);
  EXPECT_TRUE(err);
  EXPECT_FALSE(s->Get(a.DeviceID));
  EXPECT_EQ(Slurp(dir.file("trust.json")), before);  // not written after the failure
  EXPECT_EQ(ListDir(dir.path()), (std::set<std::string>{"trust.json", "trust-removed.json"}));
}

TEST(TrustStore, ConcurrentReadersAndWriters) {
  TempDir dir;
  auto s = MustOpen(dir.path());
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // Copies are whole records even while writers replace entries.
      for (const Device& d : s->List()) EXPECT_TRUE(d.Valid());
      s->TrustsFingerprint(Dev("c1").Fingerprint);
    }
  });
  // Each pass adds a device, removes every third one (i = 0, 3, ..., 18: seven in all), merges a
  // new one and reloads.
  for (int i = 0; i < 20; i++) {
    Device d = Dev("c" + std::to_string(i));
    ASSERT_FALSE(s->Add(d));
    if (i % 3 == 0) {
      ASSERT_FALSE(s->Remove(d.DeviceID));
    }
    s->Merge({Dev("m" + std::to_string(i))});
    s->Reload();
  }
  stop = true;
  reader.join();
  // Disk and memory must agree; by the rules above both hold the 13 remaining c devices and the 20
  // m devices.
  EXPECT_EQ(MustOpen(dir.path())->List().size(), s->List().size());
}

}  // namespace
}  // namespace fv::trust
