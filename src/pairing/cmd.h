// The terminal side of pairing: `pair show` prints a PIN and waits for the other device,
// `pair connect <peer IP>` dials a device that shows one and asks for it. Both write the result
// straight into the trust store file; a running service picks it up through its trust watcher.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"
#include "pairing/pairing.h"
#include "trust/trust.h"

namespace fv::pairing {

// What the command needs from the loaded local state.
struct PairEnv {
  config::Config cfg;
  identity::Identity id;
  std::shared_ptr<trust::Store> trust;
};
// Loads configuration, identity and trust store; it ends the process itself when one of them
// cannot be loaded.
using LoadEnvFn = std::function<PairEnv()>;

// Where the command talks to. Progress and results go to `out`, usage errors to `err`, fatal
// messages to `log`; the PIN is read from `in`.
struct CmdIO {
  std::istream* in = nullptr;   // standard input when null
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  Logger* log = nullptr;        // Logger::Default() when null
};

struct CmdTiming {
  Clock::duration acceptWindow = std::chrono::seconds(180);    // pair show: wait for a peer
  Clock::duration runDeadline = std::chrono::seconds(30);      // pair show: whole exchange
  Clock::duration dialTimeout = std::chrono::seconds(10);      // pair connect: TCP connect
  Clock::duration connectDeadline = std::chrono::seconds(60);  // pair connect: everything after
  // Called with the bound port once pair show listens.
  std::function<void(int port)> onListening;
};

// The port pairing listens on: one above the sync port.
int pairPort(const config::Config& cfg);

// `ferrovane pair ...`: args are the words after "pair". Returns the exit status: 0 after a
// pairing, 1 after a fatal message (already logged), 2 after a usage error. The caller ends the
// process with it.
int pairCmd(const std::vector<std::string>& args, const LoadEnvFn& loadEnv, const CmdIO& io = {},
            const CmdTiming& timing = {});

// The two flows, for callers that already hold the state.
int pairShow(const config::Config& cfg, const Self& self, trust::Store& store, const CmdIO& io,
             const CmdTiming& timing = {});
int pairConnect(std::string_view host, const config::Config& cfg, trust::Store& store,
                const Self& self, const CmdIO& io, const CmdTiming& timing = {});

}  // namespace fv::pairing
