/*
 * Runs the two terminal pairing flows and stores what they yield. pairCmd picks a flow from the
 * first argument. pairShow listens and answers as the responder with a freshly generated PIN;
 * pairConnect dials and runs as the initiator with a PIN read from input. Both wrap the raw
 * connection in a deadline, close it before reporting, and pass a successful Outcome to finish.
 * finish writes the peer and the learned roster into the trust store.
 */
#include "pairing/cmd.h"

#include <iostream>

#include "base/format.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "pairing/cpace.h"
#include "pairing/net.h"

namespace fv::pairing {
namespace {

using i18n::T;
using i18n::Tf;

// Caps the accepted PIN line at 64 KiB.
constexpr size_t kMaxPINLine = 64 * 1024;

struct IO {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  Logger& log;

  // Each null pointer in CmdIO falls back to the process stream or the default logger.
  explicit IO(const CmdIO& io)
      : in(io.in ? *io.in : std::cin),
        out(io.out ? *io.out : std::cout),
        err(io.err ? *io.err : std::cerr),
        log(io.log ? *io.log : Logger::Default()) {}

  void print(const std::string& s) { out << s << std::flush; }
  // A fatal message: logged, and the command ends with status 1.
  int fatal(const std::string& msg) {
    // Flushes progress output first, so it appears before the logged message.
    out << std::flush;
    log.Print(msg);
    return 1;
  }
};

Self selfOf(const PairEnv& env) {
  return Self{env.id.DeviceID, env.cfg.DeviceName, "linux", env.id.Fingerprint};
}

// Stores a successful pairing and reports it.
int finish(IO& io, trust::Store& store, const Self& self, const Outcome& res) {
  // The peer itself is stored first, and only a failure here ends the command; roster problems do
  // not.
  if (auto err = store.Add(res.peer)) return io.fatal(Tf("err.write_trust", err));
  std::vector<Device> members;
  for (const auto& d : res.roster) {
    // The roster may list this device, so it is dropped and the store holds only other devices.
    if (d.DeviceID != self.DeviceID) members.push_back(d);
  }
  auto [added, merge_err] = store.Merge(members);
  (void)merge_err;  // a member that could not be written is learned again through gossip
  if (added > 0) io.print(Tf("pair.roster.learned", added));
  io.print(Tf("pair.success", res.peer.Name, res.peer.DeviceID));
  return 0;
}

// One line of standard input, or nothing at end of input (or for an overlong line).
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  // A last line with no newline still counts: getline fails at end of input, but the line is
  // non-empty, so it is returned.
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  // This length check runs only after the whole line has been read into memory.
  if (line.size() > kMaxPINLine) return std::nullopt;
  return line;
}

}  // namespace

int pairPort(const config::Config& cfg) { return static_cast<int>(cfg.Port + 1); }

int pairCmd(const std::vector<std::string>& args, const LoadEnvFn& loadEnv, const CmdIO& cio,
            const CmdTiming& timing) {
  IO io(cio);
  if (args.empty()) {
    io.err << T("cli.usage.pair") << "\n" << std::flush;
    return 2;
  }
  // State is loaded only after the argument check, so a bare "pair" prints usage without touching
  // local files.
  PairEnv env = loadEnv();
  Self self = selfOf(env);
  const std::string& sub = args[0];
  if (sub == "show") return pairShow(env.cfg, self, *env.trust, cio, timing);
  if (sub == "connect") {
    if (args.size() < 2) {
      io.err << T("cli.usage.pair.connect") << "\n" << std::flush;
      return 2;
    }
    return pairConnect(args[1], env.cfg, *env.trust, self, cio, timing);
  }
  io.err << Tf("cli.unknown_pair_sub", sub) << std::flush;
  return 2;
}

int pairShow(const config::Config& cfg, const Self& self, trust::Store& store, const CmdIO& cio,
             const CmdTiming& timing) {
  IO io(cio);
  auto pin = GeneratePIN();
  if (!pin) return io.fatal(Tf("pair.pin_gen_fail", pin.error()));
  const int port = pairPort(cfg);
  io.print(Tf("pair.pin_show", *pin));
  io.print(Tf("pair.show.hint", port));
  // Local addresses are printed only when at least one is found, as hints for the other device.
  if (auto ips = localIPv4s(); !ips.empty()) {
    std::string joined;
    for (const auto& ip : ips) joined += (joined.empty() ? "" : ", ") + ip;
    io.print(Tf("pair.show.local_ips", joined));
  }
  io.print(T("pair.show.waiting") + "\n");

  auto ln = Listener::Listen(port);
  if (!ln) return io.fatal(Tf("pair.show.listen_fail", ln.error()));
  // Reports the port the listener actually bound, before Accept blocks.
  if (timing.onListening) timing.onListening((*ln)->port());
  auto raw = (*ln)->Accept(Clock::now() + timing.acceptWindow);
  if (!raw) return io.fatal(Tf("pair.show.accept_fail", raw.error()));

  // The run deadline starts at accept, so acceptWindow and runDeadline follow each other rather
  // than overlap.
  auto conn = pairing::NewConn(WithDeadline(std::move(*raw), Clock::now() + timing.runDeadline));
  auto res = RunResponder(*conn, *pin, self, store.List());
  conn->Close();
  (*ln)->Close();
  if (!res) return io.fatal(ErrorMessage(res.error()));
  return finish(io, store, self, *res);
}

int pairConnect(std::string_view host, const config::Config& cfg, trust::Store& store,
                const Self& self, const CmdIO& cio, const CmdTiming& timing) {
  IO io(cio);
  const std::string addr = JoinHostPort(host, pairPort(cfg));
  io.print(Tf("pair.connect.dialing", addr));
  auto raw = DialTCP(Context::Background(), addr, timing.dialTimeout);
  if (!raw) return io.fatal(Tf("pair.connect.dial_fail", raw.error()));
  // The deadline starts right after dialing, so the time the user spends typing the PIN counts
  // against connectDeadline.
  auto conn = pairing::NewConn(WithDeadline(std::move(*raw), Clock::now() + timing.connectDeadline));

  io.print(T("pair.connect.prompt"));
  auto line = readLine(io.in);
  if (!line) {
    // The dialed connection is closed before the fatal return, since no exchange will run on it.
    conn->Close();
    return io.fatal(T("pair.connect.no_pin"));
  }
  std::string pin = TrimSpace(*line);
  // The raw line is wiped as soon as the trimmed copy exists. The trimmed PIN is wiped right after
  // the exchange has used it.
  Wipe(line->data(), line->size());
  auto res = RunInitiator(*conn, pin, self, store.List());
  Wipe(pin.data(), pin.size());
  conn->Close();
  if (!res) return io.fatal(ErrorMessage(res.error()));
  return finish(io, store, self, *res);
}

}  // namespace fv::pairing
