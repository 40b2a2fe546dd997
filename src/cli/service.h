// The running service: the engine and the parts around it, wired together by `run`.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/log.h"
#include "config/config.h"
#include "identity/identity.h"
#include "sync/core.h"
#include "trust/trust.h"

namespace fv::cli {

struct ServiceOptions {
  bool useTray = false;
  bool noUI = false;
};

struct ServiceParts {
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<identity::Identity> id;
  std::shared_ptr<trust::Store> trust;
  std::shared_ptr<Logger> log;
  std::string dir;
};

// Creates the clipboard backend and the engine and runs them until ctx ends (or the engine
// fails, which is fatal).
void runService(const Context& ctx, const CancelFunc& stop, const ServiceParts& parts,
                const ServiceOptions& opts);

// Checks for a newer release after `first`, then every `every`, until ctx ends; stores the
// result in the engine and logs a newer version.
void autoUpdateChecker(const Context& ctx, sync::Core& core, Logger& logger, sync::Millis first,
                       sync::Millis every);

}  // namespace fv::cli
