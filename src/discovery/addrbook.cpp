/*
 * Holds the latest known Peer for each device id behind one mutex, and keeps a wake signal per id
 * that Update fires whenever a peer's address set first appears or changes.
 */
#include "discovery/addrbook.h"

#include <algorithm>

namespace fv::discovery {

// Compares the two lists as sorted copies, so order does not matter but duplicate entries do.
bool sameAddrs(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  auto x = a, y = b;
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

bool AddrBook::Update(const Peer& peer) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer.DeviceID);
  // Other Peer fields are replaced without counting as a change; only a new id or a different
  // address set fires the wake.
  bool changed = it == peers_.end() || !sameAddrs(it->second.Addrs, peer.Addrs);
  peers_[peer.DeviceID] = peer;
  if (changed) {
    auto w = wake_.find(peer.DeviceID);
    if (w != wake_.end()) w->second.try_send(std::monostate{});
  }
  return changed;
}

std::optional<Peer> AddrBook::Get(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::vector<Peer> AddrBook::Peers() const {
  std::lock_guard lk(mu_);
  std::vector<Peer> out;
  out.reserve(peers_.size());
  for (const auto& [id, p] : peers_) out.push_back(p);
  return out;
}

WakeSignal AddrBook::Wake(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = wake_.find(id);
  // The signal is made on first request and kept, so Update can fire it for a peer that is seen
  // only later.
  if (it == wake_.end()) it = wake_.emplace(id, WakeSignal(1)).first;
  return it->second;
}

std::unique_ptr<AddrBook> NewAddrBook() { return std::make_unique<AddrBook>(); }

}  // namespace fv::discovery
