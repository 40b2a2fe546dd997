// The built-in multicast DNS responder and browser behind DefaultFacility().
//
// Responder: publishes PTR <service>.<domain> -> <instance>.<service>.<domain>, SRV and TXT for
// the instance, and A/AAAA for its own host name "ferrovane-<instance>.local." (never the
// machine's host name, which avahi owns). TTLs: 120 s for SRV and addresses, 4500 s for PTR and
// TXT. It announces three times (0, 1 and 3 seconds after start), answers queries per interface
// with that interface's addresses (multicast, unicast when the question asks for it, and legacy
// unicast to queriers not on port 5353), honours known answers, multicasts a record on an
// interface at most once a second, and sends goodbyes (TTL 0) on shutdown.
//
// Browser: sends PTR queries at growing intervals (at once, then 1, 2, 4 ... seconds, at most
// BrowseTiming::max_query_interval apart) with its known answers, caches what it hears, sends
// follow-up queries for missing SRV/TXT or address records, and delivers an instance once it has
// SRV, TXT and at least one address, and again when any of that changes.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "discovery/facility.h"

namespace fv::discovery {

struct MdnsTiming {
  std::chrono::milliseconds announce_gap{1000};            // between the first two announcements
  std::chrono::milliseconds first_query_interval{1000};    // then doubling
  std::chrono::milliseconds max_query_interval{60 * 60 * 1000};
  std::chrono::milliseconds followup_delay{100};           // collect additionals before asking
};

// A facility with its own timing (DefaultFacility() uses the defaults).
std::shared_ptr<Facility> NewMdnsFacility(MdnsTiming timing = {});

// The host name published for an instance: "ferrovane-<instance>" reduced to letters, digits
// and '-', lower case, at most 63 bytes.
std::string HostLabelFor(const std::string& instance);

}  // namespace fv::discovery
