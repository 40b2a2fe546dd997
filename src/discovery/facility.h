// The mDNS/DNS-SD facility the discovery loops run on: register an instance, and browse a
// service type with a resolver. The built-in implementation (mdns.h) speaks multicast DNS
// itself; tests put a fake in its place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"

namespace fv::discovery {

// One resolved service instance as a browse delivers it.
struct ServiceEntry {
  std::string instance;           // the instance label, e.g. the device id
  std::string host;               // the SRV target, "ferrovane-<id>.local."
  int port = 0;
  std::vector<std::string> txt;   // in record order
  std::vector<std::string> ipv4;  // dotted text
  std::vector<std::string> ipv6;  // text form; link-local ones carry their zone ("fe80::1%eth0")
};

// A published instance; Shutdown withdraws it (goodbye packets) and is idempotent.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  virtual void Shutdown() = 0;
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Browses `service` ("_ferrovane._tcp") in `domain` ("local.") until ctx ends, sending each
  // resolved instance into `entries` (again whenever its data changes) and closing `entries`
  // when ctx ends. Returns at once; an error means browsing did not start (and `entries` is
  // closed). The resolver must outlive the browse: destroying it stops the browse.
  virtual Error Browse(const Context& ctx, const std::string& service, const std::string& domain,
                       Chan<ServiceEntry> entries) = 0;
};

class Facility {
 public:
  virtual ~Facility() = default;
  // Publishes `instance`.`service`.`domain` with its port and TXT strings on every suitable
  // interface until the handle is shut down.
  virtual Result<std::unique_ptr<ServiceHandle>> Register(const std::string& instance,
                                                          const std::string& service,
                                                          const std::string& domain, int port,
                                                          const std::vector<std::string>& txt) = 0;
  virtual Result<std::unique_ptr<Resolver>> NewResolver() = 0;
};

// The built-in multicast DNS facility (shared, stateless: every registration and resolver
// opens its own sockets in the network namespace of the calling thread).
std::shared_ptr<Facility> DefaultFacility();

}  // namespace fv::discovery
