/*
 * Tests the update checker from parsing through HTTP fetching. parseDoc turns a JSON body into a
 * versionDoc or a wrapped error. compare checks that document against the running version and,
 * when it is newer, copies the release details into an Info. fetch and Check get the document over
 * HTTP from a LocalServer on loopback, whose handlers record request headers and count hits; some
 * handlers block on a condition variable until teardown, so time limits, body caps and
 * cancellation can be seen. Endpoint and Check tests change process-wide state (an environment
 * variable and the SetEndpoint override) and clear it afterwards.
 */
#include "update/checker.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/util.h"
#include "testsupport.h"

namespace fv::update {
namespace {

using namespace std::chrono_literals;

// Holds every field parseDoc reads plus a "channel" array of mixed types, so a passing parse shows
// unknown keys are ignored whatever they hold. The "v" prefix on version is kept here for compare
// to strip.
const char* kGoodDoc = R"({
  "version": "v0.9.0",
  "released_at": "2024-05-01",
  "release_notes_url": "https://example.invalid/notes/0.9.0",
  "download": {"linux_deb": "https://example.invalid/ferrovane_0.9.0_amd64.deb",
               "darwin": "https://example.invalid/Ferrovane.dmg"},
  "notes": {"en": "Fixes", "zh": "修复"},
  "channel": ["stable", 1, null]
})";

// ---- the version document ----

TEST(ParseDoc, GoodDocument) {
  // parseDoc stores Version exactly as written, prefix included; only compare drops the "v".
  auto doc = parseDoc(kGoodDoc);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Version, "v0.9.0");
  EXPECT_EQ(doc->ReleasedAt, "2024-05-01");
  EXPECT_EQ(doc->ReleaseNotesURL, "https://example.invalid/notes/0.9.0");
  EXPECT_EQ(doc->Download.at("linux_deb"), "https://example.invalid/ferrovane_0.9.0_amd64.deb");
  EXPECT_EQ(doc->Notes.at("zh"), "修复");

  // Only "version" is required; absent optional objects leave empty maps.
  auto minimal = parseDoc(R"({"version":"1.0"})");
  ASSERT_TRUE(minimal.ok()) << minimal.error().message();
  EXPECT_EQ(minimal->Version, "1.0");
  EXPECT_TRUE(minimal->Download.empty());
}

TEST(ParseDoc, Errors) {
  struct Case {
    std::string name;
    std::string body;
    bool parseError;  // "update: parse: ..." with the decoder's error as cause
  };
  // 200000 nested '[' must come back as an ordinary parse error with a cause, like any other
  // malformed body.
  const std::string deep(200000, '[');
  // Wrong types for known fields are parse errors, even under an unlisted download key such as
  // "windows"; "darwin" in kGoodDoc shows any key is accepted when its value is a string. A
  // missing version, or one that is empty or only whitespace, is the separate missing-version
  // error.
  const std::vector<Case> cases = {
      {"not json", "<html>", true},
      {"truncated", R"({"version":"1.0")", true},
      {"trailing data", R"({"version":"1.0"} x)", true},
      {"empty body", "", true},
      {"array", R"(["1.0"])", true},
      {"bare string", R"("1.0")", true},
      {"deep nesting", deep, true},
      {"version number", R"({"version":1})", true},
      {"version null", R"({"version":null})", true},
      {"released_at bool", R"({"version":"1.0","released_at":true})", true},
      {"notes url array", R"({"version":"1.0","release_notes_url":["x"]})", true},
      {"download string", R"({"version":"1.0","download":"x"})", true},
      {"download entry number", R"({"version":"1.0","download":{"linux_deb":5}})", true},
      {"other download entry", R"({"version":"1.0","download":{"windows":{}}})", true},
      {"notes array", R"({"version":"1.0","notes":[]})", true},
      {"notes entry", R"({"version":"1.0","notes":{"en":null}})", true},
      {"no version", R"({"released_at":"2024-05-01"})", false},
      {"blank version", R"({"version":"  "})", false},
      {"whitespace version", R"({"version":"\t\n"})", false},
      {"empty version", R"({"version":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parseDoc(c.body);
    ASSERT_FALSE(doc.ok());
    const Error err = doc.error();
    if (c.parseError) {
      EXPECT_TRUE(HasPrefix(err.message(), "update: parse: ")) << err.message();
      ASSERT_TRUE(bool(err.cause()));
      // The whole message is the prefix plus the cause's message, so the wrapper adds no other
      // text.
      EXPECT_EQ(err.message(), "update: parse: " + err.cause().message());
    } else {
      EXPECT_EQ(err.message(), "update: missing version field");
    }
  }
}

// ---- comparing against the running version ----

TEST(Compare, Table) {
  struct Case {
    std::string current;
    std::string latest;
    std::optional<std::string> want;  // Info.Version, or no update
  };
  // Info.Version is the latest version with one leading "v" or "V" removed; build metadata stays
  // in the reported text ("0.9.0+build.7") but is ignored for ordering, so "0.9.0-rc.1+build.7"
  // equals "0.9.0-rc.1" and is no update. A pre-release of the current version ranks below it.
  const std::vector<Case> cases = {
      {"0.8.1", "0.9.0", "0.9.0"},
      {"0.8.1", "v0.9.0", "0.9.0"},
      {"0.8.1", "V0.9.0", "0.9.0"},
      {"0.8.1", "0.8.1", std::nullopt},
      {"0.8.1", "0.8.0", std::nullopt},
      {"0.8.1", "v0.8.1", std::nullopt},
      {"0.8.1", "0.8.1-beta.1", std::nullopt},
      {"0.9.0-beta.2", "0.9.0-beta.10", "0.9.0-beta.10"},
      {"0.9.0-rc.1", "0.9.0-rc.1+build.7", std::nullopt},
      {"0.9.0-rc.1", "0.9.0+build.7", "0.9.0+build.7"},
      {"v0.8.1", "0.9.0", "0.9.0"},
      // development builds never hear of updates
      {"dev", "99.0.0", std::nullopt},
      {"", "99.0.0", std::nullopt},
      // an unparsable version on either side is not an update
      {"0.8.1", "latest", std::nullopt},
      {"0.8.1", "vV1.0.0", std::nullopt},
      {"unknown", "1.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("current=" + c.current + " latest=" + c.latest);
    versionDoc doc;
    doc.Version = c.latest;
    // "vV1.0.0" yields nothing because only one prefix letter is stripped before parsing, and a
    // current of "dev" or "" never sees an update, even against 99.0.0.
    auto info = compare(doc, c.current);
    ASSERT_EQ(info.has_value(), c.want.has_value());
    if (info) {
      EXPECT_EQ(info->Version, *c.want);
    }
  }
}

// Besides the version, compare copies the release date, the notes URL and only the linux_deb link;
// when that entry is missing the link is empty rather than an error.
TEST(Compare, CopiesReleaseDetails) {
  auto doc = parseDoc(kGoodDoc);
  ASSERT_TRUE(doc.ok());
  auto info = compare(*doc, "0.8.1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "0.9.0");
  EXPECT_EQ(info->ReleasedAt, "2024-05-01");
  EXPECT_EQ(info->ReleaseNotesURL, "https://example.invalid/notes/0.9.0");
  EXPECT_EQ(info->DownloadLinuxDeb, "https://example.invalid/ferrovane_0.9.0_amd64.deb");

  doc->Download.erase("linux_deb");
  info = compare(*doc, "0.8.1");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->DownloadLinuxDeb, "");
}

TEST(Info, DownloadFor) {
  // The aggregate order is version, release date, deb link, notes URL, as the DownloadFor results
  // below show.
  Info withDeb{"0.9.0", "2024-05-01", "https://d/x.deb", "https://n/0.9.0"};
  Info withoutDeb{"0.9.0", "2024-05-01", "", "https://n/0.9.0"};
  // The deb link is returned only for "linux" and only when non-empty; every other case falls back
  // to the release notes URL.
  EXPECT_EQ(withDeb.DownloadFor("linux"), "https://d/x.deb");
  EXPECT_EQ(withDeb.DownloadFor("darwin"), "https://n/0.9.0");
  EXPECT_EQ(withoutDeb.DownloadFor("linux"), "https://n/0.9.0");
  // The free DownloadFor takes a pointer or an optional; null or empty gives an empty string.
  EXPECT_EQ(DownloadFor(&withDeb, "linux"), "https://d/x.deb");
  EXPECT_EQ(DownloadFor(nullptr, "linux"), "");
  EXPECT_EQ(DownloadFor(std::optional<Info>(), "linux"), "");
  EXPECT_EQ(DownloadFor(std::optional<Info>(withoutDeb), "linux"), "https://n/0.9.0");
}

TEST(Info, JSONFormLeavesOutTheDebLink) {
  Info info{"0.9.0", "2024-05-01", "https://d/x.deb", "https://n/?a=1&b=<2>"};
  EXPECT_EQ(json::Encode(ToJSON(info)),
            R"({"version":"0.9.0","released_at":"2024-05-01",)"
            R"("release_notes_url":"https://n/?a=1\u0026b=\u003c2\u003e"})");
  EXPECT_EQ(json::Encode(ToJSON(Info{})),
            R"({"version":"","released_at":"","release_notes_url":""})");
}

// Resolution order: a non-empty SetEndpoint override, then a non-empty value of kEndpointEnv, then
// the built-in default; an empty variable counts as unset. Both are process-wide, so the test
// clears them at the start and the end.
TEST(Endpoint, DefaultEnvironmentAndOverride) {
  ::unsetenv(kEndpointEnv);
  SetEndpoint("");
  EXPECT_EQ(Endpoint(), "https://update.ferrovane.app/version.json");
  ::setenv(kEndpointEnv, "", 1);
  EXPECT_EQ(Endpoint(), "https://update.ferrovane.app/version.json");
  ::setenv(kEndpointEnv, "http://127.0.0.1:9/version.json", 1);
  EXPECT_EQ(Endpoint(), "http://127.0.0.1:9/version.json");
  SetEndpoint("http://127.0.0.1:10/version.json");
  EXPECT_EQ(Endpoint(), "http://127.0.0.1:10/version.json");
  SetEndpoint("");
  EXPECT_EQ(Endpoint(), "http://127.0.0.1:9/version.json");
  ::unsetenv(kEndpointEnv);
}

TEST(UserAgent, NamesThisPlatform) {
#if defined(__linux__) && defined(__x86_64__)
  // On x86_64 Linux the architecture is reported as "amd64"; elsewhere the string is built from
  // OSName and ArchName.
  EXPECT_EQ(UserAgent(), "Ferrovane/linux (amd64)");
#else
  EXPECT_EQ(UserAgent(), "Ferrovane/" + std::string(OSName()) + " (" + std::string(ArchName()) + ")");
#endif
}

// ---- fetching from a real HTTP server on the loopback interface ----

// Serves the cases below on 127.0.0.1 at a free port. Handlers that stall wait until the
// fixture is torn down.
class LocalServer {
 public:
  // 1 << 20 is 1048576 bytes, the body limit fetch is expected to enforce; /exact and /huge size
  // their bodies from it.
  static constexpr size_t kCap = 1 << 20;

  LocalServer() {
    // Only the handlers that call record count toward hits(), so the redirect and status routes
    // leave the count and the saved headers unchanged.
    srv_.Get("/version.json", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(kGoodDoc, "application/json");
    });
    // A relative 302 target, so following it needs the client to resolve it against the original
    // URL.
    srv_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/version.json", 302);
    });
    // The code comes from the regex capture, and the body is a valid document with a high version,
    // so any success the client reported here would mean the status went unchecked; 204 and 206
    // carry it too.
    srv_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content(R"({"version":"99.0.0"})", "application/json");
    });
    // A valid document padded with blanks to exactly the limit.
    srv_.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
      std::string body = R"({"version":"0.9.0"})";
      // Trailing spaces are legal JSON, so a limit that admits exactly kCap bytes parses this as
      // version 0.9.0.
      body.resize(kCap, ' ');
      res.set_content(body, "application/json");
    });
    // More than the limit, then nothing more and no end: a client that reads past the limit
    // waits for the time limit instead of failing on what it has.
    srv_.Get("/huge", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("application/json",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::string body = R"({"version":"0.9.0","pad":")";
                                         // The string is opened but never closed, and the chunk is
                                         // 65536 bytes over kCap, so any prefix cut at the limit
                                         // is incomplete JSON.
                                         body.resize(kCap + 64 * 1024, 'x');
                                         sink.write(body.data(), body.size());
                                         return stall();
                                       });
    });
    // No response at all.
    srv_.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // Blocks before a status line is written; the 503 is only set after teardown releases it.
      stall();
      res.status = 503;
    });
    // Headers and half a document, then silence.
    srv_.Get("/stall-body", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_chunked_content_provider("application/json",
                                       [this](size_t, httplib::DataSink& sink) {
                                         // Headers are sent with this fragment, so only a limit
                                         // covering the body can end the request.
                                         std::string half = R"({"version":"0.)";
                                         sink.write(half.data(), half.size());
                                         return stall();
                                       });
    });
    // Lets the OS choose a free port; a failure gives a value of zero or less, which ok() and
    // SetUp report.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    if (port_ > 0) {
      thread_ = std::thread([this] { srv_.listen_after_bind(); });
      // stop() before the accept loop runs would be lost and leave the thread listening.
      fv::testing::WaitFor([this] { return srv_.is_running(); });
    }
  }

  ~LocalServer() {
    {
      // released_ is set under the lock so a handler that tests it after this point sees it.
      // Handlers blocked in stall are woken before stop() and join() so they can return.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int hits() {
    std::lock_guard lk(mu_);
    return hits_;
  }
  // Returns every value of the name from the most recent recorded request, so a header sent twice
  // shows as two elements.
  std::vector<std::string> header(const std::string& name) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    auto range = lastHeaders_.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    return out;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    hits_++;
    // Replaces the saved headers wholesale: only the latest recorded request can be inspected.
    lastHeaders_ = req.headers;
  }
  // Blocks until teardown; false tells httplib to drop the connection.
  bool stall() {
    std::unique_lock lk(mu_);
    // The predicate covers a notify that arrives before the wait starts, and spurious wakeups.
    cv_.wait(lk, [this] { return released_; });
    return false;
  }

  httplib::Server srv_;
  std::thread thread_;
  int port_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int hits_ = 0;
  httplib::Headers lastHeaders_;
};

class FetchTest : public ::testing::Test {
 protected:
  // A failed bind stops each test here, before any fetch runs.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << "cannot listen on 127.0.0.1"; }
  // The 30-second default is far beyond what a normal fetch needs; the time-limit tests pass
  // shorter values.
  FetchOptions at(const std::string& path, std::chrono::milliseconds timeout = 30s) {
    FetchOptions o;
    o.endpoint = server_.url(path);
    o.timeout = timeout;
    return o;
  }
  LocalServer server_;
};

TEST_F(FetchTest, GoodDocumentWithExactHeaders) {
  auto doc = fetch(Context::Background(), at("/version.json"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Version, "v0.9.0");
  EXPECT_EQ(doc->Download.at("linux_deb"), "https://example.invalid/ferrovane_0.9.0_amd64.deb");

  // Each header must arrive once, with exactly this value.
  EXPECT_EQ(server_.header("User-Agent"), std::vector<std::string>{UserAgent()});
  EXPECT_EQ(server_.header("Accept"), std::vector<std::string>{"application/json"});
}

TEST_F(FetchTest, FollowsRedirects) {
  auto doc = fetch(Context::Background(), at("/moved"));
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Version, "v0.9.0");
}

TEST_F(FetchTest, StatusOtherThan200) {
  // 204 and 206 are success codes other than 200 and are still refused; the message is exactly
  // "update: HTTP <code>".
  for (int code : {404, 500, 204, 206}) {
    SCOPED_TRACE(code);
    auto doc = fetch(Context::Background(), at("/status/" + std::to_string(code)));
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().message(), "update: HTTP " + std::to_string(code));
  }
}

TEST_F(FetchTest, BodyLimit) {
  auto exact = fetch(Context::Background(), at("/exact"));
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->Version, "0.9.0");

  // Reading stops at the limit and the truncated document fails to parse; it must not wait
  // for the rest (the server never sends it), so this is no time-out.
  auto huge = fetch(Context::Background(), at("/huge"));
  ASSERT_FALSE(huge.ok());
  EXPECT_FALSE(huge.error().is_timeout()) << huge.error().message();
  EXPECT_TRUE(HasPrefix(huge.error().message(), "update: parse: ")) << huge.error().message();
}

TEST_F(FetchTest, TimeLimitCoversHeadersAndBody) {
  // /stall never sends headers and /stall-body stops mid-body, so a 300 ms limit firing in both
  // shows it covers the whole exchange.
  for (const char* path : {"/stall", "/stall-body"}) {
    SCOPED_TRACE(path);
    auto doc = fetch(Context::Background(), at(path, 300ms));
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().is_timeout()) << doc.error().message();
  }
}

TEST_F(FetchTest, CancellationAbortsTheTransfer) {
  // The time limit is far away: only the cancellation can end this fetch in time for the
  // error to be a cancellation.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Runs on another thread with its own copy of the context, so cancel() here must reach a fetch
  // already in progress.
  auto pending = std::async(std::launch::async, [&, c = ctx] {
    return fetch(c, at("/stall", 120s));
  });
  // Waiting for the server to record the request makes the cancellation hit an open transfer, not
  // an unsent one.
  ASSERT_TRUE(fv::testing::WaitFor([&] { return server_.hits() == 1; }, 30s));
  cancel();
  // The 60-second bound keeps a hung fetch from stalling the suite and is still well under the
  // 120-second limit.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
  auto doc = pending.get();
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().is(ErrCanceled())) << doc.error().message();

  // Already cancelled: no request is made.
  auto again = fetch(ctx, at("/version.json"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().is(ErrCanceled()));
  EXPECT_EQ(server_.hits(), 1);
}

TEST_F(FetchTest, TransportFailureIsReturned) {
  // A port that was free a moment ago: nobody listens there.
  int port = 0;
  {
    // Binding to port 0 makes the OS pick a free port and getsockname reads it back; the socket is
    // closed without ever listening.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    port = ntohs(sa.sin_port);
    ::close(fd);
  }
  FetchOptions o;
  o.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/version.json";
  auto doc = fetch(Context::Background(), o);
  ASSERT_FALSE(doc.ok());
  // Transport failures are reported as Get "<url>": followed by the cause.
  EXPECT_TRUE(HasPrefix(doc.error().message(), "Get \"" + o.endpoint + "\": "))
      << doc.error().message();
  EXPECT_FALSE(doc.error().is_timeout()) << doc.error().message();

  // A scheme other than http or https must also fail.
  o.endpoint = "ftp://127.0.0.1:" + std::to_string(port) + "/version.json";
  EXPECT_FALSE(fetch(Context::Background(), o).ok());
}

TEST_F(FetchTest, CheckUsesTheEndpointFromTheEnvironment) {
  // The override is cleared so the environment variable set next decides the endpoint; it is read
  // when Check runs.
  SetEndpoint("");
  ::setenv(kEndpointEnv, server_.url("/version.json").c_str(), 1);

  auto newer = Check(Context::Background(), "0.8.1");
  ASSERT_TRUE(newer.ok()) << newer.error().message();
  ASSERT_TRUE(newer->has_value());
  EXPECT_EQ((*newer)->Version, "0.9.0");
  EXPECT_EQ((*newer)->DownloadFor("linux"), "https://example.invalid/ferrovane_0.9.0_amd64.deb");

  for (const char* current : {"0.9.0", "1.0.0", "dev", ""}) {
    SCOPED_TRACE(current);
    auto none = Check(Context::Background(), current);
    ASSERT_TRUE(none.ok()) << none.error().message();
    EXPECT_FALSE(none->has_value());
  }
  // One fetch for "0.8.1" and four in the loop: each Check requests the document again.
  EXPECT_EQ(server_.hits(), 5);

  ::setenv(kEndpointEnv, server_.url("/status/404").c_str(), 1);
  auto failed = Check(Context::Background(), "0.8.1");
  ASSERT_FALSE(failed.ok());
  // An error from fetch comes back from Check with the same message.
  EXPECT_EQ(failed.error().message(), "update: HTTP 404");
  ::unsetenv(kEndpointEnv);
}

// The certificate of the update host is checked: a server with a self-signed certificate is
// refused.
TEST(FetchTLS, UntrustedCertificateIsRefused) {
  fv::testing::TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  int rc = fv::testing::RunCommand(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " +
      cert + " 2>/dev/null");
  // Without the openssl CLI there is no certificate, so the test is skipped rather than failed.
  if (rc != 0) GTEST_SKIP() << "openssl CLI cannot make a certificate";
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  ASSERT_TRUE(srv.is_valid());
  std::atomic<int> hits{0};
  srv.Get("/version.json", [&](const httplib::Request&, httplib::Response& res) {
    hits++;
    res.set_content(kGoodDoc, "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread th([&] { srv.listen_after_bind(); });
  EXPECT_TRUE(fv::testing::WaitFor([&] { return srv.is_running(); }));

  FetchOptions o;
  o.endpoint = "https://127.0.0.1:" + std::to_string(port) + "/version.json";
  auto doc = fetch(Context::Background(), o);
  // The server is stopped and joined before any ASSERT can return early, since destroying a
  // joinable std::thread terminates the program.
  srv.stop();
  th.join();
  ASSERT_FALSE(doc.ok());
  EXPECT_FALSE(doc.error().is_timeout()) << doc.error().message();
  EXPECT_NE(doc.error().message().find("certificate"), std::string::npos) << doc.error().message();
  // No hit means the handshake was refused before any request was sent.
  EXPECT_EQ(hits.load(), 0);
}

}  // namespace
}  // namespace fv::update
