// The user's KVM settings as controller options, shared by the run and kvm commands.
#pragma once

#include <optional>
#include <string>

#include "base/log.h"
#include "kvm/controller.h"
#include "sync/status.h"

namespace fv::cli {

// "left", "right", "top", "bottom" (exact); nullopt for anything else.
std::optional<kvm::Side> ParseSide(const std::string& s);

// Options from the KVM fields of s: an unknown side is logged and becomes right; this machine
// is master when the agreed master id is its own.
kvm::Options kvmOptionsFromSettings(const std::string& selfID, Logger& logger,
                                    const sync::Settings& s);

// "host:port", or "[host]:port" when the host contains a colon.
std::string hostPort(const std::string& host, int64_t port);

}  // namespace fv::cli
