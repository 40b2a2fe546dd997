// Channel: the KVM messages over one framed connection, and the Hello a target announces its
// screen with. The channel holds the connection and nothing else; the connection serialises
// writes, so several threads may send.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "input/backend.h"
#include "transport/conn.h"
#include "transport/message.h"

namespace fv::kvm {

// Settings both ends apply to a KVM connection before use.
inline constexpr int64_t kvmMaxBody = 1048576;
inline constexpr std::chrono::seconds kvmReadIdle{20};
inline constexpr std::chrono::seconds kvmWriteIdle{2};

// A target's screen: its size in pixels and what kind of pointer input it takes.
struct Hello {
  int64_t ScreenW = 0;    // "w"
  int64_t ScreenH = 0;    // "h"
  bool Absolute = false;  // "abs": takes EvMouseAbs and wants absolute positions
  bool Fine = false;      // "fine": takes EvScrollFine
  bool operator==(const Hello&) const = default;
};

// {"w":2560,"h":1440,"abs":true,"fine":true}: all four keys, always.
std::string EncodeHello(const Hello& h);
// Parses a hello body. Missing keys stay zero; malformed JSON or a wrongly typed value is an
// error. Whether the size is usable is the caller's decision.
Result<Hello> DecodeHello(std::string_view body);

class Channel {
 public:
  explicit Channel(std::shared_ptr<transport::Conn> conn) : conn_(std::move(conn)) {}

  // One "kvm_input" frame carrying the encoded event.
  Error SendInput(const input::InputEvent& ev);
  // One "kvm_hello" frame carrying the hello as JSON.
  Error SendHello(const Hello& h);
  // A frame with only the type and no body: "kvm_enter", "kvm_release_all", "kvm_ping",
  // "kvm_pong".
  Error SendControl(const transport::MsgType& t);
  // The next frame from the peer.
  Result<transport::Message> Recv();
  void Close();

  transport::Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<transport::Conn> conn_;
};

inline Channel NewChannel(std::shared_ptr<transport::Conn> conn) { return Channel(std::move(conn)); }

}  // namespace fv::kvm
