// The executable's subcommands and the loading they share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"
#include "trust/trust.h"

namespace fv::cli {

inline constexpr const char* kVersion = "0.8.1";

// What loadEnv hands to the subcommands.
struct Env {
  config::Config cfg;
  std::shared_ptr<identity::Identity> id;
  std::shared_ptr<trust::Store> trust;
  std::string dir;
};

// Loads the configuration, the identity and the trust store, or ends the process with the
// catalogue's fatal message and status 1.
Env loadEnv();

// The service log destination: standard error, then ferrovane.log in dir (standard error only
// when the file cannot be opened).
Logger::Sink logWriter(const std::string& dir);

// The keyboard/mouse port: two above the sync port.
inline int64_t kvmPort(const config::Config& cfg) { return cfg.Port + 2; }

// A context cancelled by SIGINT or SIGTERM, or by calling the returned stop function.
std::pair<Context, CancelFunc> signalContext();

void usage();
int runCmd(const std::vector<std::string>& args);
int devicesCmd();
int settingsCmd();
int pairCmd(const std::vector<std::string>& args);
int kvmCmd(const std::vector<std::string>& args);

}  // namespace fv::cli
