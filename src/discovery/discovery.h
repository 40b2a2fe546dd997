// Advertising this device over mDNS and browsing for the others.
//
// Every device publishes one instance of "_ferrovane._tcp" in "local.": the instance name is
// the device id, the port is the sync port, and the TXT strings are, in this order, "v=1",
// "id=<device id>", "name=<device name>" and "plat=linux". Advertise keeps that record current
// as local addresses and the device name change; Browse reports every other device it hears.
// Both loops recover from failures by themselves with a bounded back-off.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "discovery/addrbook.h"
#include "discovery/facility.h"

namespace fv::discovery {

inline constexpr const char kServiceType[] = "_ferrovane._tcp";
inline constexpr const char kDomain[] = "local.";
inline constexpr const char kPlatform[] = "linux";

// What the engine asks to advertise.
struct Service {
  std::string DeviceID;
  std::string Name;
  int Port = 0;
};

// The local addresses that count for re-registration: on interfaces that are up and
// multicast-capable, not loopback, every IPv4 address (also IPv4-mapped ones) and every global
// unicast IPv6 address, as text, sorted bytewise, without duplicates.
std::vector<std::string> localAddrs();

// Publishes the record for `s` through `facility` (the built-in mDNS responder by default).
// Fails with "mDNS 注册失败: %w".
Result<std::unique_ptr<ServiceHandle>> Register(const Service& s);
Result<std::unique_ptr<ServiceHandle>> Register(const Service& s, Facility& facility);

// Knobs of the loops, with the production values. Tests replace them.
struct Settings {
  std::chrono::milliseconds addrCheckInterval{5000};
  std::chrono::milliseconds browseRoundDur{60000};
  std::function<std::vector<std::string>()> localAddrsFunc = localAddrs;
  std::function<Result<std::unique_ptr<ServiceHandle>>(const Service&)> registerFunc =
      [](const Service& s) { return Register(s); };
  // Where Browse gets its resolvers; null means DefaultFacility().
  std::shared_ptr<Facility> facility;
  // The wait after the n-th failure in a row (retryBackoff).
  std::function<std::chrono::milliseconds(int)> backoff;
};

// Keeps the service returned by `svc` published until ctx ends. `svc` is called on every check
// (every addrCheckInterval), so a new device name is picked up like an address change: a change
// seen on two checks in a row replaces the registration. Failed registrations are retried
// after retryBackoff. The registration is shut down when ctx ends.
void Advertise(const Context& ctx, const std::function<Service()>& svc, Logger& logger,
               const Settings& settings = Settings());

// Browses until ctx ends, calling onPeer (on one reader thread, one call at a time) for every
// entry that parses and is not this device. Each round (browseRoundDur) uses a fresh resolver,
// so a device that keeps answering is reported at least once a round. Returns ctx's error.
Error Browse(const Context& ctx, const std::string& selfID,
             const std::function<void(const Peer&)>& onPeer, Logger& logger,
             const Settings& settings = Settings());

// One browse round; Browse runs these back to back.
Error browseRound(const Context& ctx, const std::string& selfID,
                  const std::function<void(const Peer&)>& onPeer, const Settings& settings);

// The device an entry describes, or nullopt when it lacks an id, a port or an address.
std::optional<Peer> parseEntry(const ServiceEntry& entry);

// "<id>|<name>|<port>|<addr>,<addr>,...": what a registration was made for.
std::string advertiseKey(const Service& s, const std::vector<std::string>& addrs);

// 2, 4, 8, 16, 32 seconds for failures 1 to 5, then 60 seconds.
std::chrono::milliseconds retryBackoff(int n);

}  // namespace fv::discovery
