/*
 * Opens one IPv4 and one IPv6 UDP socket bound to the mDNS port and joins the multicast group on
 * each interface that is up, multicast-capable and has an address of that family. Open must run
 * first. It keeps only the interfaces where at least one join succeeded, and Receive drops packets
 * that packet-info reports from any other interface. Receive waits on both sockets plus an
 * eventfd, so a Wake from another thread ends the wait early with no packet. The send helpers
 * reuse the same two sockets for every interface.
 */
#include "discovery/mdns_socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "discovery/dnsmsg.h"

namespace fv::discovery {

namespace {

const uint8_t kGroup4[4] = {224, 0, 0, 251};
const uint8_t kGroup6[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb};

Error SysError(const char* what) { return Error::New(std::string(what) + ": " + strerror(errno)); }

// On any failure after the socket exists, the fail lambda closes the descriptor before returning
// the error. Failures of the packet-info and hop-limit options are ignored, so the socket still
// opens without them.
Result<int> OpenFamily(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("mdns: socket");
  int one = 1;
  auto fail = [&](const char* what) {
    Error e = SysError(what);
    close(fd);
    return e;
  };
  // Both reuse options let this socket share port 5353 with other mDNS sockets on the machine;
  // without them bind fails when another responder is running.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return fail("SO_REUSEADDR");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) return fail("SO_REUSEPORT");
  if (family == AF_INET) {
    int ttl = 255;
    unsigned char loop = 1, mttl = 255;
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &mttl, sizeof mttl);
    setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) < 0)
      return fail("IP_MULTICAST_LOOP");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMdnsPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail("mdns: bind udp4");
  } else {
    int hops = 255;
    // Keeps IPv4-mapped traffic off the IPv6 socket, so each datagram arrives only on the socket
    // of its own family.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
    setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops);
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) < 0)
      return fail("IPV6_MULTICAST_LOOP");
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kMdnsPort);
    sa.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return fail("mdns: bind udp6");
  }
  return fd;
}

}  // namespace

// getifaddrs yields one entry per address, so entries are merged by interface name; the std::map
// also returns them sorted by name. It returns an empty list if getifaddrs fails, and drops
// interfaces whose index lookup gives 0.
std::vector<Iface> ListMulticastIfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) < 0) return {};
  std::map<std::string, Iface> byName;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST)) continue;
    Iface& ifc = byName[a->ifa_name];
    // An index of 0 marks an entry seen for the first time.
    if (ifc.index == 0) {
      ifc.name = a->ifa_name;
      ifc.index = int(if_nametoindex(a->ifa_name));
    }
    // Entries without an address still register the interface, but they add no address to it.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      ifc.v4.push_back(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      ifc.v6.push_back(b);
    }
  }
  freeifaddrs(list);
  std::vector<Iface> out;
  for (auto& [name, ifc] : byName)
    if (ifc.index > 0) out.push_back(std::move(ifc));
  return out;
}

// Either family may fail to open; only when both fail is the IPv4 error returned. On any early
// return, the unique_ptr destroys the object, which closes the descriptors already opened.
Result<std::unique_ptr<MdnsSocket>> MdnsSocket::Open() {
  std::unique_ptr<MdnsSocket> s(new MdnsSocket());
  auto r4 = OpenFamily(AF_INET);
  auto r6 = OpenFamily(AF_INET6);
  if (r4.ok()) s->fd4_ = *r4;
  if (r6.ok()) s->fd6_ = *r6;
  if (s->fd4_ < 0 && s->fd6_ < 0) return r4.error();
  s->wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->wake_ < 0) return SysError("mdns: eventfd");

  for (Iface& ifc : ListMulticastIfaces()) {
    // A family is joined only where the interface has an address of that family; an interface with
    // only IPv6 addresses joins only ff02::fb.
    if (s->fd4_ >= 0 && !ifc.v4.empty()) {
      ip_mreqn mr{};
      memcpy(&mr.imr_multiaddr, kGroup4, 4);
      mr.imr_ifindex = ifc.index;
      ifc.joined4 = setsockopt(s->fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    }
    if (s->fd6_ >= 0 && !ifc.v6.empty()) {
      ipv6_mreq mr{};
      memcpy(&mr.ipv6mr_multiaddr, kGroup6, 16);
      mr.ipv6mr_interface = unsigned(ifc.index);
      ifc.joined6 = setsockopt(s->fd6_, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &mr, sizeof mr) == 0;
    }
    if (ifc.joined4 || ifc.joined6) s->ifaces_.push_back(std::move(ifc));
  }
  if (s->ifaces_.empty()) return Error::New("mdns: no multicast-capable interface is up");
  return s;
}

MdnsSocket::~MdnsSocket() {
  if (fd4_ >= 0) close(fd4_);
  if (fd6_ >= 0) close(fd6_);
  if (wake_ >= 0) close(wake_);
}

const Iface* MdnsSocket::iface(int index) const {
  for (const auto& i : ifaces_)
    if (i.index == index) return &i;
  return nullptr;
}

// Each write adds to the eventfd counter, and Receive's single read clears it, so several wakes
// before one read collapse into one wakeup.
void MdnsSocket::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

// Returns the next packet from a joined interface, or nullopt when the deadline passes, poll
// fails, or Wake was called.
std::optional<Packet> MdnsSocket::Receive(Clock::time_point deadline) {
  for (;;) {
    // Drain whatever is already queued before sleeping.
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      Packet p;
      // One byte beyond kMaxPacket lets an oversized datagram be detected by its length as well as
      // by MSG_TRUNC.
      p.data.resize(dns::kMaxPacket + 1);
      iovec iov{p.data.data(), p.data.size()};
      alignas(cmsghdr) char ctl[256];
      msghdr mh{};
      mh.msg_name = &p.from;
      mh.msg_namelen = sizeof p.from;
      mh.msg_iov = &iov;
      mh.msg_iovlen = 1;
      mh.msg_control = ctl;
      mh.msg_controllen = sizeof ctl;
      ssize_t n = recvmsg(fd, &mh, 0);
      // Because the sockets are non-blocking, an empty queue fails here at once and the loop moves
      // on to the other socket.
      if (n < 0) continue;
      if ((mh.msg_flags & MSG_TRUNC) || size_t(n) > dns::kMaxPacket) continue;
      p.data.resize(size_t(n));
      p.fromlen = mh.msg_namelen;
      p.family = fd == fd4_ ? AF_INET : AF_INET6;
      for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo pi;
          memcpy(&pi, CMSG_DATA(c), sizeof pi);
          p.ifindex = pi.ipi_ifindex;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo pi;
          memcpy(&pi, CMSG_DATA(c), sizeof pi);
          p.ifindex = int(pi.ipi6_ifindex);
        }
      }
      if (p.family == AF_INET)
        p.from_port = ntohs(reinterpret_cast<sockaddr_in*>(&p.from)->sin_port);
      else
        p.from_port = ntohs(reinterpret_cast<sockaddr_in6*>(&p.from)->sin6_port);
      // Only traffic on the interfaces we joined counts.
      if (!iface(p.ifindex)) continue;
      return p;
    }

    auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Adding 1 ms stops a sub-millisecond remainder from rounding down to a zero timeout, which
    // would make the loop spin until the deadline. Long waits are capped at 60 s, and the loop
    // then recomputes the remaining time.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd pf[3];
    int n = 0;
    for (int fd : {fd4_, fd6_})
      if (fd >= 0) pf[n++] = {fd, POLLIN, 0};
    pf[n++] = {wake_, POLLIN, 0};
    int rc = poll(pf, nfds_t(n), int(std::min<long long>(ms, 60000)));
    // When EINTR interrupts poll, the loop simply starts again.
    if (rc < 0 && errno != EINTR) return std::nullopt;
    // The wake descriptor is always last in the array. Reading it resets the counter, so the next
    // poll does not return at once.
    if (pf[n - 1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t r = read(wake_, &v, sizeof v);
      return std::nullopt;
    }
  }
}

// The outgoing interface is set on each call because one socket serves every interface. Sends are
// skipped when that family's socket is missing or the group was not joined there, and send errors
// are ignored.
void MdnsSocket::SendMulticast(const Iface& ifc, int family, const std::vector<uint8_t>& b) {
  if (family == AF_INET) {
    if (fd4_ < 0 || !ifc.joined4) return;
    ip_mreqn mr{};
    mr.imr_ifindex = ifc.index;
    setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &mr, sizeof mr);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMdnsPort);
    memcpy(&sa.sin_addr, kGroup4, 4);
    sendto(fd4_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    if (fd6_ < 0 || !ifc.joined6) return;
    unsigned idx = unsigned(ifc.index);
    setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kMdnsPort);
    memcpy(&sa.sin6_addr, kGroup6, 16);
    // The scope id ties the link-local group address to this interface.
    sa.sin6_scope_id = idx;
    sendto(fd6_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
}

// Replies to the source address and port of the given packet, using the socket of that packet's
// family.
void MdnsSocket::SendUnicast(const Packet& to, const std::vector<uint8_t>& b) {
  int fd = to.family == AF_INET ? fd4_ : fd6_;
  if (fd < 0) return;
  sockaddr_storage dst = to.from;
  if (to.family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&dst);
    // A link-local IPv6 destination needs an interface to route through, so a missing scope is
    // filled in with the index of the interface the packet arrived on.
    if (IN6_IS_ADDR_LINKLOCAL(&s6->sin6_addr) && s6->sin6_scope_id == 0)
      s6->sin6_scope_id = uint32_t(to.ifindex);
  }
  sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&dst), to.fromlen);
}

}  // namespace fv::discovery
