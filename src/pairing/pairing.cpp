/*
 * Runs PIN pairing over a framed connection. Each side sends and receives exactly one JSON body
 * per step through sendJSON and recvJSON. CPace turns the PIN into a shared key, and each side's
 * proof is an HMAC of both CPace messages plus its own device and roster, with a role byte keeping
 * the two proofs apart. The initiator sends its confirm message even after its check has failed.
 * Both roles judge the protocol version only after the proof exchange. ServeResponderOnce adds
 * accept, deadline and close around RunResponder, and ErrorCode maps errors to short codes.
 */
#include "pairing/pairing.h"

#include "base/format.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "pairing/cpace.h"
#include "pairing/messages.h"
#include "pairing/net.h"

namespace fv::pairing {
namespace {

// The function-local static computes the CPace context once, on first use, and the language makes
// that initialisation thread-safe.
const Bytes& CPaceCtx() {
  static const Bytes ctx = CPaceContext(kInitiatorIdentity, kResponderIdentity, "");
  return ctx;
}

DeviceInfo selfInfo(const Self& s) { return {s.DeviceID, s.Name, s.Platform, s.Fingerprint}; }

Device toDevice(const DeviceInfo& d) {
  Device out;
  out.DeviceID = d.id;
  out.Name = d.name;
  out.Platform = d.platform;
  out.Fingerprint = d.fingerprint;
  out.PairedAt = 0;
  return out;
}

std::vector<DeviceInfo> rosterToInfos(const std::vector<Device>& list) {
  std::vector<DeviceInfo> out;
  out.reserve(list.size());
  for (const auto& d : list) out.push_back({d.DeviceID, d.Name, d.Platform, d.Fingerprint});
  return out;
}

// Entries that fail Device::Valid are dropped, so the returned roster can be shorter than the one
// the peer sent.
std::vector<Device> infosToRoster(const std::vector<DeviceInfo>& list) {
  std::vector<Device> out;
  for (const auto& d : list) {
    Device dev = toDevice(d);
    if (dev.Valid()) out.push_back(std::move(dev));
  }
  return out;
}

// Each message travels as one MsgPair frame whose body is the canonical JSON encoding.
template <class M>
Error sendJSON(transport::Conn& conn, const M& m) {
  transport::Message msg;
  msg.Header.Type = transport::MsgPair;
  std::string body = EncodeMessage(m);
  msg.Body.assign(body.begin(), body.end());
  return conn.Send(msg);
}

template <class M>
Error recvJSON(transport::Conn& conn, M& m) {
  auto msg = conn.Receive();
  if (!msg) return msg.error();
  const Bytes& b = msg->Body;
  return DecodeMessage(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), m);
}

Bytes ToBytes(const Key& k) { return Bytes(k.begin(), k.end()); }

// Sends a negative acknowledgement; a failure to send is of no further interest, the run has
// already failed.
void sendNack(transport::Conn& conn, std::string_view key) {
  (void)sendJSON(conn, ResponderAck{false, i18n::T(key)});
}

}  // namespace

// Each sentinel is a single static object, so ErrorCode can recognise it with err.is.
const Error& ErrPINMismatch() {
  static const Error e = Error::New("pairing failed: incorrect PIN or untrusted peer");
  return e;
}
const Error& ErrProtoMismatch() {
  static const Error e =
      Error::New("pairing failed: peer runs an incompatible pairing protocol version");
  return e;
}
const Error& ErrIdentityMismatch() {
  static const Error e = Error::New("pairing failed: peer device id does not match its fingerprint");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::Timeout("pairing timed out waiting for the peer");
  return e;
}

Result<std::string> GeneratePIN() {
  // Draw 32-bit values and reject the top partial range, so every PIN is equally likely.
  constexpr uint32_t kRange = 1000000;
  // kLimit is 4294 × 1000000 = 4294000000. Values from 4294000000 to 4294967295 are redrawn, which
  // leaves exactly 4294 preimages for each PIN from 0 to 999999.
  constexpr uint32_t kLimit = (0xFFFFFFFFu / kRange) * kRange;
  while (true) {
    uint8_t b[4];
    if (auto err = RandomBytes(b, sizeof b)) return err;
    uint32_t v = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (v < kLimit) return FormatPIN(v % kRange);
  }
}

std::string FormatPIN(uint32_t n) {
  std::string s = std::to_string(n);
  // 42 becomes "000042"; a number that already has six or more digits is left as it is.
  if (s.size() < size_t(PINDigits)) s.insert(0, size_t(PINDigits) - s.size(), '0');
  return s;
}

std::shared_ptr<transport::Conn> NewConn(std::unique_ptr<transport::Stream> raw) {
  auto conn = transport::NewConn(std::move(raw));
  conn->SetMaxBody(MaxBody);
  return conn;
}

Result<Outcome> RunInitiator(transport::Conn& conn, std::string_view pin, const Self& self,
                             const std::vector<Device>& selfRoster) {
  auto cpace = CPaceInitiator::Start(pin, CPaceCtx());
  if (!cpace) return cpace.error();
  const Bytes& msg_a = cpace->msgA();

  InitiatorHello hello;
  hello.proto = protoVersion;
  hello.cpace_a = msg_a;
  hello.device = selfInfo(self);
  hello.roster = rosterToInfos(selfRoster);
  if (auto err = sendJSON(conn, hello)) return err;

  ResponderReply reply;
  if (auto err = recvJSON(conn, reply)) return err;

  // confirm starts as kKeyLen zero bytes and is sent unchanged when Finish fails or the
  // responder's proof does not match, so the responder still receives its third message.
  bool accepted = false;
  InitiatorConfirm confirm;
  confirm.confirm.assign(kKeyLen, 0);
  if (auto key = cpace->Finish(reply.cpace_b); key.ok()) {
    // The responder's proof covers the responder's own device and roster, so altering either in
    // transit makes this comparison fail.
    Key want = ConfirmMAC(*key, kRoleResponder, msg_a, reply.cpace_b,
                          BindingOf(reply.device, reply.roster));
    accepted = ProofEqual(reply.confirm, want);
    if (accepted) {
      Key mine = ConfirmMAC(*key, kRoleInitiator, msg_a, reply.cpace_b,
                            BindingOf(hello.device, hello.roster));
      confirm.confirm = ToBytes(mine);
      Wipe(mine.data(), mine.size());
    }
    Wipe(want.data(), want.size());
    Wipe(key->data(), key->size());
  }
  // Sent whether or not the responder was accepted.
  if (auto err = sendJSON(conn, confirm)) return err;

  ResponderAck ack;
  if (auto err = recvJSON(conn, ack)) return err;

  // Checks run only after all four messages. A version mismatch is reported first, even when the
  // proof also failed.
  if (reply.proto != protoVersion) return ErrProtoMismatch();
  // A negative ack, sent for example after the responder's identity check failed, also surfaces
  // here as a PIN mismatch.
  if (!accepted || !ack.ok) return ErrPINMismatch();
  Device peer = toDevice(reply.device);
  if (!peer.Valid()) return ErrIdentityMismatch();
  return Outcome{std::move(peer), infosToRoster(reply.roster)};
}

Result<Outcome> RunResponder(transport::Conn& conn, std::string_view pin, const Self& self,
                             const std::vector<Device>& selfRoster) {
  InitiatorHello hello;
  if (auto err = recvJSON(conn, hello)) return err;

  // One call yields both msg_b and the session key.
  auto ans = CPaceRespond(pin, CPaceCtx(), hello.cpace_a);
  if (!ans) {
    // A malformed first message is answered with silence.
    if (ans.error().is(ErrCPaceInvalid())) return ErrPINMismatch();
    return ans.error();
  }

  ResponderReply reply;
  reply.proto = protoVersion;
  reply.cpace_b = ans->msg_b;
  reply.device = selfInfo(self);
  reply.roster = rosterToInfos(selfRoster);
  // The responder commits to its proof before it has seen any evidence from the initiator.
  Key proof = ConfirmMAC(ans->key, kRoleResponder, hello.cpace_a, ans->msg_b,
                         BindingOf(reply.device, reply.roster));
  reply.confirm = ToBytes(proof);
  Wipe(proof.data(), proof.size());
  if (auto err = sendJSON(conn, reply)) return err;

  InitiatorConfirm confirm;
  if (auto err = recvJSON(conn, confirm)) return err;

  // The version is checked only after the confirm arrives, and the NACK carries localized text
  // looked up by its key.
  if (hello.proto != protoVersion) {
    sendNack(conn, "pair.err.proto");
    return ErrProtoMismatch();
  }
  Key want = ConfirmMAC(ans->key, kRoleInitiator, hello.cpace_a, ans->msg_b,
                        BindingOf(hello.device, hello.roster));
  bool match = ProofEqual(confirm.confirm, want);
  Wipe(want.data(), want.size());
  if (!match) {
    sendNack(conn, "pair.err.confirm_fail");
    return ErrPINMismatch();
  }
  Device peer = toDevice(hello.device);
  if (!peer.Valid()) {
    // The NACK reason is confirm_fail, so the initiator reports ErrPINMismatch rather than an
    // identity error.
    sendNack(conn, "pair.err.confirm_fail");
    return ErrIdentityMismatch();
  }
  // A positive ack is sent only after every check has passed; if that send fails, its error is
  // returned instead of the outcome.
  if (auto err = sendJSON(conn, ResponderAck{true, ""})) return err;
  return Outcome{std::move(peer), infosToRoster(hello.roster)};
}

Result<Outcome> ServeResponderOnce(const Context& ctx, std::shared_ptr<Listener> ln,
                                   std::string_view pin,
                                   const std::function<ResponderState()>& state,
                                   const ServeTiming& timing) {
  Result<std::unique_ptr<transport::Stream>> raw = Error::New("not accepted");
  {
    // Cancelling closes the listener, so Accept returns ErrClosed, which is not a time-out and is
    // returned unchanged.
    auto reg = ctx.on_cancel([ln] { ln->Close(); });
    raw = ln->Accept(Clock::now() + timing.window);
  }
  if (!raw) {
    if (raw.error().is_timeout()) return ErrTimeout();
    return raw.error();
  }
  // The run deadline starts at acceptance and bounds every read and write inside RunResponder.
  auto conn = pairing::NewConn(WithDeadline(std::move(*raw), Clock::now() + timing.runDeadline));
  // state is consulted only after a peer has connected, so the reply describes the
  // self-description and roster as they are at that moment.
  ResponderState st = state();
  auto res = RunResponder(*conn, pin, st.self, st.roster);
  conn->Close();
  return res;
}

std::string ErrorCode(const Error& err) {
  if (err.is(ErrPINMismatch())) return "pin";
  if (err.is(ErrProtoMismatch())) return "proto";
  if (err.is(ErrIdentityMismatch())) return "identity";
  // Besides the ErrTimeout sentinel, any error that reports itself as a time-out, such as a
  // DeadlineStream expiry, maps to "timeout".
  if (err.is(ErrTimeout()) || err.is_timeout()) return "timeout";
  return "network";
}

std::string ErrorMessage(const Error& err) {
  const std::string code = ErrorCode(err);
  if (code == "pin") return i18n::T("pair.err.bad_pin");
  if (code == "proto") return i18n::T("pair.err.proto");
  if (code == "identity") return i18n::T("pair.err.identity");
  if (code == "timeout") return i18n::T("pair.err.timeout");
  return i18n::Tf("pair.err.network", err);
}

}  // namespace fv::pairing
