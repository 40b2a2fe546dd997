/*
 * Implements the devices and settings subcommands. devices loads the full environment and prints
 * the trusted peers sorted by device id, each with a shortened fingerprint. settings reads the
 * saved settings-page URL from the configuration directory, prints it, then starts xdg-open on it.
 */
#include <algorithm>
#include <cstdio>
#include <spawn.h>
#include <sys/wait.h>

#include "base/fs.h"
#include "base/util.h"
#include "cli/app.h"
#include "i18n/i18n.h"

extern char** environ;

namespace fv::cli {

int devicesCmd() {
  Env env = loadEnv();
  auto list = env.trust->List();
  if (list.empty()) {
    std::printf("%s\n", i18n::T("devices.none").c_str());
    return 0;
  }
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.DeviceID < b.DeviceID; });
  std::string out = i18n::Tf("devices.list_header", list.size());
  for (const auto& d : list) {
    // A fingerprint longer than 12 characters is cut to its first 12, and the format prints "…"
    // after it.
    std::string fp = d.Fingerprint.size() > 12 ? d.Fingerprint.substr(0, 12) : d.Fingerprint;
    out += Sprintf("  - %-20s %s [%s] fp=%s…\n", d.Name, d.DeviceID, d.Platform, fp);
  }
  std::fputs(out.c_str(), stdout);
  return 0;
}

int settingsCmd() {
  auto& log = Logger::Default();
  auto dir = config::Dir();
  if (!dir) log.Fatal(i18n::Tf("err.locate_config_dir", dir.error()));
  auto data = ReadFile(JoinPath(*dir, "ui-url"));
  if (!data) log.Fatal(i18n::T("settings.cmd.not_found"));
  std::string url = TrimSpace(*data);
  std::printf("%s\n", i18n::Tf("settings.cmd.print", url).c_str());
  std::fflush(stdout);
  // Start the browser without waiting for it; the URL is a single argument, never shell text.
  pid_t pid;
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  // posix_spawnp searches PATH. A nonzero result, such as when xdg-open is not installed, only
  // prints a hint, and the child is never waited for.
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    std::printf("%s\n", i18n::T("settings.cmd.open_manually").c_str());
  return 0;
}

}  // namespace fv::cli
