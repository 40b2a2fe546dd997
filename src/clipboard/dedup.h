// A short-lived set of hashes with which the sync engine recognises its own writes coming
// back from the clipboard.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace fv::clipboard {

class IgnoreSet {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using NowFunc = std::function<TimePoint()>;

  // An empty set whose entries live for ttl. now defaults to the wall clock.
  explicit IgnoreSet(std::chrono::milliseconds ttl, NowFunc now = nullptr);
  IgnoreSet(const IgnoreSet&) = delete;
  IgnoreSet& operator=(const IgnoreSet&) = delete;

  // Sweeps expired entries, then adds hash (or renews it) until now + ttl.
  void Add(const std::string& hash);
  // Sweeps expired entries; true when hash was present and not expired. The entry is removed
  // either way, so one Add swallows at most one echo.
  bool Take(const std::string& hash);
  // True when hash is present and not expired; removes nothing.
  bool Contains(const std::string& hash) const;

 private:
  void gcLocked(TimePoint now);
  TimePoint now() const { return now_ ? now_() : std::chrono::system_clock::now(); }

  mutable std::mutex mu;
  std::map<std::string, TimePoint> items;
  std::chrono::milliseconds ttl;
  NowFunc now_;
};

// The set as the engine makes it: IgnoreSet s = NewIgnoreSet(5s).
inline IgnoreSet NewIgnoreSet(std::chrono::milliseconds ttl) { return IgnoreSet(ttl); }

}  // namespace fv::clipboard
