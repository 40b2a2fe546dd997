// The local settings server: the settings page and a small JSON API on 127.0.0.1 at a port the
// system picks, guarded by a random token kept in the configuration directory ("ui-token").
//
// Typical use by the run command:
//
//   auto srv = ui::NewServer(core, cfg, trust, dir);
//   if (!srv) log "settings.url.start_failed" and go on without the page;
//   (*srv)->SetShutdownHandler(stop);
//   write (*srv)->URL() to "ui-url";
//   std::thread([&] { (*srv)->Serve(ctx); });
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "sync/core.h"
#include "trust/trust.h"

namespace httplib {
class Server;
}

namespace fv::ui {

// Name of the token file in the configuration directory.
inline constexpr std::string_view kTokenFile = "ui-token";

// The settings page, with "%%TOKEN%%" where the token goes.
extern const std::string_view indexHTML;

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "http://127.0.0.1:<port>/?token=<token>".
  std::string URL() const;
  // Called (on a task of its own, shortly after the reply) by POST /api/shutdown.
  void SetShutdownHandler(std::function<void()> fn);
  // Serves until ctx ends, then stops accepting at once and returns no error. Any other
  // failure of the server is returned.
  Error Serve(const Context& ctx);

  const std::string& token() const;
  int port() const { return port_; }

  struct State;

 private:
  friend Result<std::unique_ptr<Server>> NewServer(sync::Core&, std::shared_ptr<config::Config>,
                                                   std::shared_ptr<trust::Store>,
                                                   const std::string&);
  Server() = default;

  std::shared_ptr<State> st_;
  std::shared_ptr<httplib::Server> http_;
  int port_ = 0;
};

// Loads or creates the token in dir and opens the listening socket; either failure is returned.
Result<std::unique_ptr<Server>> NewServer(sync::Core& core, std::shared_ptr<config::Config> cfg,
                                          std::shared_ptr<trust::Store> trust,
                                          const std::string& dir);

// The token in dir/ui-token when it holds one (at least 32 characters after trimming white
// space), else a fresh 48-character hex token written there with mode 0600.
Result<std::string> LoadOrCreateToken(const std::string& dir);

// The host part of a Host header value ("localhost:8080" → "localhost", "[::1]:80" → "::1").
std::string HostOnly(std::string_view hostHeader);

}  // namespace fv::ui
