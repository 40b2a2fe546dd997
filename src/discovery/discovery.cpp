/*
 * Runs the two discovery loops on top of a Facility. Advertise rebuilds a key from the service and
 * the sorted local addresses on every check, and re-registers through Settings::registerFunc only
 * after a changed key has been seen twice in a row. Browse runs browseRound back to back, each
 * round with a fresh resolver. A reader thread turns that resolver's entries into Peers with
 * parseEntry and hands them to onPeer. Both loops space out failures with Settings::backoff or
 * retryBackoff and log only some of the failures.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "discovery/mdns_socket.h"
#include "i18n/i18n.h"

namespace fv::discovery {

namespace {

std::string JoinStrings(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string CutUTF8(std::string s, size_t n) {
  if (s.size() <= n) return s;
  // Steps back from byte n while it is a UTF-8 continuation byte (10xxxxxx), so the cut lands on
  // the start of a sequence. Example: "aé" (61 C3 A9) cut to 2 sees A9 at index 2, steps to 1 and
  // keeps "a".
  size_t i = n;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
  s.resize(i);
  return s;
}

// Logs the first failure of a run and then every tenth (10, 20, 30, ...), so a long outage does
// not flood the log.
bool LogThisFailure(int n) { return n == 1 || n % 10 == 0; }

}  // namespace

std::vector<std::string> localAddrs() {
  std::vector<std::string> out;
  char buf[INET6_ADDRSTRLEN];
  for (const Iface& ifc : ListMulticastIfaces()) {
    for (const auto& a : ifc.v4) {
      if (a[0] == 127) continue;
      out.emplace_back(inet_ntop(AF_INET, a.data(), buf, sizeof buf));
    }
    for (const auto& a : ifc.v6) {
      static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is reported in dotted IPv4 form from its last
      // four bytes, under the same loopback rule.
      if (std::equal(kMapped, kMapped + 12, a.begin())) {
        if (a[12] == 127) continue;
        out.emplace_back(inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf));
        continue;
      }
      in6_addr in;
      std::copy(a.begin(), a.end(), in.s6_addr);
      // Unspecified, loopback, multicast and link-local IPv6 addresses are dropped; what remains
      // is listed in IPv6 text.
      if (IN6_IS_ADDR_UNSPECIFIED(&in) || IN6_IS_ADDR_LOOPBACK(&in) || IN6_IS_ADDR_MULTICAST(&in) ||
          IN6_IS_ADDR_LINKLOCAL(&in))
        continue;
      out.emplace_back(inet_ntop(AF_INET6, a.data(), buf, sizeof buf));
    }
  }
  // Sorting and removing duplicates make the list, and so advertiseKey, independent of interface
  // order and of an address seen on two interfaces.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::unique_ptr<ServiceHandle>> Register(const Service& s) {
  return Register(s, *DefaultFacility());
}

Result<std::unique_ptr<ServiceHandle>> Register(const Service& s, Facility& facility) {
  // A TXT string holds at most 255 bytes; a very long device name is cut rather than making
  // the device undiscoverable.
  std::vector<std::string> txt = {"v=1", "id=" + s.DeviceID, CutUTF8("name=" + s.Name, 255),
                                  std::string("plat=") + kPlatform};
  auto r = facility.Register(s.DeviceID, kServiceType, kDomain, s.Port, txt);
  // A success that carries a null handle is turned into an error too, so callers get a non-null
  // handle or an error.
  if (!r.ok()) return Errorf("mDNS 注册失败: %w", r.error());
  if (!*r) return Errorf("mDNS 注册失败: %w", Error::New("no registration handle"));
  return std::move(*r);
}

std::string advertiseKey(const Service& s, const std::vector<std::string>& addrs) {
  return Sprintf("%s|%s|%d|%s", s.DeviceID, s.Name, s.Port, JoinStrings(addrs, ","));
}

std::chrono::milliseconds retryBackoff(int n) {
  // n is clamped to 0..6. So n=1 gives 2 s, n=5 gives 32 s, and n=6 or more gives 64 s, which is
  // then capped at 60 s; n<=0 gives 1 s.
  int exp = std::clamp(n, 0, 6);
  auto d = std::chrono::seconds(1) * (1 << exp);
  return std::min<std::chrono::milliseconds>(d, std::chrono::seconds(60));
}

void Advertise(const Context& ctx, const std::function<Service()>& svc, Logger& logger,
               const Settings& settings) {
  auto backoff = settings.backoff ? settings.backoff : retryBackoff;
  std::unique_ptr<ServiceHandle> reg;
  // regKey is the key the live registration was made for; lastKey is the key seen on the previous
  // check.
  std::string regKey, lastKey;
  int failures = 0;
  std::optional<Clock::time_point> retryAt;
  auto nextTick = Clock::now();
  for (;;) {
    Service s = svc();
    std::vector<std::string> addrs = settings.localAddrsFunc();
    std::string key = advertiseKey(s, addrs);

    // Replace the registration only once the change has been seen on two checks in a row.
    if (reg && regKey != key && key == lastKey) {
      logger.Print(i18n::Tf("discovery.reregister", JoinStrings(addrs, ", ")));
      reg->Shutdown();
      reg.reset();
      // Clearing retryAt lets the new registration be attempted on this same check.
      retryAt.reset();
    }
    if (!reg && (!retryAt || Clock::now() >= *retryAt)) {
      auto r = settings.registerFunc(s);
      if (r.ok() && *r) {
        reg = std::move(*r);
        regKey = key;
        failures = 0;
      } else {
        Error err = r.ok() ? Error::New("no registration handle") : r.error();
        failures++;
        auto wait = backoff(failures);
        // reg stays null after a failure, so later checks retry once retryAt has passed.
        retryAt = Clock::now() + wait;
        if (LogThisFailure(failures))
          logger.Print(i18n::Tf("discovery.register_fail", Duration(wait), err));
      }
    }

    // Checks keep a fixed cadence; when a check ran past its tick, the schedule restarts from now
    // instead of firing catch-up checks back to back.
    nextTick += settings.addrCheckInterval;
    if (nextTick < Clock::now()) nextTick = Clock::now() + settings.addrCheckInterval;
    if (ctx.wait_until(nextTick)) break;
    // Recorded only after the wait, so the next check compares against this one.
    lastKey = key;
  }
  if (reg) reg->Shutdown();
}

std::optional<Peer> parseEntry(const ServiceEntry& entry) {
  Peer p;
  for (const auto& s : entry.txt) {
    // Splits at the first '=', so values may contain '='. Strings without '=' are ignored, and a
    // repeated key keeps its last value.
    size_t eq = s.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(s.data(), eq);
    std::string val = s.substr(eq + 1);
    if (key == "id")
      p.DeviceID = std::move(val);
    else if (key == "name")
      p.Name = std::move(val);
    else if (key == "plat")
      p.Platform = std::move(val);
  }
  if (p.DeviceID.empty() || entry.port == 0) return std::nullopt;
  std::string port = std::to_string(entry.port);
  for (const auto* list : {&entry.ipv4, &entry.ipv6}) {
    for (const auto& a : *list) {
      // An address containing ':' is IPv6 and is bracketed: "fe80::1%eth0" with port 48512 gives
      // "[fe80::1%eth0]:48512". IPv4 addresses are listed first.
      if (a.find(':') != std::string::npos)
        p.Addrs.push_back("[" + a + "]:" + port);
      else
        p.Addrs.push_back(a + ":" + port);
    }
  }
  if (p.Addrs.empty()) return std::nullopt;
  return p;
}

Error browseRound(const Context& ctx, const std::string& selfID,
                  const std::function<void(const Peer&)>& onPeer, const Settings& settings) {
  // The round ends after browseRoundDur or when ctx ends; cancel is called on every return path.
  auto [round, cancel] = WithTimeout(ctx, settings.browseRoundDur);
  auto facility = settings.facility ? settings.facility : DefaultFacility();
  auto resolver = facility->NewResolver();
  if (!resolver.ok() || !*resolver) {
    cancel();
    return Errorf("创建 mDNS resolver 失败: %w",
                  resolver.ok() ? Error::New("no resolver") : resolver.error());
  }

  Chan<ServiceEntry> entries(8);
  // The reader gets its own copy of the channel and receives with a background context. So it
  // drains every queued entry until the channel is closed rather than stopping when the round
  // ends. Entries from this device are dropped.
  std::thread reader([&, entries]() mutable {
    while (auto e = entries.recv(Context::Background())) {
      auto p = parseEntry(*e);
      if (p && p->DeviceID != selfID) onPeer(*p);
    }
  });

  Error err = (*resolver)->Browse(round, kServiceType, kDomain, entries);
  if (err) {
    cancel();
    entries.close();
    reader.join();
    return Errorf("mDNS 浏览失败: %w", err);
  }
  // Blocks until the round's deadline passes or ctx ends.
  round.wait();
  // The facility closes the queue when the round ends; closing it here as well means a
  // facility that forgets cannot hang the loop. What is already queued is still read.
  entries.close();
  // Joining before returning ensures onPeer and the captured references are no longer in use once
  // browseRound returns.
  reader.join();
  cancel();
  return {};
}

Error Browse(const Context& ctx, const std::string& selfID,
             const std::function<void(const Peer&)>& onPeer, Logger& logger,
             const Settings& settings) {
  auto backoff = settings.backoff ? settings.backoff : retryBackoff;
  int failures = 0;
  while (!ctx.done()) {
    Error err = browseRound(ctx, selfID, onPeer, settings);
    // A failure seen after ctx ended is not counted, and a good round resets the count. A good
    // round returns only when its round ends, so the loop does not spin.
    if (err && !ctx.done()) {
      failures++;
      auto wait = backoff(failures);
      if (LogThisFailure(failures))
        logger.Print(i18n::Tf("discovery.browse_fail", Duration(wait), err));
      ctx.wait_for(wait);
    } else {
      failures = 0;
    }
  }
  return ctx.err();
}

}  // namespace fv::discovery
