/*
 * Loads what the subcommands share in a fixed order: configuration, configuration directory,
 * identity, then trust store. Each failure ends the process through the default logger. The
 * configuration's device id is overwritten from the identity before MigrateKVMLayout runs, so the
 * migration sees this machine's id. logWriter builds the sink the service logger writes through.
 */
#include <cstdio>
#include <unistd.h>

#include "base/fs.h"
#include "cli/app.h"
#include "i18n/i18n.h"
#include "logfile/logfile.h"

namespace fv::cli {

void usage() {
  std::string u = i18n::T("cli.usage");
  std::fputs(u.c_str(), stderr);
}

Env loadEnv() {
  auto& log = Logger::Default();
  Env env;
  auto cfg = config::Load();
  if (!cfg) log.Fatal(i18n::Tf("err.load_config", cfg.error()));
  env.cfg = std::move(*cfg);
  auto dir = config::Dir();
  if (!dir) log.Fatal(i18n::Tf("err.locate_config_dir", dir.error()));
  env.dir = *dir;
  auto id = identity::Load(env.dir);
  if (!id) log.Fatal(i18n::Tf("err.load_identity", id.error()));
  env.id = std::make_shared<identity::Identity>(std::move(*id));
  env.cfg.DeviceID = env.id->DeviceID;
  config::MigrateKVMLayout(env.cfg, env.cfg.DeviceID);
  auto store = trust::Store::Open(env.dir);
  if (!store) log.Fatal(i18n::Tf("err.load_trust", store.error()));
  env.trust = std::move(*store);
  return env;
}

Logger::Sink logWriter(const std::string& dir) {
  auto w = logfile::Writer::Open(JoinPath(dir, "ferrovane.log"), logfile::DefaultMaxBytes);
  auto err_sink = Logger::StderrSink();
  // Without the log file, lines go to standard error only, through the same sink the default
  // logger uses.
  if (!w) return err_sink;
  // Shared ownership lets every copy of the returned std::function use one Writer, which lives
  // until the last copy is destroyed.
  std::shared_ptr<logfile::Writer> file(std::move(*w));
  return [file](std::string_view line) {
    // A line that cannot reach standard error does not go to the file either.
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      if (n <= 0) return;
      off += size_t(n);
    }
    file->Write(line);
  };
}

}  // namespace fv::cli
