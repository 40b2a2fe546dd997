/*
 * Implements the built-in Facility over multicast DNS. Each registration becomes an MdnsResponder
 * with its own socket and thread. The responder announces the PTR, SRV, TXT and per-interface
 * address records three times, answers queries until Shutdown, then sends the same records with
 * TTL 0. Each resolver's Browse starts an MdnsResolver thread that sends PTR queries at growing
 * intervals and learns instances and host addresses from responses. That thread also asks for
 * missing records, expires old ones, and sends an entry when an instance is complete and has
 * changed. The two classes share no state; MdnsFacility checks names and opens the sockets.
 */
#include "discovery/mdns.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "discovery/dnsmsg.h"
#include "discovery/mdns_socket.h"

namespace fv::discovery {

using namespace dns;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// TTLs in seconds: records tied to the host (SRV, A, AAAA) get 120, and PTR and TXT get 4500.
constexpr uint32_t kHostTTL = 120;    // SRV, A, AAAA
constexpr uint32_t kOtherTTL = 4500;  // PTR, TXT
// A querier whose source port is not 5353 gets every TTL capped at 10.
constexpr uint32_t kLegacyTTL = 10;   // answers to one-shot queriers not on port 5353
// At most 16 A and 16 AAAA records per interface go into one message.
constexpr size_t kMaxAddrsPerFamily = 16;

const Name& ServicesEnumName() {
  static const Name n = ParseDotted("_services._dns-sd._udp.local.");
  return n;
}

bool ClassMatches(uint16_t c) { return c == kClassIN || c == kClassANY; }
bool TypeMatches(uint16_t asked, uint16_t have) { return asked == have || asked == kTypeANY; }

// Tells records apart for the multicast rate limit by owner, type, address bytes and target, with
// names case-folded by NameKey. An instance's SRV and TXT differ by type, and two A records differ
// by address.
std::string RecordKey(const Record& r) {
  std::string k = NameKey(r.name);
  k += '/';
  k += std::to_string(r.type);
  k += '/';
  k.append(r.addr.begin(), r.addr.end());
  k += NameKey(r.target);
  return k;
}

// Linear SameData scan, so a record selected by two questions is listed once whatever its TTL.
void AppendUnique(std::vector<Record>& out, const Record& r) {
  for (const auto& o : out)
    if (o.SameData(r)) return;
  out.push_back(r);
}

// A 4-byte address is formatted as IPv4, any other size as IPv6.
std::string AddrText(const std::vector<uint8_t>& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.size() == 4 ? AF_INET : AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

// An empty first label is left out: Join("", "_ferrovane._tcp", "local.") gives {_ferrovane, _tcp,
// local}, and Join("dev1", ...) puts dev1 in front.
Name Join(const std::string& first, const std::string& service, const std::string& domain) {
  Name n;
  if (!first.empty()) n.push_back(first);
  for (auto& l : ParseDotted(service)) n.push_back(l);
  for (auto& l : ParseDotted(domain)) n.push_back(l);
  return n;
}

// ---------------------------------------------------------------------------------------------
// Responder

class MdnsResponder : public ServiceHandle {
 public:
  MdnsResponder(std::unique_ptr<MdnsSocket> sock, Name service, Name instance, Name host, int port,
                std::vector<std::string> txt, MdnsTiming timing)
      : sock_(std::move(sock)),
        service_(std::move(service)),
        instance_(std::move(instance)),
        host_(std::move(host)),
        port_(uint16_t(port)),
        txt_(std::move(txt)),
        timing_(timing) {
    // The thread starts in the body, after every member it uses has been initialized.
    th_ = std::thread([this] { Run(); });
  }
  // Shutdown joins the thread before any member is destroyed.
  ~MdnsResponder() override { Shutdown(); }

  void Shutdown() override {
    std::lock_guard lk(shutdown_mu_);
    if (!th_.joinable()) return;
    // The mutex serializes concurrent calls, and after the first join th_ is no longer joinable,
    // so later calls return at once. stop_ is set before Wake so the woken loop sees it and sends
    // the goodbye.
    stop_ = true;
    sock_->Wake();
    th_.join();
  }

 private:
  // Unlike SRV, TXT and the address records, PTR records go out without the cache-flush bit.
  Record Ptr() const {
    Record r;
    r.name = service_;
    r.type = kTypePTR;
    r.ttl = kOtherTTL;
    r.target = instance_;
    return r;
  }
  Record Srv() const {
    Record r;
    r.name = instance_;
    r.type = kTypeSRV;
    r.cache_flush = true;
    r.ttl = kHostTTL;
    r.port = port_;
    r.target = host_;
    return r;
  }
  Record Txt() const {
    Record r;
    r.name = instance_;
    r.type = kTypeTXT;
    r.cache_flush = true;
    r.ttl = kOtherTTL;
    r.txt = txt_;
    return r;
  }
  Record ServiceEnum() const {
    Record r;
    r.name = ServicesEnumName();
    r.type = kTypePTR;
    r.ttl = kOtherTTL;
    r.target = service_;
    return r;
  }
  // Address records of host_ built only from this interface's own addresses, at most
  // kMaxAddrsPerFamily of each type.
  std::vector<Record> Addrs(const Iface& ifc, uint16_t type) const {
    std::vector<Record> out;
    auto add = [&](const uint8_t* b, size_t n) {
      if (out.size() >= kMaxAddrsPerFamily) return;
      Record r;
      r.name = host_;
      r.type = type;
      r.cache_flush = true;
      r.ttl = kHostTTL;
      r.addr.assign(b, b + n);
      out.push_back(std::move(r));
    };
    if (type == kTypeA)
      for (const auto& a : ifc.v4) add(a.data(), a.size());
    else
      for (const auto& a : ifc.v6) add(a.data(), a.size());
    return out;
  }

  // An unsolicited response with PTR, SRV, TXT and the interface's addresses; a goodbye is the
  // same set with every TTL set to 0.
  Message Announcement(const Iface& ifc, bool goodbye) const {
    Message m;
    m.flags = Message::kFlagResponse | Message::kFlagAuthoritative;
    m.answers = {Ptr(), Srv(), Txt()};
    for (uint16_t t : {kTypeA, kTypeAAAA})
      for (auto& r : Addrs(ifc, t)) m.answers.push_back(std::move(r));
    if (goodbye)
      for (auto& r : m.answers) r.ttl = 0;
    return m;
  }

  // Builds one packet per interface from that interface's addresses and sends it over both IPv4
  // and IPv6; an interface whose message fails to encode is skipped.
  void SendToAll(bool goodbye) {
    for (const auto& ifc : sock_->ifaces()) {
      auto pkt = Encode(Announcement(ifc, goodbye));
      if (!pkt.ok()) continue;
      sock_->SendMulticast(ifc, AF_INET, *pkt);
      sock_->SendMulticast(ifc, AF_INET6, *pkt);
    }
  }

  // Replies to one query, choosing records by question name and type, and uses the addresses of
  // the interface the query arrived on.
  void Answer(const Packet& p, const Message& q) {
    if (q.is_response() || q.opcode() != 0) return;
    const Iface* ifc = sock_->iface(p.ifindex);
    if (!ifc) return;
    // A query from a source port other than 5353 comes from a one-shot (legacy) querier.
    bool legacy = p.from_port != kMdnsPort;

    std::vector<Record> answers, additionals;
    bool allUnicast = true;
    for (const auto& qu : q.questions) {
      if (!ClassMatches(qu.qclass)) continue;
      size_t before = answers.size();
      // A PTR question also gets SRV, TXT and the addresses as additionals, so the asker can
      // resolve the instance from one reply.
      if (NameEqual(qu.name, service_) && TypeMatches(qu.type, kTypePTR)) {
        AppendUnique(answers, Ptr());
        AppendUnique(additionals, Srv());
        AppendUnique(additionals, Txt());
        for (uint16_t t : {kTypeA, kTypeAAAA})
          for (const auto& r : Addrs(*ifc, t)) AppendUnique(additionals, r);
      }
      if (NameEqual(qu.name, ServicesEnumName()) && TypeMatches(qu.type, kTypePTR))
        AppendUnique(answers, ServiceEnum());
      if (NameEqual(qu.name, instance_)) {
        if (TypeMatches(qu.type, kTypeSRV)) {
          AppendUnique(answers, Srv());
          for (uint16_t t : {kTypeA, kTypeAAAA})
            for (const auto& r : Addrs(*ifc, t)) AppendUnique(additionals, r);
        }
        if (TypeMatches(qu.type, kTypeTXT)) AppendUnique(answers, Txt());
      }
      // For the host name, the asked family goes into answers and the other family into
      // additionals; ANY puts both in answers.
      if (NameEqual(qu.name, host_)) {
        for (uint16_t t : {kTypeA, kTypeAAAA}) {
          auto rs = Addrs(*ifc, t);
          for (const auto& r : rs) {
            if (TypeMatches(qu.type, t))
              AppendUnique(answers, r);
            else
              AppendUnique(additionals, r);
          }
        }
      }
      // allUnicast stays true only while every question that added answers had its unicast bit
      // set; questions that added nothing do not count.
      if (answers.size() > before && !qu.unicast) allUnicast = false;
    }

    // Known-answer suppression: the asker already holds these with at least half their TTL.
    auto known = [&](const Record& r) {
      // Example: our PTR has TTL 4500. An asker listing it with TTL 2250 or more suppresses it,
      // while one listing it with 2249 gets it again.
      for (const auto& k : q.answers)
        if (k.SameData(r) && k.ttl >= r.ttl / 2) return true;
      return false;
    };
    answers.erase(std::remove_if(answers.begin(), answers.end(), known), answers.end());
    // When every answer is already known, nothing is sent, even if additionals remain.
    if (answers.empty()) return;
    // Additionals that repeat an answer or that the asker already knows are dropped.
    additionals.erase(std::remove_if(additionals.begin(), additionals.end(),
                                     [&](const Record& r) {
                                       for (const auto& a : answers)
                                         if (a.SameData(r)) return true;
                                       return known(r);
                                     }),
                      additionals.end());

    Message m;
    m.flags = Message::kFlagResponse | Message::kFlagAuthoritative;
    if (legacy) {
      // A one-shot querier: echo the id and questions, short TTLs, no cache-flush bits.
      m.id = q.id;
      m.questions = q.questions;
      // Cleared so the echoed questions encode without the top class bit.
      for (auto& qq : m.questions) qq.unicast = false;
      for (auto* sec : {&answers, &additionals})
        for (auto& r : *sec) {
          // Example: a 4500 s TXT goes out with TTL 10.
          r.ttl = std::min(r.ttl, kLegacyTTL);
          r.cache_flush = false;
        }
      m.answers = std::move(answers);
      m.additionals = std::move(additionals);
      if (auto pkt = Encode(m); pkt.ok()) sock_->SendUnicast(p, *pkt);
      return;
    }
    // Every answering question asked for unicast: the reply goes straight to the sender with full
    // TTLs and no rate limit.
    if (allUnicast) {
      m.answers = std::move(answers);
      m.additionals = std::move(additionals);
      if (auto pkt = Encode(m); pkt.ok()) sock_->SendUnicast(p, *pkt);
      return;
    }
    // Multicast: a record goes out on an interface at most once a second.
    auto now = Clock::now();
    std::vector<Record> due;
    for (auto& r : answers) {
      // The key combines interface, address family and RecordKey, so one record may still go out
      // once a second on each interface and family.
      auto key = std::to_string(p.ifindex) + "/" + std::to_string(p.family) + "/" + RecordKey(r);
      auto it = last_multicast_.find(key);
      // A record multicast here less than a second ago is left out; otherwise its send time is
      // recorded now.
      if (it != last_multicast_.end() && now - it->second < seconds(1)) continue;
      last_multicast_[key] = now;
      due.push_back(std::move(r));
    }
    // Additionals go out only alongside at least one due answer.
    if (due.empty()) return;
    m.answers = std::move(due);
    m.additionals = std::move(additionals);
    // Sent by multicast on the interface and family the query arrived on.
    if (auto pkt = Encode(m); pkt.ok()) sock_->SendMulticast(*ifc, p.family, *pkt);
  }

  void Run() {
    // Announce at once, after announce_gap, and once more after twice that.
    auto start = Clock::now();
    std::vector<Clock::time_point> announce = {start, start + timing_.announce_gap,
                                               start + 3 * timing_.announce_gap};
    size_t next = 0;
    while (!stop_) {
      auto now = Clock::now();
      // continue re-reads the clock, so a late announcement is sent before the loop waits again.
      if (next < announce.size() && now >= announce[next]) {
        SendToAll(false);
        next++;
        continue;
      }
      // The receive wakes at the next announcement time while announcements remain, and after that
      // after at most 60 s or at Shutdown's Wake.
      auto deadline = next < announce.size() ? announce[next] : now + seconds(60);
      auto p = sock_->Receive(deadline);
      // No packet (deadline reached or woken): recheck stop_ and the schedule.
      if (!p) continue;
      // Packets that fail to parse are ignored.
      auto m = Parse(p->data);
      if (m.ok()) Answer(*p, *m);
      // The rate-limit map is emptied once it holds over 4096 keys, bounding its size; after that
      // any record may be multicast again at once.
      if (last_multicast_.size() > 4096) last_multicast_.clear();
    }
    // Goodbye, sent once stop_ has ended the loop.
    SendToAll(true);
  }

  std::unique_ptr<MdnsSocket> sock_;
  const Name service_, instance_, host_;
  const uint16_t port_;
  const std::vector<std::string> txt_;
  const MdnsTiming timing_;
  // Read and written only by the responder thread, in Answer and Run.
  std::map<std::string, Clock::time_point> last_multicast_;
  // Written by Shutdown on the caller's thread and read by Run.
  std::atomic<bool> stop_{false};
  std::mutex shutdown_mu_;
  std::thread th_;
};

// ---------------------------------------------------------------------------------------------
// Browser

class MdnsResolver : public Resolver {
 public:
  MdnsResolver(std::unique_ptr<MdnsSocket> sock, MdnsTiming timing)
      : sock_(std::move(sock)), timing_(timing) {}
  // Cancels the browse and joins its thread, so Run never outlives sock_ or the maps.
  ~MdnsResolver() override {
    if (cancel_) cancel_();
    if (th_.joinable()) th_.join();
  }

  Error Browse(const Context& ctx, const std::string& service, const std::string& domain,
               Chan<ServiceEntry> entries) override {
    Name svc = Join("", service, domain);
    // Only one browse is allowed per resolver. Both refusals close entries, as Resolver::Browse
    // requires.
    if (started_) {
      entries.close();
      return Error::New("mdns: this resolver is already browsing");
    }
    if (svc.empty() || NameWireLen(svc) > kMaxNameLen) {
      entries.close();
      return Error::New("mdns: invalid service name");
    }
    started_ = true;
    // A child context lets the destructor stop the browse even while ctx itself lives on.
    auto [c, cancel] = WithCancel(ctx);
    cancel_ = cancel;
    th_ = std::thread([this, c = c, svc, entries]() mutable { Run(c, svc, entries); });
    return {};
  }

 private:
  // received drives the one-second cache-flush window. ifindex gives a link-local address its zone
  // and keeps the same address heard on two interfaces as two entries.
  struct Addr {
    std::vector<uint8_t> addr;
    int ifindex = 0;
    Clock::time_point received, expiry;
  };
  // What has been heard about one instance. ptr_ttl keeps the original PTR TTL for known-answer
  // lists. A next_followup of max means no follow-up is scheduled. delivered and last hold the
  // entry last sent, to detect changes.
  struct Inst {
    Name name;
    bool ptr = false;
    uint32_t ptr_ttl = 0;
    Clock::time_point ptr_received, ptr_expiry;
    bool srv = false;
    Name target;
    uint16_t port = 0;
    Clock::time_point srv_expiry;
    bool txt = false;
    std::vector<std::string> strings;
    Clock::time_point txt_expiry;
    Clock::time_point next_followup = Clock::time_point::max();
    Clock::duration followup_gap{};
    bool delivered = false;
    ServiceEntry last;
  };

  static Clock::time_point Expiry(Clock::time_point now, uint32_t ttl) { return now + seconds(ttl); }

  // Folds every record of a response, in any section, into insts_ and hosts_.
  void Learn(const Packet& p, const Message& m, const Name& svc, Clock::time_point now) {
    std::vector<const Record*> recs;
    for (const auto* sec : {&m.answers, &m.authorities, &m.additionals})
      for (const auto& r : *sec) recs.push_back(&r);
    for (const Record* r : recs) {
      if (!ClassMatches(r->rclass)) continue;
      // Only PTRs from the browsed type to a direct child instance count; a TTL of 0 is a goodbye
      // and forgets the instance entirely.
      if (r->type == kTypePTR && NameEqual(r->name, svc) && IsChildOf(r->target, svc)) {
        auto key = NameKey(r->target);
        if (r->ttl == 0) {
          insts_.erase(key);
          continue;
        }
        Inst& in = insts_[key];
        in.name = r->target;
        in.ptr = true;
        in.ptr_ttl = r->ttl;
        in.ptr_received = now;
        in.ptr_expiry = Expiry(now, r->ttl);
      } else if ((r->type == kTypeSRV || r->type == kTypeTXT) && IsChildOf(r->name, svc)) {
        auto key = NameKey(r->name);
        auto it = insts_.find(key);
        if (r->ttl == 0) {
          if (it != insts_.end()) (r->type == kTypeSRV ? it->second.srv : it->second.txt) = false;
          continue;
        }
        Inst& in = insts_[key];
        in.name = r->name;
        if (r->type == kTypeSRV) {
          in.srv = true;
          in.target = r->target;
          in.port = r->port;
          in.srv_expiry = Expiry(now, r->ttl);
        } else {
          in.txt = true;
          in.strings = r->txt;
          in.txt_expiry = Expiry(now, r->ttl);
        }
      } else if ((r->type == kTypeA || r->type == kTypeAAAA) && !r->name.empty()) {
        auto& list = hosts_[NameKey(r->name)];
        size_t alen = r->type == kTypeA ? 4 : 16;
        // Only the record's own family is flushed. Two A records with cache-flush in one burst:
        // the first drops IPv4 entries older than a second, and the second keeps the entry the
        // first just added.
        if (r->cache_flush) {
          // A fresh authoritative set: forget what was heard more than a second ago.
          list.erase(std::remove_if(list.begin(), list.end(),
                                    [&](const Addr& a) {
                                      return a.addr.size() == alen && now - a.received > seconds(1);
                                    }),
                     list.end());
        }
        // An address counts as the same only if it was heard on the same interface.
        auto same = [&](const Addr& a) { return a.addr == r->addr && a.ifindex == p.ifindex; };
        auto it = std::find_if(list.begin(), list.end(), same);
        if (r->ttl == 0) {
          if (it != list.end()) list.erase(it);
          continue;
        }
        if (it == list.end()) {
          // At most 64 addresses per host name across both families; further new ones are ignored.
          if (list.size() >= 4 * kMaxAddrsPerFamily) continue;
          list.push_back(Addr{r->addr, p.ifindex, now, Expiry(now, r->ttl)});
        } else {
          it->received = now;
          it->expiry = Expiry(now, r->ttl);
        }
      }
    }
    // Bound what a noisy network can make us hold.
    while (insts_.size() > 1024) insts_.erase(std::prev(insts_.end()));
    while (hosts_.size() > 1024) hosts_.erase(std::prev(hosts_.end()));
  }

  // An instance with a PTR lives until the PTR expires, even while its SRV or TXT lapse; one
  // without a PTR lives while its SRV or TXT remains. Host lists drop expired addresses, and hosts
  // left empty are removed.
  void Expire(Clock::time_point now) {
    for (auto it = insts_.begin(); it != insts_.end();) {
      Inst& in = it->second;
      if (in.srv && now >= in.srv_expiry) in.srv = false;
      if (in.txt && now >= in.txt_expiry) in.txt = false;
      bool dead = in.ptr ? now >= in.ptr_expiry : (!in.srv && !in.txt);
      it = dead ? insts_.erase(it) : std::next(it);
    }
    for (auto it = hosts_.begin(); it != hosts_.end();) {
      auto& l = it->second;
      l.erase(std::remove_if(l.begin(), l.end(), [&](const Addr& a) { return now >= a.expiry; }),
              l.end());
      it = l.empty() ? hosts_.erase(it) : std::next(it);
    }
  }

  // An entry needs PTR, SRV, TXT and at least one usable address for the SRV target; instance is
  // the first label of the instance name.
  std::optional<ServiceEntry> Complete(const Inst& in) const {
    if (!in.ptr || !in.srv || !in.txt) return std::nullopt;
    auto h = hosts_.find(NameKey(in.target));
    if (h == hosts_.end()) return std::nullopt;
    ServiceEntry e;
    e.instance = in.name[0];
    e.host = NameString(in.target);
    e.port = in.port;
    e.txt = in.strings;
    for (const auto& a : h->second) {
      std::string text = AddrText(a.addr);
      // An fe80::/10 address gets "%<interface name>"; if that interface is no longer known, the
      // address is left out.
      if (a.addr.size() == 16 && a.addr[0] == 0xfe && (a.addr[1] & 0xc0) == 0x80) {
        // A link-local address is only usable with the interface it was heard on.
        const Iface* ifc = sock_->iface(a.ifindex);
        if (!ifc) continue;
        text += "%" + ifc->name;
      }
      auto& list = a.addr.size() == 4 ? e.ipv4 : e.ipv6;
      // The same text heard on two interfaces is listed once; link-local addresses differ by zone
      // and stay separate.
      if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(text);
    }
    if (e.ipv4.empty() && e.ipv6.empty()) return std::nullopt;
    return e;
  }

  // A query (id 0, no flags) with optional known answers, sent by multicast on every interface
  // over both families; if it fails to encode, nothing is sent.
  void SendQuery(const std::vector<Question>& qs, const std::vector<Record>& known) {
    Message m;
    m.questions = qs;
    m.answers = known;
    auto pkt = Encode(m);
    if (!pkt.ok()) return;
    for (const auto& ifc : sock_->ifaces()) {
      sock_->SendMulticast(ifc, AF_INET, *pkt);
      sock_->SendMulticast(ifc, AF_INET6, *pkt);
    }
  }

  void QueryPtr(const Name& svc, Clock::time_point now) {
    Question q;
    q.name = svc;
    q.type = kTypePTR;
    std::vector<Record> known;
    for (const auto& [k, in] : insts_) {
      if (!in.ptr) continue;
      auto left = std::chrono::duration_cast<seconds>(in.ptr_expiry - now).count();
      // Lists only PTRs with at least half their TTL left, stated with the seconds remaining. A
      // 4500 s PTR with 3000 s left is listed with TTL 3000; one with 2000 s left is not, since
      // 4000 < 4500.
      if (left <= 0 || uint64_t(left) * 2 < in.ptr_ttl) continue;
      Record r;
      r.name = svc;
      r.type = kTypePTR;
      r.ttl = uint32_t(left);
      r.target = in.name;
      known.push_back(std::move(r));
      // At most 64 known answers per query.
      if (known.size() >= 64) break;
    }
    SendQuery({q}, known);
  }

  // Asks for what instances still lack; schedules the next ask at a growing interval.
  void FollowUps(Clock::time_point now) {
    std::vector<Question> qs;
    for (auto& [k, in] : insts_) {
      bool needSrvTxt = in.ptr && (!in.srv || !in.txt);
      // needAddr applies only when the needed records are all present and Complete still finds no
      // usable address for the SRV target.
      bool needAddr = in.ptr && in.srv && !Complete(in);
      if (!needSrvTxt && !needAddr) {
        in.next_followup = Clock::time_point::max();
        continue;
      }
      // The first pass that sees a need only schedules: the first ask comes followup_delay later,
      // with first_query_interval as the gap after it.
      if (in.next_followup == Clock::time_point::max()) {
        in.next_followup = now + timing_.followup_delay;
        in.followup_gap = timing_.first_query_interval;
        continue;
      }
      if (now < in.next_followup) continue;
      in.next_followup = now + in.followup_gap;
      // Example with first_query_interval 1 s: asks at the delay, then 1, 2, 4, ... s apart,
      // capped at 60 s.
      in.followup_gap = std::min<Clock::duration>(in.followup_gap * 2, seconds(60));
      auto ask = [&](const Name& n, uint16_t t) {
        Question q;
        q.name = n;
        q.type = t;
        qs.push_back(std::move(q));
      };
      if (needSrvTxt) {
        if (!in.srv) ask(in.name, kTypeSRV);
        if (!in.txt) ask(in.name, kTypeTXT);
      } else {
        ask(in.target, kTypeA);
        ask(in.target, kTypeAAAA);
      }
      // Stops visiting instances once 32 questions are gathered; instances not visited are still
      // due and are asked on a later pass.
      if (qs.size() >= 32) break;
    }
    if (!qs.empty()) SendQuery(qs, {});
  }

  // Returns max when nothing is scheduled, so Run's std::min ignores it.
  Clock::time_point NextFollowUp() const {
    auto t = Clock::time_point::max();
    for (const auto& [k, in] : insts_) t = std::min(t, in.next_followup);
    return t;
  }

  // Sends each complete entry whose port, TXT, host or addresses differ from the last one sent for
  // that instance; a failed send stops the pass.
  void Deliver(const Context& ctx, Chan<ServiceEntry>& entries) {
    for (auto& [k, in] : insts_) {
      auto e = Complete(in);
      if (!e) continue;
      bool same = in.delivered && in.last.port == e->port && in.last.txt == e->txt &&
                  in.last.host == e->host && in.last.ipv4 == e->ipv4 && in.last.ipv6 == e->ipv6;
      if (same) continue;
      in.delivered = true;
      in.last = *e;
      if (!entries.send(std::move(*e), ctx)) return;
    }
  }

  void Run(Context ctx, Name svc, Chan<ServiceEntry> entries) {
    // Wakes the blocking Receive when the browse is cancelled, so the loop re-checks ctx.
    auto reg = ctx.on_cancel([this] { sock_->Wake(); });
    auto nextQuery = Clock::now();
    Clock::duration gap = timing_.first_query_interval;
    while (!ctx.done()) {
      auto now = Clock::now();
      // The first PTR query goes out at once; the gap then doubles up to max_query_interval.
      if (now >= nextQuery) {
        QueryPtr(svc, now);
        nextQuery = now + gap;
        gap = std::min<Clock::duration>(gap * 2, timing_.max_query_interval);
      }
      FollowUps(now);
      // Waking at least once a second keeps Expire running on a quiet network.
      auto deadline = std::min({nextQuery, NextFollowUp(), now + seconds(1)});
      auto p = sock_->Receive(deadline);
      now = Clock::now();
      // Learns only from packets sent from port 5353 that parse as standard responses with no
      // error code.
      if (p && p->from_port == kMdnsPort) {
        auto m = Parse(p->data);
        if (m.ok() && m->is_response() && m->opcode() == 0 && m->rcode() == 0) {
          Learn(*p, *m, svc, now);
          Deliver(ctx, entries);
        }
      }
      Expire(now);
    }
    // Closing the channel ends the receiving loop, as Resolver::Browse requires.
    entries.close();
  }

  std::unique_ptr<MdnsSocket> sock_;
  const MdnsTiming timing_;
  std::map<std::string, Inst> insts_;
  std::map<std::string, std::vector<Addr>> hosts_;
  bool started_ = false;
  CancelFunc cancel_;
  std::thread th_;
};

// ---------------------------------------------------------------------------------------------

class MdnsFacility : public Facility {
 public:
  explicit MdnsFacility(MdnsTiming t) : timing_(t) {}

  // Checks the instance label, port and TXT sizes and builds the service, instance and host names.
  // It then starts a responder on a socket opened just for it.
  Result<std::unique_ptr<ServiceHandle>> Register(const std::string& instance,
                                                  const std::string& service,
                                                  const std::string& domain, int port,
                                                  const std::vector<std::string>& txt) override {
    if (instance.empty() || instance.size() > kMaxLabelLen)
      return Error::New("mdns: instance name must be 1 to 63 bytes");
    if (port <= 0 || port > 65535) return Error::New("mdns: invalid port");
    for (const auto& s : txt)
      if (s.size() > 255) return Error::New("mdns: TXT string longer than 255 bytes");
    Name svc = Join("", service, domain);
    Name inst = Join(instance, service, domain);
    // Example: instance "dev1" in "local." gives host {ferrovane-dev1, local}.
    Name host = Join(HostLabelFor(instance), "", domain);
    // svc needs at least two labels; Join gives {_ferrovane, _tcp, local} for the standard type.
    if (svc.size() < 2 || NameWireLen(inst) > kMaxNameLen || NameWireLen(host) > kMaxNameLen)
      return Error::New("mdns: invalid service name");
    auto sock = MdnsSocket::Open();
    if (!sock.ok()) return sock.error();
    return std::unique_ptr<ServiceHandle>(new MdnsResponder(std::move(*sock), svc, inst, host,
                                                            port, txt, timing_));
  }

  Result<std::unique_ptr<Resolver>> NewResolver() override {
    auto sock = MdnsSocket::Open();
    if (!sock.ok()) return sock.error();
    return std::unique_ptr<Resolver>(new MdnsResolver(std::move(*sock), timing_));
  }

 private:
  MdnsTiming timing_;
};

}  // namespace

// Example: "Dev_01" gives "ferrovane-dev-01". ASCII letters are lower-cased, digits and '-' are
// kept, and every other byte, each byte of a UTF-8 character included, becomes '-'. The result is
// cut to 63 bytes.
std::string HostLabelFor(const std::string& instance) {
  std::string h = "ferrovane-";
  for (char c : instance) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    h += ok ? c : '-';
  }
  if (h.size() > kMaxLabelLen) h.resize(kMaxLabelLen);
  return h;
}

std::shared_ptr<Facility> NewMdnsFacility(MdnsTiming timing) {
  return std::make_shared<MdnsFacility>(timing);
}

std::shared_ptr<Facility> DefaultFacility() {
  // Created once, on the first call (a function-local static), and shared by every caller.
  static const std::shared_ptr<Facility> f = NewMdnsFacility();
  return f;
}

}  // namespace fv::discovery
