// Clipboard contents as they move between the desktop and the network, the hashes that
// identify them on every machine, and the interface a desktop clipboard backend implements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/util.h"

namespace fv::clipboard {

// The kind of a clipboard content. Only the three constants below are synchronised; any
// other value is carried along untouched.
using ContentType = std::string;
inline const ContentType kTypeText = "text";
inline const ContentType kTypeImage = "image";
inline const ContentType kTypeFiles = "files";

// One file on the clipboard: an absolute local path and its size when the clipboard was read.
struct FileRef {
  std::string Path;
  int64_t Size = 0;

  // The last element of Path: "/" for "/", "." for an empty path, trailing slashes ignored.
  std::string Name() const;

  bool operator==(const FileRef&) const = default;
};

// One clipboard content. Made by the constructors below and never changed afterwards.
struct ClipItem {
  ContentType Type;
  std::string Text;            // "text" (and foreign types rebuilt by FromPayload)
  Bytes Image;                 // PNG file bytes for "image"
  std::vector<FileRef> Files;  // "files", in clipboard order
  std::string Hash;            // "sha256:" + 64 lower-case hex digits

  // The frame body for this item: Image for "image", otherwise the bytes of Text (so a
  // "files" item has an empty payload).
  Bytes Payload() const;

  bool operator==(const ClipItem&) const = default;
};

// Items made locally: the hash is computed from the content.
ClipItem NewTextItem(std::string text);
ClipItem NewImageItem(Bytes png);
ClipItem NewFilesItem(std::vector<FileRef> files);

// An item rebuilt from a frame: "image" keeps body as Image, every other type keeps it as Text.
// The hash is the sender's and is not recomputed.
ClipItem FromPayload(ContentType type, std::string_view body, std::string hash);
ClipItem FromPayload(ContentType type, const Bytes& body, std::string hash);

// SHA-256 over the type, one zero byte and the payload, as "sha256:<hex>".
std::string hashPayload(std::string_view type, std::string_view payload);
std::string hashPayload(std::string_view type, const Bytes& payload);

// SHA-256 over the base names and sizes of the files, independent of their directories and
// of their order on the clipboard.
std::string hashFiles(const std::vector<FileRef>& files);

// The largest image (in pixels) whose pixels are hashed; about 144 MB as RGBA.
inline constexpr uint64_t maxPixelHashPixels = 36'000'000;

// A hash over the decoded pixels (8-bit non-premultiplied RGBA) of a PNG, so that one picture
// re-encoded by another program is still recognised on this machine. nullopt when the bytes
// are not a decodable PNG, a dimension is zero, or the image has more than maxPixelHashPixels
// pixels (checked on the header, before anything is decoded).
std::optional<std::string> ImagePixelHash(const Bytes& png);
std::optional<std::string> ImagePixelHash(std::string_view png);

// A desktop clipboard backend.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Runs until ctx ends or the backend loses the desktop clipboard. Every change made by
  // another application is read and offered to out without blocking (dropped when out is
  // full); changes made through Write are not reported. Returns ctx's error when cancelled,
  // otherwise the reason watching stopped; the caller restarts it.
  virtual Error Watch(const Context& ctx, Chan<ClipItem> out) = 0;

  // Hands item to the running Watch and returns at once. Fails when no Watch is running or its
  // queue is full. Other applications see the content shortly afterwards.
  virtual Error Write(const ClipItem& item) = 0;
};

}  // namespace fv::clipboard
