// The clipboard on the X Window System: the CLIPBOARD selection through xcb, with XFIXES
// telling us when another client takes it. Works under XWayland as well.
//
// Two connections per Watch run: the owner connection only serves what we were asked to
// Write; the monitor connection only watches ownership changes and reads other clients'
// content. Keeping them apart means a slow or silent client on one side never holds up the
// other.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "clipboard/clipboard.h"

namespace fv::clipboard {

struct X11Options {
  // Room in the queue between Write and the running Watch.
  size_t writeQueue = 4;
  // Content read from other clients beyond this many bytes is dropped (and logged); it could
  // not travel to a peer anyway.
  uint64_t maxRead = uint64_t(256) << 20;
  // Pick up DISPLAY and XAUTHORITY from the systemd user manager before connecting.
  bool refreshEnv = true;
  // Where dropped content is reported; the process's default logger when null.
  Logger* log = nullptr;
};

class linuxClipboard final : public Clipboard {
 public:
  explicit linuxClipboard(X11Options opts = {});
  ~linuxClipboard() override;

  Error Watch(const Context& ctx, Chan<ClipItem> out) override;
  Error Write(const ClipItem& item) override;

  struct OwnerMsg;

 private:
  friend struct linuxClipboardTestPeer;

  X11Options opts_;
  std::mutex mu;
  bool alive = false;
  Chan<ClipItem> writeCh;
  // The running Watch's owner inbox, poked after each Write so the owner loop wakes up.
  std::shared_ptr<Chan<OwnerMsg>> wake_;
};

std::unique_ptr<linuxClipboard> New(X11Options opts = {});

// Watch ends with this error when the X server connection goes away.
const Error& errX11Lost();

// A service started before the desktop session may lack a usable DISPLAY. Asks the systemd
// user manager for its environment (within limit) and adopts its DISPLAY and XAUTHORITY when
// they are set there and differ from ours. Any failure leaves the environment alone.
void refreshX11Env(std::chrono::milliseconds limit = std::chrono::seconds(2));

// The regular files named by an x-special/gnome-copied-files list ("copy"/"cut" lines, file
// URIs or absolute paths), with their current sizes. Directories and missing files are skipped.
std::vector<FileRef> parseGnomeFiles(std::string_view raw);
// The percent-decoded path of a file:// URI (host ignored), an absolute path unchanged, "" else.
std::string uriToPath(std::string_view s);
// "file://" + the absolute, cleaned path percent-encoded as a URI path.
std::string pathToURI(std::string_view p);

}  // namespace fv::clipboard
