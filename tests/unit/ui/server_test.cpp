// The settings server against a running engine, driven over loopback by a real HTTP client.
#include "ui/server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "../sync/fixture.h"
#include "base/fs.h"
#include "i18n/i18n.h"

namespace fv::ui {
namespace {

using fv::sync::testing::Device;
using fv::testing::TempDir;
using fv::testing::WaitFor;
using namespace std::chrono_literals;

// An engine with its settings server serving on loopback.
struct Harness {
  // One synced device with its config, trust store and data directory. The server below is built
  // over it.
  Device dev;
  // Left null when NewServer fails, so each test starts by asserting it is set.
  std::unique_ptr<Server> srv;
  Context ctx = Context::Background();
  CancelFunc cancel;
  std::thread serving;
  // Holds Serve's returned error. Read it only after Stop has joined the thread that writes it.
  Error served;

  // Starts the device, builds the server over the device's engine, config, trust store and
  // directory, then runs Serve on its own thread until the cancellable context ends.
  explicit Harness(const std::string& name, sync::Timing t = Device::FastTiming()) : dev(name) {
    dev.Start(std::move(t));
    auto s = NewServer(*dev.core, dev.cfg, dev.trust, dev.dir.path());
    EXPECT_TRUE(s.ok()) << s.error().message();
    // On failure no context, cancel function or thread is set up, and Stop copes with both being
    // empty.
    if (!s) return;
    srv = std::move(*s);
    auto [c, cancelFn] = WithCancel(Context::Background());
    ctx = c;
    cancel = cancelFn;
    serving = std::thread([this] { served = srv->Serve(ctx); });
  }
  // Stopping here matters: destroying a std::thread that can still be joined ends the program.
  ~Harness() { Stop(); }
  // Cancelling makes Serve return; joining then waits for it, so `served` is set afterwards. A
  // second call finds the thread already joined.
  void Stop() {
    if (cancel) cancel();
    if (serving.joinable()) serving.join();
  }

  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(srv->port()); }
  // Tests that pass these headers get through both access checks: the Host must name loopback and
  // the token must match.
  httplib::Headers auth() const {
    return {{"Host", hostHeader()}, {"Authorization", "Bearer " + srv->token()}};
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", srv->port());
    // A 90-second read timeout, so slow replies are waited for rather than counted as failed
    // requests.
    c.set_read_timeout(90, 0);
    return c;
  }
  // Each request builds a new client, so no connection is kept between requests.
  httplib::Result get(const std::string& path) { return client().Get(path.c_str(), auth()); }
  httplib::Result post(const std::string& path, const std::string& body = "") {
    return client().Post(path.c_str(), auth(), body, "application/json");
  }
  httplib::Result put(const std::string& path, const std::string& body) {
    return client().Put(path.c_str(), auth(), body, "application/json");
  }
  httplib::Result del(const std::string& path) { return client().Delete(path.c_str(), auth()); }
  nlohmann::json getJSON(const std::string& path) {
    auto r = get(path);
    EXPECT_TRUE(r && r->status == 200) << path;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value, and a
    // missing reply into null, instead of throwing from the helper.
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
};


// A trailing ":port" is removed, and a bracketed IPv6 host with a port loses its brackets. A bare
// "::1" is not split at its colons, a bare "[::1]" keeps its brackets, and empty input stays
// empty.
TEST(HostOnly, SplitsThePortOff) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"127.0.0.1:8080", "127.0.0.1"}, {"localhost:1", "localhost"},
      {"[::1]:4000", "::1"},          {"::1", "::1"},                  {"[::1]", "[::1]"},
      {"evil.test:80", "evil.test"},  {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostOnly(c.in), c.want) << c.in;
}

TEST(Server, AccessCheckComesBeforeEveryRoute) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  const std::string tok = h.srv->token();
  const std::string port = std::to_string(h.srv->port());
  struct Case {
    std::string name, host, authz, path;
    int status;
    std::string body;
  } cases[] = {
      {"other host, right token", "evil.test", "Bearer " + tok, "/api/status", 403,
       "forbidden host\n"},
      {"other host with port", "evil.test:" + port, "Bearer " + tok, "/api/status", 403,
       "forbidden host\n"},
      {"rebinding name", "127.0.0.1.evil.test:" + port, "Bearer " + tok, "/", 403,
       "forbidden host\n"},
      {"localhost, no token", "localhost:" + port, "", "/api/status", 401, "unauthorized\n"},
      {"no token, unknown path", "localhost:" + port, "", "/index.html", 401, "unauthorized\n"},
      {"no token, page", "127.0.0.1:" + port, "", "/", 401, "unauthorized\n"},
      {"wrong token", "127.0.0.1:" + port, "Bearer " + tok.substr(1) + "x", "/api/status", 401,
       "unauthorized\n"},
      {"short token", "127.0.0.1:" + port, "Bearer " + tok.substr(1), "/api/status", 401,
       "unauthorized\n"},
      {"wrong header beats right query", "127.0.0.1:" + port, "Bearer nope",
       "/api/status?token=" + tok, 401, "unauthorized\n"},
      {"bare 'Bearer ' falls back to the query", "127.0.0.1:" + port, "Bearer ",
       "/api/status?token=" + tok, 200, ""},
      {"query token", "localhost:" + port, "", "/api/status?token=" + tok, 200, ""},
      {"header without Bearer", "localhost:" + port, tok, "/api/status", 200, ""},
      {"bracketed ::1", "[::1]:" + port, "Bearer " + tok, "/api/status", 200, ""},
      {"right token, unknown path", "localhost", "Bearer " + tok, "/index.html", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Headers hs{{"Host", c.host}};
    // An empty authz means the request carries no Authorization header at all, which is not the
    // same as an empty one.
    if (!c.authz.empty()) hs.emplace("Authorization", c.authz);
    auto r = h.client().Get(c.path.c_str(), hs);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Only the refusal cases name a body, and those must come as plain text marked nosniff.
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.name;
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

TEST(Server, RoutesMethodsAndThePage) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);

  auto page = h.get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // The page is served with its placeholder replaced by the server's token inside quotes, which
  // the script's TOKEN constant reads.
  EXPECT_EQ(page->body.find("%%TOKEN%%"), std::string::npos);
  EXPECT_NE(page->body.find("\"" + h.srv->token() + "\""), std::string::npos);

  // HEAD on the page returns the GET headers with no body.
  auto head = h.client().Head("/", h.auth());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/html; charset=utf-8");

  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"DELETE", "/api/settings", 405, "GET, HEAD, PUT"},
      {"POST", "/", 405, "GET, HEAD"},
      {"GET", "/api/history/apply/1", 405, "POST"},
      {"PUT", "/api/history", 405, "DELETE, GET, HEAD"},
      {"GET", "/api/devices/abc", 405, "DELETE"},
      {"GET", "/index.html", 404, ""},
      {"GET", "/api/status/", 404, ""},
      {"DELETE", "/api/devices/", 404, ""},
      {"POST", "/api/history/apply/1/2", 404, ""},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = h.auth();
    auto r = h.client().send(req);
    ASSERT_TRUE(r) << c.method << " " << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->get_header_value("Allow"), c.allow) << c.method << " " << c.path;
  }

  auto ax = h.post("/api/accessibility/prompt");
  ASSERT_TRUE(ax);
  // On this setup the prompt route replies that access is granted.
  EXPECT_EQ(ax->body, "{\"granted\":true}\n");
}

TEST(Server, StatusAndSettingsRoundTrip) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  auto before = h.getJSON("/api/settings");
  ASSERT_TRUE(before.is_object());
  // The cap read before the PUT, used later to show that a zero cap leaves the stored value alone.
  const int64_t cap = before["file_size_cap_mb"].get<int64_t>();
  ASSERT_GT(cap, 0);

  // Omitted keys arrive as zero values: the switches go off, the cap and port stay.
  auto r = h.put("/api/settings",
                 R"({"device_name":"<b>&co","kvm_switch_delay_ms":99999,"kvm_corner_size":-4,)"
                 R"("kvm_sensitivity":12.5,"file_size_cap_mb":0,"sync_text":true,"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  // Reply keys appear alphabetically, so "need_restart" comes before "ok" in this exact body.
  EXPECT_EQ(r->body, "{\"need_restart\":true,\"ok\":true}\n");

  auto s = h.getJSON("/api/settings");
  EXPECT_EQ(s["device_name"], "<b>&co");
  EXPECT_EQ(s["kvm_switch_delay_ms"], 5000);
  EXPECT_EQ(s["kvm_corner_size"], 0);
  EXPECT_EQ(s["kvm_sensitivity"], 10);
  EXPECT_EQ(s["file_size_cap_mb"], cap);
  EXPECT_EQ(s["port"], before["port"]);
  EXPECT_EQ(s["sync_text"], true);
  EXPECT_EQ(s["sync_image"], false);

  // The status shows the new name, with the markup characters escaped in the JSON text.
  auto st = h.get("/api/status");
  ASSERT_TRUE(st);
  EXPECT_NE(st->body.find("\"device_name\":\"\\u003cb\\u003e\\u0026co\""), std::string::npos)
      << st->body;
  EXPECT_EQ(st->body.back(), '\n');
  // The reply ends with a newline and is still valid JSON carrying this device's id.
  EXPECT_EQ(nlohmann::json::parse(st->body)["device_id"], h.dev.id->DeviceID);

  // Broken syntax, an empty body, wrongly typed fields and a top-level array are all refused with
  // the same 400 reply.
  for (std::string bad : {"{", "", R"({"port":"x"})", R"({"sync_text":1})", "[1]"}) {
    auto b = h.put("/api/settings", bad);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->status, 400) << bad;
    EXPECT_EQ(b->body, "bad json\n") << bad;
  }
  // A refused PUT leaves the stored settings unchanged.
  EXPECT_EQ(h.getJSON("/api/settings")["device_name"], "<b>&co");

  // Unchanged restart-relevant fields need no restart.
  auto again = h.put("/api/settings", R"({"device_name":"<b>&co"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "{\"need_restart\":false,\"ok\":true}\n");
}

TEST(Server, PauseAndResume) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  auto p = h.post("/api/pause");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->body, "{\"ok\":true,\"paused\":true}\n");
  // Each reply reports the new state, and the status route shows the same state.
  EXPECT_EQ(h.getJSON("/api/status")["paused"], true);
  auto q = h.post("/api/resume");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "{\"ok\":true,\"paused\":false}\n");
  EXPECT_EQ(h.getJSON("/api/status")["paused"], false);
}

TEST(Server, HistoryListApplyAndClear) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  // WaitFor retries the first copy until it succeeds, then waits until the engine has recorded it
  // in history.
  ASSERT_TRUE(WaitFor([&] { return h.dev.cb->Copy(clipboard::NewTextItem("first <one>")); }));
  ASSERT_TRUE(WaitFor([&] { return h.dev.core->History().size() == 1; }));
  sync::testing::NextMilli();
  ASSERT_TRUE(h.dev.cb->Copy(clipboard::NewTextItem("second")));
  ASSERT_TRUE(WaitFor([&] { return h.dev.core->History().size() == 2; }));

  auto raw = h.get("/api/history");
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->body.find("first \\u003cone\\u003e"), std::string::npos);
  auto list = nlohmann::json::parse(raw->body);
  ASSERT_EQ(list.size(), 2u);
  // The list is newest first, and texts in it are escaped the same way as in the status reply.
  EXPECT_EQ(list[0]["label"], "second");
  EXPECT_EQ(list[1]["type"], "text");
  const int64_t oldID = list[1]["id"];

  auto applied = h.post("/api/history/apply/" + std::to_string(oldID));
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200);
  EXPECT_EQ(applied->body, "{\"ok\":true}\n");
  // Applying an older entry writes its text to the clipboard and moves it to the front of the
  // list.
  EXPECT_EQ(h.dev.cb->Written().back().Text, "first <one>");
  EXPECT_EQ(h.getJSON("/api/history")[0]["label"], "first <one>");

  struct Case {
    std::string id;
    int status;
    std::string body;
  } cases[] = {
      {"abc", 400, "bad id\n"},
      {"1x", 400, "bad id\n"},
      {"99999999999999999999", 400, "bad id\n"},
      {"99999", 500, "history entry not found\n"},
      {"-3", 500, "history entry not found\n"},
  };
  for (const auto& c : cases) {
    auto r = h.post("/api/history/apply/" + c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(r->status, c.status) << c.id;
    EXPECT_EQ(r->body, c.body) << c.id;
  }

  // A files entry whose files were removed answers 410 with the catalogue text.
  TempDir files;
  // WriteFile and MkdirAll return an error value, so a false result means success.
  ASSERT_FALSE(WriteFile(files.file("gone.txt"), "x"));
  ASSERT_TRUE(h.dev.cb->Copy(clipboard::NewFilesItem({{files.file("gone.txt"), 1}})));
  ASSERT_TRUE(WaitFor([&] { return h.dev.core->History().size() == 3; }));
  // Index 0 is the newest entry, which is the files item just copied.
  const int64_t filesID = h.dev.core->History()[0].ID;
  ::unlink(files.file("gone.txt").c_str());
  auto gone = h.post("/api/history/apply/" + std::to_string(filesID));
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
  // The 410 body is the translated catalogue text, not the raw key.
  EXPECT_EQ(gone->body, i18n::T("history.files_gone") + "\n");
  EXPECT_NE(gone->body, "history.files_gone\n");

  auto cleared = h.del("/api/history");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->body, "{\"ok\":true}\n");
  auto empty = h.get("/api/history");
  ASSERT_TRUE(empty);
  // After a clear the list is an empty JSON array.
  EXPECT_EQ(empty->body, "[]\n");
}

TEST(Server, DevicesShowOnlineStateAndUnpair) {
  Harness a("alpha");
  ASSERT_TRUE(a.srv);
  auto none = a.get("/api/devices");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->body, "[]\n");

  Device b("beta");
  b.Start();
  // Linking the two devices makes beta trusted by alpha and online, with a nonzero last-seen time.
  sync::testing::Link(a.dev, b);
  auto list = a.getJSON("/api/devices");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["device_id"], b.id->DeviceID);
  EXPECT_EQ(list[0]["fingerprint"], b.id->Fingerprint);
  EXPECT_EQ(list[0]["online"], true);
  EXPECT_GT(list[0]["last_seen"].get<int64_t>(), 0);
  // The record's own keys come first, in their order.
  auto raw = a.get("/api/devices");
  ASSERT_TRUE(raw);
  // The raw body must begin with device_id, checking the key order of the serialised record and
  // not only its values.
  EXPECT_EQ(raw->body.rfind("[{\"device_id\":", 0), 0u) << raw->body;

  auto un = a.del("/api/devices/" + b.id->DeviceID);
  ASSERT_TRUE(un);
  EXPECT_EQ(un->status, 200);
  EXPECT_EQ(un->body, "{\"ok\":true}\n");
  // Unpairing removes the device from alpha's trust store, and the list is empty again.
  EXPECT_FALSE(a.dev.trust->Get(b.id->DeviceID).has_value());
  EXPECT_EQ(a.get("/api/devices")->body, "[]\n");
}

TEST(Server, PairingThroughTheAPI) {
  // Both engines share one free port for pairing, with a 20-second window for each shown code.
  const int port = fv::testing::FreeTCPPort();
  auto timing = [port] {
    sync::Timing t = Device::FastTiming();
    t.pairPort = port;
    t.pairWindow = 20s;
    return t;
  };
  Harness a("alpha", timing()), b("beta", timing());
  ASSERT_TRUE(a.srv && b.srv);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  } bad[] = {
      {R"({"host":"127.0.0.1","pin":""})", 400, "host and pin required\n"},
      {R"({"host":"127.0.0.1","pin":"   "})", 400, "host and pin required\n"},
      {R"({"host":" ","pin":"123456"})", 400, "host and pin required\n"},
      {R"({})", 400, "host and pin required\n"},
      {R"({"host":"127.0.0.1","pin":123456})", 400, "bad json\n"},
      {R"(not json)", 400, "bad json\n"},
  };
  for (const auto& c : bad) {
    auto r = b.post("/api/pair/connect", c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    EXPECT_EQ(r->body, c.reply) << c.body;
  }

  // Nobody shows a code yet: a pairing failure is a 200 reply with "ok" false.
  auto refused = b.post("/api/pair/connect", R"({"host":"127.0.0.1","pin":"123456"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 200);
  auto rj = nlohmann::json::parse(refused->body);
  EXPECT_EQ(rj["ok"], false);
  EXPECT_EQ(rj["code"], "network");
  EXPECT_FALSE(rj["error"].get<std::string>().empty());

  auto shown = a.post("/api/pair/show");
  ASSERT_TRUE(shown);
  ASSERT_EQ(shown->status, 200);
  // Showing a code gives a 6-character pin and puts alpha in the "waiting" state.
  const std::string pin = nlohmann::json::parse(shown->body)["pin"];
  EXPECT_EQ(pin.size(), 6u);
  EXPECT_EQ(a.getJSON("/api/pair/status")["state"], "waiting");

  // Spaces around the host and pin are trimmed before connecting.
  auto joined = b.post("/api/pair/connect", R"({"host":" 127.0.0.1 ","pin":" )" + pin + R"( "})");
  ASSERT_TRUE(joined);
  ASSERT_EQ(joined->status, 200);
  auto jj = nlohmann::json::parse(joined->body);
  EXPECT_EQ(jj["ok"], true) << joined->body;
  EXPECT_EQ(jj["device"]["device_id"], a.dev.id->DeviceID);
  EXPECT_EQ(joined->body.rfind("{\"device\":{\"device_id\":", 0), 0u) << joined->body;

  // Alpha learns of the pairing on its own, so the test polls until its state is "ok". Afterwards
  // each side lists the other as trusted.
  ASSERT_TRUE(WaitFor([&] { return a.getJSON("/api/pair/status")["state"] == "ok"; }));
  EXPECT_EQ(a.getJSON("/api/pair/status")["device"]["device_id"], b.dev.id->DeviceID);
  EXPECT_EQ(a.getJSON("/api/devices")[0]["device_id"], b.dev.id->DeviceID);
  EXPECT_EQ(b.getJSON("/api/devices")[0]["device_id"], a.dev.id->DeviceID);
}

TEST(Server, ShutdownRepliesThenCallsTheHandler) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  // Without a handler the route answers 501.
  auto none = h.post("/api/shutdown");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 501);
  EXPECT_EQ(none->body, "shutdown not supported\n");

  // The counter is shared, so the handler's copy stays valid whichever thread runs it.
  auto called = std::make_shared<std::atomic<int>>(0);
  h.srv->SetShutdownHandler([called] { called->fetch_add(1); });
  auto r = h.post("/api/shutdown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}\n");
  // The reply is sent before the handler runs, so the call is waited for instead of being checked
  // at once.
  ASSERT_TRUE(WaitFor([&] { return called->load() == 1; }));
}

TEST(Server, ServeEndsWithTheContext) {
  Harness h("alpha");
  ASSERT_TRUE(h.srv);
  ASSERT_TRUE(h.get("/api/status"));
  // The URL carries the token as a query parameter, which the access check accepts.
  EXPECT_EQ(h.srv->URL(),
            "http://127.0.0.1:" + std::to_string(h.srv->port()) + "/?token=" + h.srv->token());
  h.Stop();
  // Cancelling the context is a normal end, so Serve returns no error.
  EXPECT_FALSE(h.served) << h.served.message();
  // The listening socket is closed: new connections are refused.
  ASSERT_TRUE(WaitFor([&] {
    auto c = h.client();
    c.set_connection_timeout(1, 0);
    return !c.Get("/api/status", h.auth());
  }));
}

TEST(Token, FileRules) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  auto isHex48 = [](const std::string& t) {
    return t.size() == 48 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  {
    TempDir d;
    // A fresh token is 48 lowercase hex characters, stored without a line end and with mode 0600.
    // The same directory gives it back, and a different directory gets a different one.
    auto t = LoadOrCreateToken(d.path());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(isHex48(*t)) << *t;
    EXPECT_EQ(*ReadFile(d.file("ui-token")), *t);  // no line end
    EXPECT_EQ(mode(d.file("ui-token")), 0600u);
    EXPECT_EQ(*LoadOrCreateToken(d.path()), *t);
    TempDir e;
    EXPECT_NE(*LoadOrCreateToken(e.path()), *t);
  }
  {
    TempDir d;
    const std::string forty(40, 'k');
    // A stored 40-character token is accepted, with surrounding spaces and its newline trimmed.
    ASSERT_FALSE(WriteFile(d.file("ui-token"), "  " + forty + "\n", 0644));
    EXPECT_EQ(*LoadOrCreateToken(d.path()), forty);
  }
  // A token that is too short, holds characters outside the token set, or is empty is replaced
  // with a new hex token. The file is rewritten with mode 0600.
  for (std::string stored : {std::string(31, 'k'), std::string(40, 'k') + "\"<x>",
                             std::string("")}) {
    TempDir d;
    ASSERT_FALSE(WriteFile(d.file("ui-token"), stored + "\n", 0644));
    auto t = LoadOrCreateToken(d.path());
    ASSERT_TRUE(t.ok());
    EXPECT_TRUE(isHex48(*t)) << stored;
    EXPECT_EQ(*ReadFile(d.file("ui-token")), *t);
    EXPECT_EQ(mode(d.file("ui-token")), 0600u);
  }
  // A directory that cannot be written makes the server fail to start.
  TempDir d;
  auto ro = d.file("ro");
  ASSERT_FALSE(MkdirAll(ro, 0500));
  // Root ignores the directory's 0500 mode, so the write would succeed and this check is skipped
  // there.
  if (::geteuid() != 0) {
    EXPECT_FALSE(LoadOrCreateToken(ro).ok());
  }
  // A directory that does not exist is not created; loading fails.
  EXPECT_FALSE(LoadOrCreateToken(d.file("missing/dir")).ok());
}

}  // namespace
}  // namespace fv::ui
