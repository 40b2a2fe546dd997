/*
 * Forwards the pair subcommand to the pairing package, passing loadEnv wrapped as a callback that
 * yields the configuration, identity and trust store.
 */
#include "cli/app.h"
#include "pairing/cmd.h"

namespace fv::cli {

int pairCmd(const std::vector<std::string>& args) {
  return pairing::pairCmd(args, [] {
    Env e = loadEnv();
    return pairing::PairEnv{e.cfg, *e.id, e.trust};
  });
}

}  // namespace fv::cli
