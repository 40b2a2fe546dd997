// PIN pairing: two devices that do not trust each other yet run CPace over a plain TCP framed
// connection with a six-digit PIN as the password, then prove to each other that they hold the
// same key while authenticating their self-descriptions and rosters.
//
// The responder shows the PIN; the initiator is given it by the user. Message order:
//   initiator -> responder  hello    {proto, cpace_a, device, roster}
//   responder -> initiator  reply    {proto, cpace_b, device, confirm, roster}
//   initiator -> responder  confirm  {confirm}      (32 zero bytes once it has given up)
//   responder -> initiator  ack      {ok, error}
// Each message is the JSON body of one frame of type "pair".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "transport/conn.h"
#include "transport/stream.h"
#include "trust/trust.h"

namespace fv::pairing {

using trust::Device;

inline constexpr int PINDigits = 6;
inline constexpr int protoVersion = 2;
// The largest frame body accepted on a pairing connection.
inline constexpr int64_t MaxBody = 262144;

// How a side describes itself.
struct Self {
  std::string DeviceID;
  std::string Name;
  std::string Platform;
  std::string Fingerprint;
};

// What a successful run yields: the peer (PairedAt 0) and the peer's roster, reduced to the
// entries that pass the identity rule (PairedAt 0).
struct Outcome {
  Device peer;
  std::vector<Device> roster;
};

const Error& ErrPINMismatch();       // "pairing failed: incorrect PIN or untrusted peer"
const Error& ErrProtoMismatch();     // "pairing failed: peer runs an incompatible pairing ..."
const Error& ErrIdentityMismatch();  // "pairing failed: peer device id does not match ..."
// A pairing window that ended with nobody connecting. It also reports itself as a time-out.
const Error& ErrTimeout();           // "pairing timed out waiting for the peer"

// A uniformly random PIN of PINDigits decimal digits, leading zeros kept ("000042").
Result<std::string> GeneratePIN();
// n written with at least PINDigits digits, zero-padded on the left.
std::string FormatPIN(uint32_t n);

// Wraps an established plain TCP stream for pairing: bodies up to MaxBody, no idle timeouts.
// Overall deadlines are the caller's (see WithDeadline in pairing/net.h).
std::shared_ptr<transport::Conn> NewConn(std::unique_ptr<transport::Stream> raw);

// The two roles. Each handles one connection and one PIN, runs on the caller's thread and does
// not close the connection. `selfRoster` is the caller's trusted-device list, sent to the peer.
Result<Outcome> RunInitiator(transport::Conn& conn, std::string_view pin, const Self& self,
                             const std::vector<Device>& selfRoster);
Result<Outcome> RunResponder(transport::Conn& conn, std::string_view pin, const Self& self,
                             const std::vector<Device>& selfRoster);

class Listener;  // pairing/net.h

struct ServeTiming {
  Clock::duration window = std::chrono::seconds(180);     // how long the PIN waits for a peer
  Clock::duration runDeadline = std::chrono::seconds(30); // the whole run, from acceptance
};
struct ResponderState {
  Self self;
  std::vector<Device> roster;
};
// One responder session on a listener the caller opened: accepts exactly one connection within
// the window (ErrTimeout when nobody comes; cancelling ctx closes the listener and ends the
// wait with the accept error), then runs the responder under the run deadline. `state` is asked
// for the self-description and roster once a peer is there. The connection is closed before
// returning; the listener stays the caller's.
Result<Outcome> ServeResponderOnce(const Context& ctx, std::shared_ptr<Listener> ln,
                                   std::string_view pin,
                                   const std::function<ResponderState()>& state,
                                   const ServeTiming& timing = {});

// "pin", "proto", "identity", "timeout" or "network".
std::string ErrorCode(const Error& err);
// The user-facing text for the error's code, in the current language.
std::string ErrorMessage(const Error& err);

}  // namespace fv::pairing
