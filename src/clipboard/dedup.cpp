/*
 * Keeps each hash with its expiry time in a mutex-guarded map. Add and Take sweep expired entries
 * before acting, so the map stays small; Contains only checks the expiry and sweeps nothing.
 */
#include "clipboard/dedup.h"

namespace fv::clipboard {

IgnoreSet::IgnoreSet(std::chrono::milliseconds ttl, NowFunc now) : ttl(ttl), now_(std::move(now)) {}

void IgnoreSet::gcLocked(TimePoint now) {
  for (auto it = items.begin(); it != items.end();) {
    if (it->second < now)
      it = items.erase(it);
    else
      ++it;
  }
}

void IgnoreSet::Add(const std::string& hash) {
  const TimePoint t = now();
  std::lock_guard lk(mu);
  gcLocked(t);
  items[hash] = t + ttl;
}

bool IgnoreSet::Take(const std::string& hash) {
  const TimePoint t = now();
  std::lock_guard lk(mu);
  gcLocked(t);
  auto it = items.find(hash);
  if (it == items.end()) return false;
  // An entry whose expiry equals the current time still counts as live; only a strictly earlier
  // expiry is dead.
  const bool live = !(it->second < t);
  items.erase(it);
  return live;
}

bool IgnoreSet::Contains(const std::string& hash) const {
  const TimePoint t = now();
  std::lock_guard lk(mu);
  auto it = items.find(hash);
  return it != items.end() && !(it->second < t);
}

}  // namespace fv::clipboard
