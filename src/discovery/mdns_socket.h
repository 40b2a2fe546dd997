// The multicast DNS sockets: UDP 5353 for IPv4 and IPv6, shared with other responders on the
// host (SO_REUSEADDR, SO_REUSEPORT), joined to 224.0.0.251 and ff02::fb on every interface that
// is up and multicast-capable, with loopback of our own multicasts on so that two instances on
// one host see each other.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fv::discovery {

constexpr uint16_t kMdnsPort = 5353;

struct Iface {
  int index = 0;
  std::string name;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  bool joined4 = false;  // member of 224.0.0.251 on this interface
  bool joined6 = false;  // member of ff02::fb on this interface
};

struct Packet {
  std::vector<uint8_t> data;
  int family = 0;  // AF_INET or AF_INET6
  int ifindex = 0;
  sockaddr_storage from{};
  socklen_t fromlen = 0;
  uint16_t from_port = 0;
};

class MdnsSocket {
 public:
  // Opens both families (one of them may be missing) and joins the groups. Fails when neither
  // family could be opened or no interface could be joined.
  static Result<std::unique_ptr<MdnsSocket>> Open();
  ~MdnsSocket();
  MdnsSocket(const MdnsSocket&) = delete;
  MdnsSocket& operator=(const MdnsSocket&) = delete;

  // The interfaces that were joined, as they were when the socket was opened.
  const std::vector<Iface>& ifaces() const { return ifaces_; }
  const Iface* iface(int index) const;

  // Waits for one datagram until `deadline` or Wake(). nullopt on time-out or wake-up.
  // Not thread-safe: one thread receives and sends.
  std::optional<Packet> Receive(Clock::time_point deadline);
  // Ends a Receive in progress (or the next one). Safe from any thread.
  void Wake();

  // Sends to the group of `family` on `ifc`. Errors are ignored: an interface that went down
  // must not stop the others.
  void SendMulticast(const Iface& ifc, int family, const std::vector<uint8_t>& b);
  // Sends straight back to the sender of `to`.
  void SendUnicast(const Packet& to, const std::vector<uint8_t>& b);

 private:
  MdnsSocket() = default;
  int fd4_ = -1;
  int fd6_ = -1;
  int wake_ = -1;  // eventfd
  std::vector<Iface> ifaces_;
};

// Lists the interfaces that are up and multicast-capable with their addresses.
std::vector<Iface> ListMulticastIfaces();

}  // namespace fv::discovery
