// Clipboard history and the clean-up of the received-file cache.
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "sync/core.h"

namespace fv::sync {

using clipboard::ClipItem;

const Error& errNoHistory() {
  static const Error e = Error::New("history entry not found");
  return e;
}
const Error& ErrHistoryFilesGone() {
  static const Error e = Error::New("history files no longer exist");
  return e;
}

namespace {

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// The first n code points of s.
std::string cutRunes(const std::string& s, size_t n) {
  size_t i = 0;
  // DecodeRune's second value is the byte length of the code point at i, so the cut always falls
  // on a code point boundary: with s = "héllo" and n = 2, i ends at 3 and the result is "hé".
  // Shorter strings come back whole.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += DecodeRune(s, i).second;
  return s.substr(0, i);
}

std::string trimLocal(const std::string& name) {
  if (HasSuffix(name, ".local")) return name.substr(0, name.size() - 6);
  return name;
}

// Size counted against the history byte budget: the bytes of the text or image data. File lists
// count as zero, so trimHistoryLocked always keeps them.
int64_t itemSize(const ClipItem& it) {
  if (it.Type == clipboard::kTypeText) return int64_t(it.Text.size());
  if (it.Type == clipboard::kTypeImage) return int64_t(it.Image.size());
  return 0;
}

}  // namespace

std::string Core::historyLabel(const ClipItem& item) {
  if (item.Type == clipboard::kTypeText) {
    // Every run of white space becomes one blank; leading and trailing ones go.
    std::string words;
    bool pendingSpace = false;
    const std::string& s = item.Text;
    for (size_t i = 0; i < s.size();) {
      auto [r, n] = DecodeRune(s, i);
      if (isUnicodeSpace(r)) {
        // Blanks before the first word leave pendingSpace false. Blanks after the last word set
        // it, but no word follows to emit it. So "  hello \n\t world  " gives "hello world".
        pendingSpace = !words.empty();
      } else {
        if (pendingSpace) words += ' ';
        pendingSpace = false;
        words.append(s, i, n);
      }
      i += n;
    }
    if (words.empty()) return i18n::T("history.label.empty_text");
    if (RuneCount(words) > 36) return cutRunes(words, 36) + "…";
    return words;
  }
  if (item.Type == clipboard::kTypeFiles) {
    std::string names;
    for (size_t i = 0; i < item.Files.size(); ++i) {
      if (i) names += ", ";
      names += item.Files[i].Name();
    }
    if (RuneCount(names) > 34) names = cutRunes(names, 34) + "…";
    return "📎 " + names;
  }
  if (item.Type == clipboard::kTypeImage)
    return i18n::Tf("history.label.image", double(item.Image.size()) / 1024.0);
  return item.Type;
}

std::string Core::localName() {
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = trimLocal(cfg_->DeviceName);
  }
  if (name.empty()) return i18n::T("history.source.local");
  return name;
}

std::string Core::displayName(const std::string& name, const std::string& deviceID) {
  std::string n = trimLocal(name);
  // A non-empty name that trims to nothing, such as ".local", falls through to the device ID. IDs
  // longer than 8 bytes show only their first 8.
  if (!name.empty() && !n.empty()) return n;
  if (deviceID.size() > 8) return deviceID.substr(0, 8);
  if (!deviceID.empty()) return deviceID;
  return i18n::T("history.source.unknown");
}

void Core::addHistory(const std::string& source, const ClipItem& item) {
  std::string label = historyLabel(item);
  std::lock_guard lk(histMu_);
  // Equal hashes mean equal content, so the older copy goes. Re-adding an item moves it to the
  // front with a new id and time instead of listing it twice.
  hist_.remove_if([&](const histEntry& e) { return e.item.Hash == item.Hash; });
  ++histSeq_;
  hist_.push_front(histEntry{histSeq_, item, source, label, UnixMillis()});
  while (int64_t(hist_.size()) > historyCap) hist_.pop_back();
  trimHistoryLocked();
}

// Caller must hold histMu_. Walks from newest to oldest and keeps the first entry whatever its
// size, every zero-size entry, and any other entry that still fits historyBudget together with
// what was kept. With a budget of 100 and sizes 150, 30, 0, 80, only 150 and 0 survive, because
// the first already fills the budget.
void Core::trimHistoryLocked() {
  int64_t sum = 0;
  bool first = true;
  for (auto it = hist_.begin(); it != hist_.end();) {
    int64_t sz = itemSize(it->item);
    if (first || sz == 0 || sum + sz <= historyBudget) {
      sum += sz;
      ++it;
    } else {
      it = hist_.erase(it);
    }
    first = false;
  }
}

std::vector<HistoryItem> Core::History() {
  std::lock_guard lk(histMu_);
  std::vector<HistoryItem> out;
  for (const auto& e : hist_) out.push_back({e.id, e.item.Type, e.source, e.label, e.t});
  return out;
}

void Core::ClearHistory() {
  std::lock_guard lk(histMu_);
  hist_.clear();
}

Error Core::ApplyHistory(int64_t id) {
  ClipItem item;
  {
    std::lock_guard lk(histMu_);
    auto it = std::find_if(hist_.begin(), hist_.end(), [&](const histEntry& e) { return e.id == id; });
    if (it == hist_.end()) return errNoHistory();
    item = it->item;
  }
  if (item.Type == clipboard::kTypeFiles) {
    for (const auto& f : item.Files) {
      // One missing file makes the whole entry unusable. It is removed and the call fails, so
      // History no longer lists it.
      if (!FileExists(f.Path)) {
        std::lock_guard lk(histMu_);
        hist_.remove_if([&](const histEntry& e) { return e.id == id; });
        return ErrHistoryFilesGone();
      }
    }
  }
  if (item.Type == clipboard::kTypeImage) {
    if (auto px = clipboard::ImagePixelHash(item.Image)) imgEcho_.Add(*px);
  }
  int64_t now = nowMillis();
  std::string self;
  {
    std::lock_guard lk(mu_);
    // These are set before cb_->Write, so they already describe this item when the clipboard
    // changes. The recorded origin is this device.
    ignore_.Add(item.Hash);
    curHash_ = item.Hash;
    curTS_ = now;
    curOrigin_ = cfg_->DeviceID;
    self = cfg_->DeviceID;
    lastActivity_ = activityDesc("activity.sent", item.Type, now);
  }
  if (Error e = cb_ ? cb_->Write(item) : Error::New("no clipboard")) return e;
  // addHistory moves the entry to the front under a new id, so the id passed in no longer exists
  // afterwards.
  addHistory(localName(), item);
  if (item.Type == clipboard::kTypeFiles) {
    startFileSend(now, item);
  } else {
    Message m;
    m.Header.Type = transport::MsgClipUpdate;
    m.Header.ContentType = item.Type;
    m.Header.Origin = self;
    m.Header.Timestamp = now;
    m.Header.Hash = item.Hash;
    m.Body = item.Payload();
    broadcastClip(m);
  }
  log_->Print(i18n::Tf("sync.history.applied", item.Type));
  return Error();
}

// Purely lexical: no symlinks are resolved and the disk is not read. "/a/b/c" against "/a" gives
// "b/c" and true, and against "/a/x" gives "../b/c" and false. Equal paths give "." and true.
// Paths with no relative form, such as one absolute and one relative, give an empty result and
// false.
bool Core::isUnder(const std::string& path, const std::string& dir) {
  std::error_code ec;
  auto rel = std::filesystem::path(path).lexically_relative(std::filesystem::path(dir));
  if (rel.empty()) return false;
  std::string r = rel.generic_string();
  if (r == ".." || HasPrefix(r, "../")) return false;
  return true;
}

int64_t Core::cacheBudget(const std::string& root) {
  auto rt = GetEnv("XDG_RUNTIME_DIR");
  if (rt && !rt->empty() && isUnder(root, *rt)) return fileCacheBudgetTmpfs;
  return fileCacheBudget;
}

// Finds the directories of the files now on the clipboard through the history entries whose hash
// equals curHash_. Only directories under root are returned, and cleanFileCache keeps them.
std::vector<std::string> Core::currentFileDirs(const std::string& root) {
  std::string cur;
  {
    std::lock_guard lk(mu_);
    cur = curHash_;
  }
  std::vector<std::string> dirs;
  std::lock_guard lk(histMu_);
  for (const auto& e : hist_) {
    if (e.item.Type != clipboard::kTypeFiles || e.item.Hash != cur) continue;
    for (const auto& f : e.item.Files) {
      std::string d = DirName(f.Path);
      if (isUnder(d, root)) dirs.push_back(d);
    }
  }
  return dirs;
}

void Core::dropHistoryUnder(const std::vector<std::string>& dirs) {
  std::lock_guard lk(histMu_);
  hist_.remove_if([&](const histEntry& e) {
    if (e.item.Type != clipboard::kTypeFiles) return false;
    for (const auto& f : e.item.Files)
      for (const auto& d : dirs)
        if (isUnder(f.Path, d)) return true;
    return false;
  });
}

Result<std::string> Core::cacheRoot() {
  if (!timing_.cacheRoot.empty()) return timing_.cacheRoot;
  return filexfer::CacheDir();
}

void Core::cleanFileCache() {
  std::lock_guard lk(cacheMu_);
  auto root = cacheRoot();
  if (!root) return;
  std::vector<std::string> keep = recv_.ActiveDirs();
  for (auto& d : currentFileDirs(*root)) keep.push_back(d);
  int64_t budget = cacheBudget(*root);
  {
    std::lock_guard l2(mu_);
    // The budget is never below twice the file size cap: a 200 MB budget with a 500 MB cap becomes
    // 1000 MB.
    budget = std::max(budget, 2 * cfg_->FileSizeCapBytes());
  }
  auto removed = filexfer::CleanCache(*root, keep, fileCacheMaxAge, budget,
                                      std::chrono::system_clock::now());
  if (!removed || removed->empty()) return;
  log_->Print(i18n::Tf("sync.files.cache_cleaned", removed->size()));
  // History entries whose files were just deleted are removed, so they can no longer be listed or
  // applied.
  dropHistoryUnder(*removed);
}

}  // namespace fv::sync
