#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/app.h"
#include "i18n/i18n.h"

int main(int argc, char** argv) {
  using namespace fv;
  std::vector<std::string> args(argv + 1, argv + argc);
  // A peer that goes away mid-write must give an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  i18n::Init();

  int status = 0;
  if (args.empty()) {
    status = cli::runCmd({});
  } else {
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "run") {
      status = cli::runCmd(rest);
    } else if (cmd == "kvm") {
      status = cli::kvmCmd(rest);
    } else if (cmd == "pair") {
      status = cli::pairCmd(rest);
    } else if (cmd == "devices") {
      status = cli::devicesCmd();
    } else if (cmd == "settings") {
      status = cli::settingsCmd();
    } else if (cmd == "version" || cmd == "--version" || cmd == "-v") {
      std::printf("ferrovane %s\n", cli::kVersion);
    } else if (cmd == "help" || cmd == "--help" || cmd == "-h") {
      cli::usage();
    } else {
      std::string msg = i18n::Tf("cli.unknown_cmd", cmd);
      std::fputs(msg.c_str(), stderr);
      cli::usage();
      status = 2;
    }
  }
  // Background threads are never joined: leave without running destructors that could race them.
  ExitProcess(status);
}
