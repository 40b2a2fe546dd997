// The local settings server: access check, route table and the handlers behind the JSON API.
#include "ui/server.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/util.h"
#include "i18n/i18n.h"
#include "pairing/pairing.h"
#include "sync/status.h"

namespace fv::ui {

namespace {

// 24 random bytes become a 48-character hex token; a token read back from the file needs only 32
// characters.
constexpr size_t kTokenBytes = 24;
constexpr size_t kMinTokenLen = 32;
// Request bodies are small settings documents; anything larger is refused before routing.
constexpr size_t kMaxBody = 1 << 20;
// Gives the shutdown reply time to be written before the handler stops the service.
constexpr auto kShutdownDelay = std::chrono::milliseconds(100);
// Bounds how long a slow client can hold a connection while its request is read.
constexpr time_t kHeaderReadSeconds = 5;

// A reused token is written into the page's script and compared with header values, so it may
// only hold visible ASCII that needs no quoting in either place.
bool tokenCharsOK(std::string_view t) {
  // Rejects space, control bytes and all non-ASCII bytes, then the characters that would need
  // escaping in HTML or a script string; "abc def" and "a<b" both fail.
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (c == '"' || c == '\'' || c == '\\' || c == '<' || c == '>' || c == '&' || c == '`')
      return false;
  }
  return true;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length shows in the timing; CRYPTO_memcmp takes
  // the same time wherever the bytes differ. The stored token is never empty, so an empty value
  // never matches.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Shared by Server and the request callbacks; mu guards serveCtx and shutdown, which change while
// requests are served.
struct Server::State {
  sync::Core* core = nullptr;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<trust::Store> trust;
  std::string token;

  std::mutex mu;
  // Background until Serve stores its context; handlers copy it under mu.
  Context serveCtx = Context::Background();
  std::function<void()> shutdown;

  using Handler = std::function<void(const httplib::Request&, httplib::Response&,
                                     const std::string& param)>;
  // A param route such as "/api/devices/" matches "/api/devices/abc" with param "abc".
  struct Route {
    std::string method;
    std::string path;    // exact path, or the prefix before a "{id}" segment
    bool param = false;  // path ends in one non-empty segment
    Handler fn;
  };
  // Filled once by buildRoutes before the listener exists and only read afterwards, so it needs no
  // lock; the first route with a matching path and method wins.
  std::vector<Route> routes;

  void handle(const httplib::Request& req, httplib::Response& res);
  bool auth(const httplib::Request& req, httplib::Response& res);
  void buildRoutes();
};

namespace {

// Errors are plain text with a trailing newline; nosniff keeps browsers from reading them as
// another type.
void writeError(httplib::Response& res, int status, std::string_view msg) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(msg) + "\n", "text/plain; charset=utf-8");
}

void writeJSON(httplib::Response& res, const json::Value& v) {
  res.status = 200;
  res.set_content(json::Encode(v) + "\n", "application/json");
}

json::Value okObject() {
  json::Value v = json::Value::object();
  v["ok"] = true;
  return v;
}

// A base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseID(std::string_view s) {
  // One leading '+' is dropped and a second one refused: "+5" gives 5, "++5" fails, "-7" gives -7,
  // and "5x" or a value past int64 range fails.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decodes a request body as one JSON value; nullopt when it is not valid JSON.
std::optional<nlohmann::json> parseBody(const std::string& body) {
  // Parsing without exceptions yields a discarded value on bad input instead of throwing.
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

// "[::1]:80" gives "::1", but a bracketed host with no port, like "[::1]", comes back with its
// brackets; a bare IPv6 host has several colons and is returned whole.
std::string HostOnly(std::string_view h) {
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    if (close != std::string_view::npos && close + 1 < h.size() && h[close + 1] == ':')
      return std::string(h.substr(1, close - 1));
    return std::string(h);
  }
  auto colon = h.find(':');
  if (colon != std::string_view::npos && h.find(':', colon + 1) == std::string_view::npos)
    return std::string(h.substr(0, colon));
  return std::string(h);
}

// The Host name is checked first (403), then the token (401); the header wins, and the "token"
// query parameter is looked at only when the header gives none, which is what lets the link from
// URL() open the page.
bool Server::State::auth(const httplib::Request& req, httplib::Response& res) {
  std::string host = HostOnly(req.get_header_value("Host"));
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
    writeError(res, 403, "forbidden host");
    return false;
  }
  std::string got = req.get_header_value("Authorization");
  // HTTP parsers drop trailing blanks from header values, so a bare "Bearer " arrives as
  // "Bearer": both mean no token in the header.
  if (HasPrefix(got, "Bearer ")) got.erase(0, 7);
  else if (got == "Bearer") got.clear();
  if (got.empty()) got = req.get_param_value("token");
  if (!constantTimeEqual(got, token)) {
    writeError(res, 401, "unauthorized");
    return false;
  }
  return true;
}

void Server::State::handle(const httplib::Request& req, httplib::Response& res) {
  if (!auth(req, res)) return;
  // HEAD is routed as GET, so every GET route also answers HEAD.
  const std::string method = req.method == "HEAD" ? "GET" : req.method;
  std::vector<std::string> allowed;
  for (const auto& r : routes) {
    std::string param;
    // A param route needs exactly one non-empty segment after the prefix: "/api/devices/" and
    // "/api/devices/a/b" both skip it.
    if (r.param) {
      if (!HasPrefix(req.path, r.path)) continue;
      param = req.path.substr(r.path.size());
      if (param.empty() || param.find('/') != std::string::npos) continue;
    } else if (req.path != r.path) {
      continue;
    }
    if (r.method == method) {
      r.fn(req, res, param);
      return;
    }
    // A path that matches with another method is remembered for the Allow header instead of being
    // a 404.
    allowed.push_back(r.method);
    if (r.method == "GET") allowed.push_back("HEAD");
  }
  if (allowed.empty()) {
    writeError(res, 404, "not found");
    return;
  }
  // Several routes can share a path, so duplicates are removed: PATCH on "/api/settings" gets
  // "Allow: GET, HEAD, PUT" with 405.
  std::sort(allowed.begin(), allowed.end());
  allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.set_header("Allow", allow);
  writeError(res, 405, "method not allowed");
}

void Server::State::buildRoutes() {
  auto add = [this](std::string method, std::string path, bool param, Handler fn) {
    routes.push_back(Route{std::move(method), std::move(path), param, std::move(fn)});
  };
  // Handlers keep this reference, so the Core must outlive the server and any request still
  // running.
  sync::Core& c = *core;

  add("GET", "/", false, [this](const httplib::Request&, httplib::Response& res, auto&) {
    std::string page(indexHTML);
    const std::string ph = "%%TOKEN%%";
    // The search resumes after the inserted token, so text inside the token is never scanned again
    // for the placeholder.
    for (size_t at = page.find(ph); at != std::string::npos; at = page.find(ph, at + token.size()))
      page.replace(at, ph.size(), token);
    res.status = 200;
    res.set_content(page, "text/html; charset=utf-8");
  });

  add("GET", "/api/status", false, [&c](auto&, httplib::Response& res, auto&) {
    writeJSON(res, sync::ToJSON(c.Snapshot()));
  });

  add("GET", "/api/devices", false, [this, &c](auto&, httplib::Response& res, auto&) {
    // A device counts as online when its id is in the online set; last_seen is left out when
    // unknown or 0.
    auto [online, lastSeen] = c.PeerMeta();
    json::Value list = json::Value::array();
    for (const auto& d : trust->List()) {
      json::Value v = sync::DeviceJSON(d);
      v["online"] = online.count(d.DeviceID) > 0;
      auto it = lastSeen.find(d.DeviceID);
      if (it != lastSeen.end() && it->second != 0) v["last_seen"] = it->second;
      list.push_back(std::move(v));
    }
    writeJSON(res, list);
  });

  add("DELETE", "/api/devices/", true,
      [&c](auto&, httplib::Response& res, const std::string& id) {
        // The raw path segment goes to Unpair as the id; an Unpair failure gives 500 with its
        // message.
        if (Error err = c.Unpair(id)) return writeError(res, 500, err.message());
        writeJSON(res, okObject());
      });

  add("GET", "/api/settings", false, [&c](auto&, httplib::Response& res, auto&) {
    writeJSON(res, sync::ToJSON(c.GetSettings()));
  });

  add("PUT", "/api/settings", false,
      [&c](const httplib::Request& req, httplib::Response& res, auto&) {
        auto s = sync::ParseSettings(req.body);
        if (!s) return writeError(res, 400, "bad json");
        // Bad JSON is 400, a failed update 500; need_restart passes on what UpdateSettings
        // reported.
        auto [restart, err] = c.UpdateSettings(*s);
        if (err) return writeError(res, 500, err.message());
        json::Value v = json::Value::object();
        v["need_restart"] = restart;
        v["ok"] = true;
        writeJSON(res, v);
      });

  // One handler body serves both routes; pause is captured by value so each route keeps its own
  // flag.
  for (bool pause : {true, false}) {
    add("POST", pause ? "/api/pause" : "/api/resume", false,
        [&c, pause](auto&, httplib::Response& res, auto&) {
          if (Error err = c.SetPaused(pause)) return writeError(res, 500, err.message());
          json::Value v = okObject();
          v["paused"] = pause;
          writeJSON(res, v);
        });
  }

  add("GET", "/api/history", false, [&c](auto&, httplib::Response& res, auto&) {
    json::Value list = json::Value::array();
    for (const auto& h : c.History()) list.push_back(sync::ToJSON(h));
    writeJSON(res, list);
  });

  add("POST", "/api/history/apply/", true,
      [&c](auto&, httplib::Response& res, const std::string& raw) {
        // A bad id is 400; when the history's files are gone the reply is 410 with a translated
        // message, any other failure 500.
        auto id = parseID(raw);
        if (!id) return writeError(res, 400, "bad id");
        if (Error err = c.ApplyHistory(*id)) {
          if (err.is(sync::ErrHistoryFilesGone()))
            return writeError(res, 410, i18n::T("history.files_gone"));
          return writeError(res, 500, err.message());
        }
        writeJSON(res, okObject());
      });

  add("DELETE", "/api/history", false, [&c](auto&, httplib::Response& res, auto&) {
    c.ClearHistory();
    writeJSON(res, okObject());
  });

  // The responder runs under the serving context, so stopping the service also ends it; before
  // Serve that context is Background.
  add("POST", "/api/pair/show", false, [this, &c](auto&, httplib::Response& res, auto&) {
    Context ctx = Context::Background();
    {
      std::lock_guard lk(mu);
      ctx = serveCtx;
    }
    auto started = c.StartPairResponder(ctx);
    if (!started) return writeError(res, 500, started.error().message());
    json::Value v = json::Value::object();
    v["pin"] = started->pin;
    writeJSON(res, v);
  });

  add("GET", "/api/pair/status", false, [&c](auto&, httplib::Response& res, auto&) {
    writeJSON(res, sync::ToJSON(c.GetPairStatus()));
  });

  add("POST", "/api/pair/connect", false,
      [this, &c](const httplib::Request& req, httplib::Response& res, const std::string&) {
        auto body = parseBody(req.body);
        // The body must be a JSON object or null; a missing or null "host" or "pin" counts as
        // empty, a non-string value is 400, and empty values after trimming are refused.
        if (!body || !(body->is_object() || body->is_null())) return writeError(res, 400, "bad json");
        std::string host, pin;
        if (body->is_object()) {
          for (auto [key, dst] : {std::pair{"host", &host}, std::pair{"pin", &pin}}) {
            auto it = body->find(key);
            if (it == body->end() || it->is_null()) continue;
            if (!it->is_string()) return writeError(res, 400, "bad json");
            *dst = it->get<std::string>();
          }
        }
        host = TrimSpace(host);
        pin = TrimSpace(pin);
        if (host.empty() || pin.empty()) return writeError(res, 400, "host and pin required");
        // The request has no cancellation of its own here; the serving context stands in, so
        // that stopping the service abandons a dial in progress.
        Context ctx = Context::Background();
        {
          std::lock_guard lk(mu);
          ctx = serveCtx;
        }
        auto peer = c.PairConnect(ctx, host, pin);
        json::Value v = json::Value::object();
        // A pairing failure is still a 200 reply, with ok false and the code and message from the
        // pairing package.
        if (!peer) {
          v["code"] = pairing::ErrorCode(peer.error());
          v["error"] = pairing::ErrorMessage(peer.error());
          v["ok"] = false;
        } else {
          v["device"] = sync::DeviceJSON(*peer);
          v["ok"] = true;
        }
        writeJSON(res, v);
      });

  add("POST", "/api/accessibility/prompt", false, [](auto&, httplib::Response& res, auto&) {
    json::Value v = json::Value::object();
    v["granted"] = true;
    writeJSON(res, v);
  });

  // The handler is copied under mu and called outside it; with none set the reply is 501.
  add("POST", "/api/shutdown", false, [this](auto&, httplib::Response& res, auto&) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      fn = shutdown;
    }
    if (!fn) return writeError(res, 501, "shutdown not supported");
    writeJSON(res, okObject());
    // The reply goes out first; the handler ends the whole service.
    std::thread([fn] {
      std::this_thread::sleep_for(kShutdownDelay);
      fn();
    }).detach();
  });
}

// An unreadable file, a short token or one with unusable characters leads to a new token that
// replaces the file.
Result<std::string> LoadOrCreateToken(const std::string& dir) {
  const std::string path = JoinPath(dir, kTokenFile);
  if (auto data = ReadFile(path)) {
    std::string t = TrimSpace(*data);
    if (t.size() >= kMinTokenLen && tokenCharsOK(t)) return t;
  }
  uint8_t raw[kTokenBytes];
  if (Error err = RandomBytes(raw, sizeof raw)) return Errorf("ui: token: %w", err);
  std::string t = HexLower(raw, sizeof raw);
  if (Error err = WriteFileAtomic(path, t, 0600)) return Errorf("ui: token: %w", err);
  return t;
}

// Routes are built before any listener exists, so no request can see a partial table.
Result<std::unique_ptr<Server>> NewServer(sync::Core& core, std::shared_ptr<config::Config> cfg,
                                          std::shared_ptr<trust::Store> trust,
                                          const std::string& dir) {
  auto tok = LoadOrCreateToken(dir);
  if (!tok) return tok.error();

  std::unique_ptr<Server> s(new Server());
  s->st_ = std::make_shared<Server::State>();
  s->st_->core = &core;
  s->st_->cfg = std::move(cfg);
  s->st_->trust = std::move(trust);
  s->st_->token = *tok;
  s->st_->buildRoutes();

  auto http = std::make_shared<httplib::Server>();
  http->set_read_timeout(kHeaderReadSeconds, 0);
  http->set_payload_max_length(kMaxBody);
  // Held weakly so the library's callbacks do not keep State alive; once the Server is gone they
  // do nothing.
  std::weak_ptr<Server::State> weak = s->st_;
  // Every method and path goes through one handler so that the access check comes first and
  // the route table decides between 404 and 405.
  auto all = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto st = weak.lock()) st->handle(req, res);
  };
  // Every tabled method on any path reaches the one handler.
  http->Get(".*", all);
  http->Post(".*", all);
  http->Put(".*", all);
  http->Delete(".*", all);
  http->Patch(".*", all);
  http->Options(".*", all);
  // Methods the library has no table for (CONNECT, TRACE) carry no body; handle them here.
  http->set_pre_routing_handler([all](const httplib::Request& req, httplib::Response& res) {
    // Tabled methods return Unhandled and go on to the regex routes; others are answered here and
    // never reach the library's router.
    static const char* const tabled[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
    for (const char* m : tabled)
      if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
    all(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Only the loopback address is bound, on a port the system picks; nothing is accepted until
  // Serve calls listen_after_bind.
  int port = http->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error::New("ui: listen on 127.0.0.1: cannot bind a port");
  s->http_ = std::move(http);
  s->port_ = port;
  return s;
}

// The library closes its listening socket only when a running server is stopped, so the socket
// of a server that never served stays open until the process ends.
Server::~Server() = default;

std::string Server::URL() const {
  return Sprintf("http://%s/?token=%s", "127.0.0.1:" + std::to_string(port_), st_->token);
}

const std::string& Server::token() const { return st_->token; }

void Server::SetShutdownHandler(std::function<void()> fn) {
  std::lock_guard lk(st_->mu);
  st_->shutdown = std::move(fn);
}

// Both the listener thread and the cancel callback write to done, so it is shared instead of
// living on this frame.
Error Server::Serve(const Context& ctx) {
  {
    std::lock_guard lk(st_->mu);
    st_->serveCtx = ctx;
  }
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ok = false;
  };
  auto done = std::make_shared<Done>();
  auto http = http_;
  std::thread listener([http, done] {
    bool ok = http->listen_after_bind();
    std::lock_guard lk(done->mu);
    done->finished = true;
    done->ok = ok;
    done->cv.notify_all();
  });
  // The callback only wakes the wait below; whether the context is done is read through
  // ctx.done().
  auto reg = ctx.on_cancel([done] {
    std::lock_guard lk(done->mu);
    done->cv.notify_all();
  });
  {
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->finished || ctx.done(); });
    // If listening ended on its own, a done context still means a normal stop; otherwise the end
    // is reported as an error.
    if (done->finished) {
      lk.unlock();
      listener.join();
      if (ctx.done()) return Error();
      return Error::New("ui: settings server stopped unexpectedly");
    }
  }
  // Stop accepting now. The library only stops a server whose accept loop has begun, so the
  // stopper keeps trying until it has; requests still in flight finish on their own tasks.
  listener.detach();
  // Polls every 5 ms until the accept loop is running, then stops it once; it gives up when the
  // listener has already finished.
  std::thread([http, done] {
    while (true) {
      {
        std::lock_guard lk(done->mu);
        if (done->finished) return;
      }
      if (http->is_running()) {
        http->stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }).detach();
  return Error();
}

}  // namespace fv::ui
