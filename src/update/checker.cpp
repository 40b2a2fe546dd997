/*
 * Asks an update endpoint for a JSON version document and works out whether it names a newer
 * release than the running build. Check runs fetch, which sends one GET through the libcurl multi
 * interface so that ending the context can wake it, caps the body, and hands it to parseDoc.
 * compare then turns the decoded document into an Info only when its version is strictly greater
 * than the current one. The endpoint comes from SetEndpoint, then the environment, then the
 * built-in default; the process-wide value sits behind a mutex, and libcurl is set up once for the
 * process on the first fetch.
 */
#include "update/checker.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/util.h"
#include "update/semver.h"

namespace fv::update {

namespace {

// Guards g_endpoint only; the environment lookup in Endpoint happens outside the lock.
std::mutex g_endpointMu;
std::string g_endpoint;  // set by SetEndpoint; empty: none

}  // namespace

// Picks the first non-empty source: a SetEndpoint value wins over the environment variable, which
// wins over kDefaultEndpoint, so SetEndpoint("") falls back to the environment again.
std::string Endpoint() {
  {
    std::lock_guard lk(g_endpointMu);
    if (!g_endpoint.empty()) return g_endpoint;
  }
  if (auto env = GetEnv(kEndpointEnv); env && !env->empty()) return *env;
  return std::string(kDefaultEndpoint);
}

void SetEndpoint(std::string url) {
  std::lock_guard lk(g_endpointMu);
  g_endpoint = std::move(url);
}

// Chosen at compile time from predefined macros, so the answer is the platform of the build, not
// the one it later runs on.
std::string_view OSName() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(_WIN32)
  return "windows";
#elif defined(__FreeBSD__)
  return "freebsd";
#elif defined(__OpenBSD__)
  return "openbsd";
#elif defined(__NetBSD__)
  return "netbsd";
#else
  return "unknown";
#endif
}

// Also fixed at compile time; a 64-bit little-endian PowerPC build reports "ppc64le" because that
// branch is tested before plain "ppc64", and the same ordering applies to the two mips64 cases.
std::string_view ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__loongarch64)
  return "loong64";
#elif defined(__mips__) && defined(__mips64) && defined(__MIPSEL__)
  return "mips64le";
#elif defined(__mips__) && defined(__mips64)
  return "mips64";
#else
  return "unknown";
#endif
}

// Joins both names into the header value, e.g. "<name>/linux (amd64)" on a 64-bit x86 Linux build.
std::string UserAgent() { return Sprintf("Ferrovane/%s (%s)", OSName(), ArchName()); }

// ---- Info ----

std::string Info::DownloadFor(std::string_view goos) const {
  // Only "linux" with a non-empty deb link gets that link; every other system, e.g. "darwin", and
  // Linux without one get the release notes URL.
  if (goos == "linux" && !DownloadLinuxDeb.empty()) return DownloadLinuxDeb;
  return ReleaseNotesURL;
}

std::string DownloadFor(const Info* info, std::string_view goos) {
  // With no Info there is nothing to download, so the result is an empty string.
  return info ? info->DownloadFor(goos) : std::string();
}

// Carries version, release time and notes link only; the download link is left out of this JSON.
json::Value ToJSON(const Info& info) {
  json::Value v = json::Value::object();
  v["version"] = info.Version;
  v["released_at"] = info.ReleasedAt;
  v["release_notes_url"] = info.ReleaseNotesURL;
  return v;
}

// ---- the version document ----

namespace {

const char* jsonTypeName(const nlohmann::json& v) {
  // Every numeric kind (signed, unsigned, floating) and any other type fall through to "number".
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    default: return "number";
  }
}

Error typeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return Error::New(Sprintf("cannot decode %s into %q of type %s", jsonTypeName(v), key, want));
}

// An absent key is not an error and leaves *out as it was; a present key of another type yields an
// error that names the key.
Error readString(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return typeError(key, *it, "string");
  *out = it->get<std::string>();
  return {};
}

// Stops at the first non-string value, whose error names it as "key.entry"; entries read before it
// stay in *out.
Error readStringMap(const nlohmann::json& obj, const char* key,
                    std::map<std::string, std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_object()) return typeError(key, *it, "object");
  for (auto e = it->begin(); e != it->end(); ++e) {
    if (!e.value().is_string())
      return typeError(Sprintf("%s.%s", key, e.key()), e.value(), "string");
    (*out)[e.key()] = e.value().get<std::string>();
  }
  return {};
}

}  // namespace

// Parse exceptions become errors instead of escaping; a top-level value that is not an object is
// refused before any field is read.
Result<versionDoc> parseDoc(std::string_view body) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("update: parse: %w", Error::New(e.what()));
  }
  if (!j.is_object())
    return Errorf("update: parse: %w",
                  Error::New(Sprintf("cannot decode %s into the version document", jsonTypeName(j))));
  versionDoc doc;
  // All five reads run when the list is built, then the first error in list order is returned.
  for (Error err : {readString(j, "version", &doc.Version),
                    readString(j, "released_at", &doc.ReleasedAt),
                    readString(j, "release_notes_url", &doc.ReleaseNotesURL),
                    readStringMap(j, "download", &doc.Download),
                    readStringMap(j, "notes", &doc.Notes)}) {
    if (err) return Errorf("update: parse: %w", err);
  }
  // A version made only of white space counts as missing, even though parsing succeeded.
  if (TrimSpace(doc.Version).empty()) return Error::New("update: missing version field");
  return doc;
}

// Reports an update only when both versions parse and latest is strictly greater: doc "v1.4.0"
// against current "1.3.2" yields Info with Version "1.4.0"; an empty or "dev" current version, an
// unparsable side, or an equal version yields nullopt.
std::optional<Info> compare(const versionDoc& doc, std::string_view currentVersion) {
  if (currentVersion.empty() || currentVersion == "dev") return std::nullopt;
  auto latest = ParseSemver(doc.Version);
  auto current = ParseSemver(currentVersion);
  if (!latest || !current) return std::nullopt;
  if (Compare(*latest, *current) <= 0) return std::nullopt;

  // The leading "v" or "V" is dropped only from the displayed version, so "V2.0.0" becomes
  // "2.0.0".
  std::string_view v = doc.Version;
  if (HasPrefix(v, "v")) v.remove_prefix(1);
  if (HasPrefix(v, "V")) v.remove_prefix(1);
  Info info;
  info.Version = std::string(v);
  info.ReleasedAt = doc.ReleasedAt;
  info.ReleaseNotesURL = doc.ReleaseNotesURL;
  if (auto it = doc.Download.find("linux_deb"); it != doc.Download.end())
    info.DownloadLinuxDeb = it->second;
  return info;
}

// ---- fetching ----

namespace {

// The global setup runs once per process, however many threads fetch at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Shared between fetch and onBody through CURLOPT_WRITEDATA; it lives on fetch's stack for the
// whole transfer.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t maxBody = 0;
  bool capped = false;        // the body went past maxBody; we stopped reading there
  bool statusRefused = false;  // not a 200: the body is of no interest
};

// libcurl treats any return other than n as a write failure and stops with CURLE_WRITE_ERROR; the
// flags set here let fetch tell these deliberate stops from real failures.
size_t onBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * nmemb;
  if (n == 0) return 0;
  long code = 0;
  // The status is checked on every chunk, so a non-200 reply is stopped at its first body byte.
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code != 200) {
    t->statusRefused = true;
    return 0;  // abort: the status alone decides
  }
  // body never grows past maxBody, so room cannot wrap: with maxBody 10, 8 bytes held and a 5-byte
  // chunk, 2 bytes are appended, capped is set and the transfer stops.
  size_t room = t->maxBody - t->body.size();
  if (n <= room) {
    t->body.append(data, n);
    return n;
  }
  t->body.append(data, room);
  t->capped = true;
  return 0;  // abort the transfer: nothing past the limit is read
}

// Loopback hosts are never reached through a proxy from the environment.
bool isLoopbackURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  std::string h = ToLower(host);
  curl_free(host);
  return h == "localhost" || HasPrefix(h, "127.") || h == "[::1]";
}

Error transportError(const std::string& url, std::string_view msg) {
  return Error::New(Sprintf("Get %q: %s", url, msg));
}

}  // namespace

// The time limit is enforced twice, by the derived context and by CURLOPT_TIMEOUT_MS; whichever
// fires first decides which error comes back.
Result<versionDoc> fetch(const Context& ctx, const FetchOptions& opts) {
  globalInit();
  const std::string url = opts.endpoint.empty() ? Endpoint() : opts.endpoint;
  auto [tctx, cancel] = WithTimeout(ctx, opts.timeout);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  // A context that has already ended makes no request at all.
  if (tctx.done()) return Errorf("Get %q: %w", url, tctx.err());

  // Everything the handles point at is declared first, so it outlives them.
  Transfer t;
  t.maxBody = opts.maxBody;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string ua = UserAgent();
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept: application/json"));
  const bool https = HasPrefix(ToLower(url), "https://");

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  // A failed allocation of any handle or the header list ends here, before any option is set.
  if (!easy || !multi || !headers) return transportError(url, "cannot initialise the HTTP client");
  t.easy = easy.get();

  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Once on HTTPS, a redirect may not fall back to plain HTTP.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(opts.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Empty proxy settings are not used for loopback hosts, so a local endpoint is reached directly.
  if (isLoopbackURL(url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");

  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK)
    return transportError(url, "cannot start the request");

  // Cancellation (or the time limit) wakes the poll below at once.
  CURLM* m = multi.get();
  auto wake = tctx.on_cancel([m] { curl_multi_wakeup(m); });
  CURLcode result = CURLE_OK;
  bool finished = false;
  // Each pass drives the transfer, drains finished messages, then waits up to one second for
  // activity or a wakeup from the cancel callback.
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      wake.reset();
      curl_multi_remove_handle(m, c);
      return transportError(url, curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || tctx.done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  wake.reset();
  curl_multi_remove_handle(m, c);

  // Leaving the loop unfinished means the context ended first; its error tells cancellation from
  // deadline.
  if (!finished) return Errorf("Get %q: %w", url, tctx.err());
  // A stop by onBody is not a transport error: a refused status falls through to the status check,
  // and a capped body goes on to parseDoc as its first maxBody bytes.
  bool stoppedByUs = result == CURLE_WRITE_ERROR && (t.capped || t.statusRefused);
  if (result != CURLE_OK && !stoppedByUs) {
    if (result == CURLE_OPERATION_TIMEDOUT) return Errorf("Get %q: %w", url, ErrDeadlineExceeded());
    return transportError(url, errbuf[0] ? errbuf : curl_easy_strerror(result));
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Any status other than 200, redirects included once exhausted, becomes "update: HTTP <code>".
  if (code != 200) return Errorf("update: HTTP %d", code);
  return parseDoc(t.body);
}

// A fetch or parse error is returned as is; otherwise the result is nullopt when no newer version
// applies.
Result<std::optional<Info>> Check(const Context& ctx, std::string_view currentVersion,
                                  const FetchOptions& opts) {
  auto doc = fetch(ctx, opts);
  if (!doc.ok()) return doc.error();
  return compare(*doc, currentVersion);
}

}  // namespace fv::update
