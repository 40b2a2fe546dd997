// Both roles over real loopback TCP connections. A tap on each side's stream records (and can
// rewrite) what that side puts on the wire, so tests can look at the frames themselves.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/format.h"
#include "i18n/i18n.h"
#include "pairing/messages.h"
#include "pairing/net.h"
#include "pairing/pairing.h"
#include "testsupport.h"

namespace fv::pairing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Wraps a stream so that every Write is recorded in `wire_` exactly as sent, after a one-time
// rewrite of the first write; reads pass through untouched.
class TapStream : public Stream {
 public:
  using Rewrite = std::function<void(std::string&)>;
  TapStream(std::unique_ptr<Stream> raw, Rewrite first) : raw_(std::move(raw)), first_(first) {}

  Result<size_t> Read(void* p, size_t n, Deadline d) override { return raw_->Read(p, n, d); }
  Error Write(const void* p, size_t n, Deadline d) override {
    // The write is copied so the rewrite can change its bytes and length before they go out.
    std::string buf(static_cast<const char*>(p), n);
    {
      std::lock_guard<std::mutex> l(mu_);
      // first_ is cleared after one use, so only the first write is ever altered.
      if (first_) {
        first_(buf);
        first_ = nullptr;
      }
      // The record holds the rewritten bytes, matching what the peer receives.
      wire_ += buf;
    }
    return raw_->Write(buf.data(), buf.size(), d);
  }
  void Close() override { raw_->Close(); }
  std::string RemoteAddr() const override { return raw_->RemoteAddr(); }

  // Locked because the test reads the record while another thread may be writing.
  std::string wire() {
    std::lock_guard<std::mutex> l(mu_);
    return wire_;
  }

 private:
  std::unique_ptr<Stream> raw_;
  Rewrite first_;
  std::mutex mu_;
  std::string wire_;
};

// The bodies of the frames in a recorded byte stream.
std::vector<std::string> Bodies(const std::string& wire) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i + 4 <= wire.size()) {
    auto u = [&](size_t k) { return uint32_t(uint8_t(wire[k])); };
    // Frame layout: a 4-byte big-endian header length, a JSON header with msg_type and body_len,
    // then the body. For example, header length 30 with body_len 50 makes an 84-byte frame. The
    // loop stops when fewer than four bytes remain.
    uint32_t hl = (u(i) << 24) | (u(i + 1) << 16) | (u(i + 2) << 8) | u(i + 3);
    auto head = nlohmann::json::parse(wire.substr(i + 4, hl));
    EXPECT_EQ(head["msg_type"], "pair");
    // A header without body_len means an empty body.
    size_t bl = head.value("body_len", 0);
    out.push_back(wire.substr(i + 4 + hl, bl));
    i += 4 + hl + bl;
  }
  return out;
}

// One loopback connection; `a` is the dialing end, `b` the accepted end.
struct Link {
  // The taps are owned inside the connections, so these raw pointers stay valid as long as a and b
  // do.
  std::shared_ptr<transport::Conn> a, b;
  TapStream* tap_a = nullptr;
  TapStream* tap_b = nullptr;
};

// Dials and accepts on a fresh port-0 listener. The taps sit below the framing, so they see whole
// frames, and deadline_b bounds only the accepted end.
Link Connect(TapStream::Rewrite rewrite_a = nullptr, TapStream::Rewrite rewrite_b = nullptr,
             Deadline deadline_b = transport::kNoDeadline) {
  auto ln = Listener::Listen(0);
  EXPECT_TRUE(ln.ok()) << ln.error().message();
  auto da = DialTCP(Context::Background(), JoinHostPort("127.0.0.1", (*ln)->port()), seconds(10));
  EXPECT_TRUE(da.ok()) << da.error().message();
  auto db = (*ln)->Accept(Clock::now() + seconds(10));
  EXPECT_TRUE(db.ok()) << db.error().message();
  Link l;
  auto ta = std::make_unique<TapStream>(std::move(*da), rewrite_a);
  // The deadline wraps the raw accepted stream underneath the tap.
  auto tb = std::make_unique<TapStream>(WithDeadline(std::move(*db), deadline_b), rewrite_b);
  l.tap_a = ta.get();
  l.tap_b = tb.get();
  l.a = pairing::NewConn(std::move(ta));
  l.b = pairing::NewConn(std::move(tb));
  return l;
}

Self MakeSelf(const std::string& name, char fill) {
  // 16 fill characters plus 48 'a's make a 64-character lowercase fingerprint whose first 16
  // characters are the device ID. This is the shape the protocol accepts; tests break it one
  // character at a time.
  std::string fp = std::string(16, fill) + std::string(48, 'a');
  return Self{fp.substr(0, 16), name, "linux", fp};
}

Device AsDevice(const Self& s) {
  Device d;
  d.DeviceID = s.DeviceID;
  d.Name = s.Name;
  d.Platform = s.Platform;
  d.Fingerprint = s.Fingerprint;
  return d;
}

struct Pair {
  // Both results start as errors, so a role that never ran cannot pass as a success.
  Result<Outcome> init = Error::New("not run");
  Result<Outcome> resp = Error::New("not run");
};

// Runs both roles at once, the responder on the accepted end.
Pair RunBoth(Link& l, const std::string& pin_i, const Self& self_i,
             const std::vector<Device>& roster_i, const std::string& pin_r, const Self& self_r,
             const std::vector<Device>& roster_r) {
  Pair p;
  // The responder runs on its own thread because each role blocks waiting for the other's frames.
  std::thread t([&] { p.resp = RunResponder(*l.b, pin_r, self_r, roster_r); });
  p.init = RunInitiator(*l.a, pin_i, self_i, roster_i);
  t.join();
  return p;
}

void ExpectSameDevice(const Device& got, const Self& want) {
  EXPECT_EQ(got.DeviceID, want.DeviceID);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Platform, want.Platform);
  EXPECT_EQ(got.Fingerprint, want.Fingerprint);
  // Outcomes carry no pairing time; the stored record in the command test is what gets one.
  EXPECT_EQ(got.PairedAt, 0);
}

class PairingProtocol : public ::testing::Test {
 protected:
  void SetUp() override { i18n::SetCurrent("en"); }
};

TEST_F(PairingProtocol, GoodPINPairsAndExchangesValidRosterEntries) {
  Self init = MakeSelf("Büro <Mac> & \"Co\"", '1');
  Self resp = MakeSelf("desk\tbox", '2');
  Device laptop = AsDevice(MakeSelf("laptop", '3'));
  Device upper = AsDevice(MakeSelf("upper", '4'));
  // An uppercase fingerprint character and an ID that no longer matches its fingerprint's first 16
  // characters make these two entries invalid. The initiator keeps only laptop and other, in
  // order.
  upper.Fingerprint[40] = 'A';
  Device wrong_id = AsDevice(MakeSelf("wrong id", '5'));
  wrong_id.DeviceID[15] = '6';
  Device other = AsDevice(MakeSelf("other", '7'));

  Link l = Connect();
  Pair p = RunBoth(l, "004217", init, {}, "004217", resp, {laptop, upper, wrong_id, other});
  ASSERT_TRUE(p.init.ok()) << p.init.error().message();
  ASSERT_TRUE(p.resp.ok()) << p.resp.error().message();

  ExpectSameDevice(p.init->peer, resp);
  ASSERT_EQ(p.init->roster.size(), 2u);
  EXPECT_EQ(p.init->roster[0].DeviceID, laptop.DeviceID);
  EXPECT_EQ(p.init->roster[1].DeviceID, other.DeviceID);
  ExpectSameDevice(p.resp->peer, init);
  EXPECT_TRUE(p.resp->roster.empty());

  auto hello = Bodies(l.tap_a->wire());
  ASSERT_EQ(hello.size(), 2u);
  // The initiator's roster is empty, so its hello omits the key.
  EXPECT_EQ(hello[0].find("\"roster\""), std::string::npos) << "empty roster must be left out";
  EXPECT_NE(hello[0].find("\"proto\":2,"), std::string::npos);
  // Non-ASCII text passes as raw UTF-8, while <, > and & are escaped.
  EXPECT_NE(hello[0].find("B\xc3\xbcro \\u003cMac\\u003e \\u0026"), std::string::npos);
  auto from_resp = Bodies(l.tap_b->wire());
  ASSERT_EQ(from_resp.size(), 2u);
  // The responder sends its reply and then this acknowledgement; the initiator sends its hello and
  // then its confirmation.
  EXPECT_EQ(from_resp[1], "{\"ok\":true}");
}

TEST_F(PairingProtocol, WrongPINFailsOnBothSidesAfterAZeroProof) {
  Link l = Connect();
  Pair p = RunBoth(l, "123456", MakeSelf("a", '1'), {}, "654321", MakeSelf("b", '2'), {});
  ASSERT_FALSE(p.init.ok());
  ASSERT_FALSE(p.resp.ok());
  EXPECT_EQ(ErrorCode(p.init.error()), "pin");
  EXPECT_EQ(ErrorCode(p.resp.error()), "pin");
  EXPECT_EQ(ErrorMessage(p.init.error()), "Pairing failed: incorrect PIN or untrusted peer");

  auto sent = Bodies(l.tap_a->wire());
  ASSERT_EQ(sent.size(), 2u);
  // After the PIN mismatch the initiator still sends a confirmation, but one of 32 zero bytes
  // rather than a MAC.
  EXPECT_EQ(sent[1], "{\"confirm\":\"" + Base64Encode(Bytes(32, 0)) + "\"}");
  auto acked = Bodies(l.tap_b->wire());
  ASSERT_EQ(acked.size(), 2u);
  // The responder names the failed check in its refusal.
  EXPECT_EQ(acked[1], "{\"ok\":false,\"error\":\"confirm verification failed\"}");
}

// A hello carrying a CPace message of the wrong length, padded with an extra field to `size`
// bytes when size is given.
std::string HelloBody(size_t cpace_len, size_t size = 0) {
  std::string body = "{\"proto\":2,\"cpace_a\":\"" + Base64Encode(Bytes(cpace_len, 7)) +
                     "\",\"device\":{\"id\":\"x\"},\"pad\":\"";
  // Padding makes the final length exactly `size`, since the closing quote and brace add 2. For
  // example, a 100-byte prefix with size 150 gets 48 'p's. A size no larger than the prefix plus 2
  // gets no padding.
  if (size > body.size() + 2) body.append(size - body.size() - 2, 'p');
  return body + "\"}";
}

// Sends a crafted body as a pair frame, bypassing the initiator's own encoding.
Error SendRaw(transport::Conn& c, const std::string& body) {
  transport::Message m;
  m.Header.Type = transport::MsgPair;
  m.Body.assign(body.begin(), body.end());
  return c.Send(m);
}

TEST_F(PairingProtocol, ResponderAnswersAMisSizedFirstMessageWithSilence) {
  // Lengths 47 and 49 and an empty CPace message are all refused the same way.
  for (size_t n : {47u, 49u, 0u}) {
    Link l = Connect();
    ASSERT_FALSE(SendRaw(*l.a, HelloBody(n)));
    auto r = RunResponder(*l.b, "000000", MakeSelf("b", '2'), {});
    ASSERT_FALSE(r.ok()) << n;
    // The responder writes nothing at all and reports the failure like a wrong PIN.
    EXPECT_EQ(ErrorCode(r.error()), "pin") << n;
    EXPECT_EQ(l.tap_b->wire(), "") << n;
    l.b->Close();  // the caller closes; the initiator then sees the stream end
    auto got = l.a->Receive();
    ASSERT_FALSE(got.ok());
    // The closed stream surfaces on the initiator as a network error.
    EXPECT_EQ(ErrorCode(got.error()), "network");
  }
}

TEST_F(PairingProtocol, BodyLimitIsEnforcedAtExactly256KiB) {
  struct Case {
    size_t size;
    const char* code;
  } cases[] = {{size_t(MaxBody), "pin"}, {size_t(MaxBody) + 1, "network"}};
  for (const auto& c : cases) {
    Link l = Connect();
    std::string body = HelloBody(47, c.size);
    ASSERT_EQ(body.size(), c.size);
    // The refused body may never be read, so the sender must not hold up the receiver.
    std::thread sender([&] { (void)SendRaw(*l.a, body); });
    auto r = RunResponder(*l.b, "000000", MakeSelf("b", '2'), {});
    // Closing the accepted end lets a sender blocked on a full socket return.
    l.b->Close();
    sender.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(ErrorCode(r.error()), c.code) << c.size << ": " << r.error().message();
  }
}

TEST_F(PairingProtocol, OlderProtocolIsRefusedAfterTheExchange) {
  // to() builds a rewrite that replaces "\"proto\":2," with `repl`. Ten spaces keep the JSON valid
  // while dropping the key, which then decodes as 0.
  auto to = [](const char* repl) {
    return [repl](std::string& frame) {
      auto at = frame.find("\"proto\":2,");
      ASSERT_NE(at, std::string::npos);
      frame.replace(at, 10, repl);  // same length, so body_len stays right
    };
  };
  struct Case {
    const char* name;
    bool initiator_old;  // else the responder speaks the old protocol
    const char* repl;
  } cases[] = {
      {"hello proto 1", true, "\"proto\":1,"},
      {"hello without proto", true, "          "},
      {"reply proto 1", false, "\"proto\":1,"},
      {"reply without proto", false, "          "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rewrite goes on the side whose first frame should look old: the initiator's hello or the
    // responder's reply.
    Link l = c.initiator_old ? Connect(to(c.repl), nullptr) : Connect(nullptr, to(c.repl));
    Pair p = RunBoth(l, "777777", MakeSelf("a", '1'), {}, "777777", MakeSelf("b", '2'), {});
    if (c.initiator_old) {
      ASSERT_FALSE(p.resp.ok());
      EXPECT_EQ(ErrorCode(p.resp.error()), "proto");
      // The responder completes the exchange and refuses in its acknowledgement, using the
      // localized proto text.
      auto acked = Bodies(l.tap_b->wire());
      ASSERT_EQ(acked.size(), 2u);
      ResponderAck ack;
      ASSERT_FALSE(DecodeMessage(acked[1], ack));
      EXPECT_FALSE(ack.ok);
      EXPECT_EQ(ack.error, i18n::T("pair.err.proto"));
    } else {
      ASSERT_FALSE(p.init.ok());
      EXPECT_EQ(ErrorCode(p.init.error()), "proto");
      EXPECT_EQ(ErrorMessage(p.init.error()), i18n::T("pair.err.proto"));
    }
  }
  // A peer that is old in both roles' eyes: both ends say "proto".
  Link l = Connect(to("\"proto\":1,"), to("          "));
  Pair p = RunBoth(l, "777777", MakeSelf("a", '1'), {}, "777777", MakeSelf("b", '2'), {});
  ASSERT_FALSE(p.init.ok());
  ASSERT_FALSE(p.resp.ok());
  EXPECT_EQ(ErrorCode(p.init.error()), "proto");
  EXPECT_EQ(ErrorCode(p.resp.error()), "proto");
}

TEST_F(PairingProtocol, MalformedSelfDescriptions) {
  Self good_i = MakeSelf("a", '1');
  Self good_r = MakeSelf("b", '2');
  Self bad_r = good_r;
  // bad_r ends its fingerprint with an uppercase character; bad_i's ID no longer equals the first
  // 16 characters of its fingerprint.
  bad_r.Fingerprint[63] = 'A';
  Self bad_i = good_i;
  bad_i.DeviceID = "1111111111111112";

  // Only the responder is malformed: it acknowledges (it checks the initiator only), and the
  // initiator refuses after the acknowledgement.
  {
    Link l = Connect();
    Pair p = RunBoth(l, "101010", good_i, {}, "101010", bad_r, {});
    ASSERT_TRUE(p.resp.ok()) << p.resp.error().message();
    ASSERT_FALSE(p.init.ok());
    EXPECT_EQ(ErrorCode(p.init.error()), "identity");
    // The responder's last frame is a plain acknowledgement.
    EXPECT_EQ(Bodies(l.tap_b->wire()).back(), "{\"ok\":true}");
  }
  // Only the initiator is malformed: the responder refuses with the confirm text, which the
  // initiator can only read as a refused PIN.
  {
    Link l = Connect();
    Pair p = RunBoth(l, "101010", bad_i, {}, "101010", good_r, {});
    ASSERT_FALSE(p.resp.ok());
    ASSERT_FALSE(p.init.ok());
    EXPECT_EQ(ErrorCode(p.resp.error()), "identity");
    EXPECT_EQ(ErrorCode(p.init.error()), "pin");
  }
}

TEST_F(PairingProtocol, DeadlinesEndAsTimeouts) {
  auto ln = Listener::Listen(0);
  ASSERT_TRUE(ln.ok());
  // Nobody dials, so Accept gives up after 100 ms.
  auto acc = (*ln)->Accept(Clock::now() + milliseconds(100));
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(ErrorCode(acc.error()), "timeout");
  EXPECT_EQ(ErrorCode(ErrTimeout()), "timeout");
  // The message quotes the standard expiry however short the deadline that actually ran out.
  EXPECT_EQ(ErrorMessage(ErrTimeout()),
            "The pairing code expired (not completed within 180 seconds); generate a new one");

  // An accepted peer that never speaks runs into the run's own deadline.
  Link l = Connect(nullptr, nullptr, Clock::now() + milliseconds(200));
  auto r = RunResponder(*l.b, "000000", MakeSelf("b", '2'), {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(ErrorCode(r.error()), "timeout") << r.error().message();
}

// A shared pointer, because ServeResponderOnce takes the listener in that form.
std::shared_ptr<Listener> ListenAnyPort() {
  auto r = Listener::Listen(0);
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

TEST_F(PairingProtocol, ResponderSessionWindowCancellationAndSuccess) {
  Self init = MakeSelf("a", '1');
  Self resp = MakeSelf("b", '2');
  int asked = 0;
  // Counts how often the responder asks for its state. The counts below show it asks only once a
  // peer has connected.
  auto state = [&] {
    asked++;
    return ResponderState{resp, {}};
  };
  ServeTiming t;
  t.window = milliseconds(150);

  // Nobody within the window.
  std::shared_ptr<Listener> ln = ListenAnyPort();
  auto r = ServeResponderOnce(Context::Background(), ln, "000000", state, t);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrTimeout()));
  EXPECT_EQ(ErrorCode(r.error()), "timeout");

  // Shutdown while waiting: the wait ends at once and is not a time-out.
  t.window = seconds(60);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread stopper([&, cancel = cancel] {
    std::this_thread::yield();
    cancel();
  });
  r = ServeResponderOnce(ctx, ln, "000000", state, t);
  stopper.join();
  ASSERT_FALSE(r.ok());
  // Cancellation is reported as a network error rather than a timeout, and the state was never
  // requested.
  EXPECT_EQ(ErrorCode(r.error()), "network") << r.error().message();
  EXPECT_EQ(asked, 0);

  // A peer that knows the PIN.
  ln = ListenAnyPort();
  Result<Outcome> ir = Error::New("not run");
  std::thread peer([&] {
    // The peer dials the IPv6 loopback address and runs the initiator with the matching PIN.
    auto raw = DialTCP(Context::Background(), JoinHostPort("::1", ln->port()), seconds(10));
    ASSERT_TRUE(raw.ok());
    auto conn = pairing::NewConn(std::move(*raw));
    ir = RunInitiator(*conn, "314159", init, {});
  });
  r = ServeResponderOnce(Context::Background(), ln, "314159", state, t);
  peer.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(ir.ok()) << ir.error().message();
  ExpectSameDevice(r->peer, init);
  ExpectSameDevice(ir->peer, resp);
  // One completed session asked for the state exactly once.
  EXPECT_EQ(asked, 1);
}

TEST_F(PairingProtocol, ListenerCloseWakesABlockedAccept) {
  auto ln = Listener::Listen(0);
  ASSERT_TRUE(ln.ok());
  std::optional<Error> got;
  std::mutex mu;
  std::thread t([&] {
    // There is no deadline, so only Close can end this Accept.
    auto r = (*ln)->Accept(transport::kNoDeadline);
    std::lock_guard<std::mutex> g(mu);
    got = r.error();
  });
  (*ln)->Close();
  t.join();
  ASSERT_TRUE(got.has_value());
  // The woken Accept reports transport::ErrClosed.
  EXPECT_TRUE(got->is(transport::ErrClosed()));
}

TEST(PairingErrors, Classification) {
  i18n::SetCurrent("en");
  struct Case {
    Error err;
    const char* code;
  } cases[] = {
      {ErrPINMismatch(), "pin"},
      {Errorf("run: %w", ErrPINMismatch()), "pin"},
      {Errorf("x: %w", ErrProtoMismatch()), "proto"},
      {ErrIdentityMismatch(), "identity"},
      {ErrTimeout(), "timeout"},
      {Errorf("read: %w", Error::Timeout("i/o timeout")), "timeout"},
      {Error::New("connection reset by peer"), "network"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.code) << c.err.message();
  // Errors without a specific text get a generic prefix ahead of their own message.
  EXPECT_EQ(ErrorMessage(Error::New("EOF")), "Pairing connection failed or was interrupted: EOF");
  EXPECT_EQ(ErrorMessage(ErrIdentityMismatch()), i18n::T("pair.err.identity"));
}

TEST(PairingPIN, SixDigitsWithLeadingZeros) {
  // PINs are zero-padded on the left to six digits.
  EXPECT_EQ(FormatPIN(42), "000042");
  EXPECT_EQ(FormatPIN(0), "000000");
  EXPECT_EQ(FormatPIN(999999), "999999");
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    auto pin = GeneratePIN();
    ASSERT_TRUE(pin.ok());
    ASSERT_EQ(pin->size(), 6u);
    for (char c : *pin) ASSERT_TRUE(c >= '0' && c <= '9') << *pin;
    seen.insert(*pin);
  }
  EXPECT_GT(seen.size(), 150u);  // 200 draws from a million collide rarely
}

}  // namespace
}  // namespace fv::pairing
