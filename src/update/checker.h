// Asks the maker's update endpoint whether a newer release exists.
//
//   auto r = fv::update::Check(ctx, "0.8.1");
//   if (r.ok() && *r) { const Info& info = **r; ... }   // a newer release
//   if (r.ok() && !*r) { ... }                           // up to date, or a development build
//   if (!r.ok()) { ... }                                 // network, HTTP status or document error
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace fv::update {

// Where the version document lives unless overridden.
inline constexpr std::string_view kDefaultEndpoint = "https://update.ferrovane.app/version.json";
// The environment variable that points the check elsewhere (a local server in system tests).
inline constexpr const char* kEndpointEnv = "FERROVANE_UPDATE_URL";

// The endpoint in force: the one given to SetEndpoint, else $FERROVANE_UPDATE_URL when set and
// non-empty, else kDefaultEndpoint.
std::string Endpoint();
// Overrides the endpoint for the whole process; an empty url removes the override.
void SetEndpoint(std::string url);

// The platform names this build reports ("linux", "amd64" on a Linux x86-64 build).
std::string_view OSName();
std::string_view ArchName();
// "Ferrovane/<os> (<arch>)".
std::string UserAgent();

// A newer release.
struct Info {
  std::string Version;           // without a leading "v"/"V"
  std::string ReleasedAt;        // as published
  std::string DownloadLinuxDeb;  // the Debian package link; not part of the JSON form
  std::string ReleaseNotesURL;

  // The link to offer on platform `goos`: for "linux" the Debian package when there is one,
  // otherwise the release notes.
  std::string DownloadFor(std::string_view goos) const;
};

// The same for a possibly missing Info: empty when there is none.
std::string DownloadFor(const Info* info, std::string_view goos);
inline std::string DownloadFor(const std::optional<Info>& info, std::string_view goos) {
  return DownloadFor(info ? &*info : nullptr, goos);
}

// {"version": ..., "released_at": ..., "release_notes_url": ...}, in that order, for embedding in
// the status document.
json::Value ToJSON(const Info& info);

// The version document as published at the endpoint.
struct versionDoc {
  std::string Version;
  std::string ReleasedAt;
  std::string ReleaseNotesURL;
  std::map<std::string, std::string> Download;  // by platform; "linux_deb" is ours
  std::map<std::string, std::string> Notes;     // by language code
};

// Limits of one fetch. Tests shrink the time limit and point the endpoint at a local server.
struct FetchOptions {
  std::string endpoint;                                   // empty: Endpoint()
  std::chrono::milliseconds timeout{std::chrono::seconds(8)};  // the whole request, body included
  size_t maxBody = 1 << 20;                               // bytes of the body read at most
};

// Decodes a version document. Unknown keys are ignored; a known key holding the wrong JSON type
// fails the whole document ("update: parse: ..."); a blank version gives
// "update: missing version field".
Result<versionDoc> parseDoc(std::string_view body);

// The Info for doc when it is newer than currentVersion; none for a development build ("" or
// "dev"), for an unparsable version on either side, or when doc is not newer.
std::optional<Info> compare(const versionDoc& doc, std::string_view currentVersion);

// GETs the version document. Transport failures come back as they are (cancellation of ctx
// and the time limit are among them), a status other than 200 as "update: HTTP <code>".
Result<versionDoc> fetch(const Context& ctx, const FetchOptions& opts = {});

// fetch, then compare. None with no error: no newer version (or a development build).
Result<std::optional<Info>> Check(const Context& ctx, std::string_view currentVersion,
                                  const FetchOptions& opts = {});

}  // namespace fv::update
