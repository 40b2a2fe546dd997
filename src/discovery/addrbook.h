// The book of discovered devices that the dial loops read. It only grows: a device that stops
// answering keeps its last addresses, so a dial loop keeps trying them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"

namespace fv::discovery {

// One discovered device. Each address is ready to dial: "192.168.1.7:48512",
// "[2001:db8::5]:48512".
struct Peer {
  std::string DeviceID;
  std::string Name;
  std::string Platform;
  std::vector<std::string> Addrs;

  bool operator==(const Peer&) const = default;
};

// A wake-up signal: capacity 1, carries no data. Copies share the same queue.
using WakeSignal = Chan<std::monostate>;

// True when a and b hold the same addresses, in any order.
bool sameAddrs(const std::vector<std::string>& a, const std::vector<std::string>& b);

class AddrBook {
 public:
  AddrBook() = default;
  AddrBook(const AddrBook&) = delete;
  AddrBook& operator=(const AddrBook&) = delete;

  // Stores a copy of `peer` (name, platform and addresses replace the old ones). Returns
  // whether its address set changed, true for a new peer; then a pending wake-up is queued on
  // the peer's signal if it has one (never more than one pending).
  bool Update(const Peer& peer);
  // A copy of the peer, or nullopt.
  std::optional<Peer> Get(const std::string& id) const;
  // Copies of all peers, in no particular order.
  std::vector<Peer> Peers() const;
  // The wake-up signal of `id`, created on first use and kept for the life of the book.
  WakeSignal Wake(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Peer> peers_;
  std::map<std::string, WakeSignal> wake_;
};

std::unique_ptr<AddrBook> NewAddrBook();

}  // namespace fv::discovery
