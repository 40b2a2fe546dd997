// Streaming copied files to a peer and receiving them into the local cache.
//
// A transfer is four kinds of frames on one connection: "file_begin" carries the Manifest,
// "file_chunk" carries the next piece of one file, "file_end" carries the SHA-256 of every
// file, and "file_abort" tells the other side to give up (its reason travels in the header's
// origin field). Send produces them; Receiver consumes them into one directory per transfer
// under the cache root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "clipboard/clipboard.h"

namespace fv::filexfer {

using clipboard::FileRef;

// Largest body of a "file_chunk" frame.
inline constexpr int64_t ChunkSize = 262144;
// Cap on a transfer's total size when the caller gives none.
inline constexpr int64_t DefaultSizeCap = 104857600;
// Largest size a manifest may declare for one file (2^50 bytes).
inline constexpr int64_t MaxFileSize = int64_t(1) << 50;

inline constexpr std::string_view MsgFileBegin = "file_begin";
inline constexpr std::string_view MsgFileChunk = "file_chunk";
inline constexpr std::string_view MsgFileEnd = "file_end";
inline constexpr std::string_view MsgFileAbort = "file_abort";

// One file of a transfer.
struct FileMeta {
  int64_t Index = 0;    // position in the sender's file list, from 0
  std::string RelPath;  // the file's base name
  int64_t Size = 0;     // bytes, as found when the clipboard was read

  bool operator==(const FileMeta&) const = default;
};

// Body of "file_begin".
struct Manifest {
  std::string TransferID;  // 32 lower-case hex characters
  std::string Origin;      // device id where the files were copied
  int64_t Timestamp = 0;   // Unix ms on the origin's clock
  int64_t TotalSize = 0;   // sum of all file sizes
  std::vector<FileMeta> Files;

  bool operator==(const Manifest&) const = default;
};

// Body of "file_end": "sha256:<hex>" per file index.
struct EndInfo {
  std::string TransferID;
  std::map<int64_t, std::string> Hashes;

  bool operator==(const EndInfo&) const = default;
};

// JSON bodies. Encoding gives the exact bytes peers expect (keys in declared order, "files"
// null when empty, hash keys as decimal strings). Decoding accepts what such an encoder
// produces: missing keys and nulls read as zero, wrong types are errors.
std::string EncodeManifest(const Manifest& m);
Result<Manifest> DecodeManifest(std::string_view body);
std::string EncodeEndInfo(const EndInfo& e);
Result<EndInfo> DecodeEndInfo(std::string_view body);

// One frame of a transfer as Send hands it to the connection. Only the fields the frame type
// uses are set. Body points into Send's own buffers and is valid only during the call; a
// sender that keeps the frame after returning must copy it.
struct Frame {
  std::string Type;         // MsgFileBegin, MsgFileChunk, MsgFileEnd or MsgFileAbort
  std::string TransferID;
  int64_t FileIndex = 0;    // "file_chunk" only
  std::string Origin;       // "file_abort" only: the reason
  std::span<const uint8_t> Body;
};

// Writes one frame whole on the connection; returns the send error.
using SendFunc = std::function<Error(const Frame&)>;
// Receives the running number of bytes sent in the transfer.
using ProgressFunc = std::function<void(int64_t)>;

// A fresh transfer id: 16 random bytes as 32 lower-case hex characters.
std::string newID();
bool validTransferID(std::string_view id);
bool validFileName(std::string_view name);

struct BuiltManifest {
  Manifest manifest;
  bool tooLarge = false;  // TotalSize exceeds the cap
};
// One FileMeta per file in order, a new transfer id and the total. capBytes < 1 means
// DefaultSizeCap.
BuiltManifest BuildManifest(std::string_view origin, int64_t ts, const std::vector<FileRef>& files,
                            int64_t capBytes);

// The first problem with a manifest a peer sent, or no error.
Error ValidateManifest(const Manifest& m);

// Streams one transfer: "file_begin", the chunks of every file in manifest order (each file
// read to its end and hashed while read, through one reusable buffer), then "file_end". files
// are the FileRefs the manifest was built from, looked up by FileMeta::Index. When a file
// fails (open, read, send, ctx ended) a "file_abort" with the error text is sent and the error
// returned. onProgress may be empty.
Error Send(const Context& ctx, const SendFunc& send, const std::vector<FileRef>& files,
           const ProgressFunc& onProgress, const Manifest& m);

// A "file_abort" frame with the reason in Origin.
Frame AbortMessage(std::string_view transferID, std::string_view reason);
Error SendAbort(const SendFunc& send, std::string_view transferID, std::string_view reason);

// Where received files go: $FERROVANE_CACHE_DIR, else $XDG_RUNTIME_DIR/ferrovane, else the
// user cache directory ($XDG_CACHE_HOME or $HOME/.cache) joined with "ferrovane". Not created.
Result<std::string> CacheDir();

// "filexfer: 数据超过声明的文件大小": a chunk would pass the file's declared size.
const Error& ErrOverflow();
// "filexfer: 未知传输": no transfer in progress has that id.
const Error& ErrUnknownTransfer();

// State of all incoming transfers. Every operation is safe from any thread; the chunks of one
// transfer are expected in arrival order from one caller (the connection's reader).
//
// On disk a transfer is <cache root>/<transfer id>/ (0700). A file arrives as
// "<RelPath>.part" and is renamed to RelPath once its hash is verified. Each file is hashed
// as its chunks are written, so End does not read the files back.
class Receiver {
 public:
  // Uses CacheDir() at every Begin.
  Receiver();
  // Uses the given cache root instead of CacheDir().
  explicit Receiver(std::string cacheRoot);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Validates m and creates the transfer's directory. Nothing touches the disk when the
  // manifest is refused or the id is already in progress.
  Error Begin(const Manifest& m);
  // Appends data to file `index`. ErrOverflow (nothing written) when the file would grow past
  // its declared size; an error wrapping ErrUnknownTransfer for an id not in progress.
  Error Chunk(std::string_view transferID, int64_t index, std::span<const uint8_t> data);
  Error Chunk(std::string_view transferID, int64_t index, std::string_view data) {
    return Chunk(transferID, index,
                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()),
                                          data.size()));
  }
  // Finishes a transfer: every file's hash must equal hashes[Index]; then the ".part" files
  // take their names and the FileRefs (final path, declared size) are returned in manifest
  // order. On any failure the transfer's directory is removed.
  Result<std::vector<FileRef>> End(std::string_view transferID,
                                   const std::map<int64_t, std::string>& hashes);
  // Forgets a transfer and removes its directory; unknown ids are ignored.
  void Abort(std::string_view transferID);
  // Directories of all transfers in progress.
  std::vector<std::string> ActiveDirs() const;

 private:
  struct recvState;
  Result<std::string> root() const;

  std::string fixedRoot_;
  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<recvState>, std::less<>> progress;
};

// An empty Receiver that finds its cache root with CacheDir().
std::unique_ptr<Receiver> NewReceiver();

// Removes old transfer directories under root, oldest first: those older than maxAge, and
// then as many as needed to bring the total size to maxTotal. Only directories named like a
// transfer id are candidates, and none whose path is in keep. Returns the removed paths in
// removal order; a missing root is not an error.
Result<std::vector<std::string>> CleanCache(const std::string& root,
                                            const std::vector<std::string>& keep,
                                            std::chrono::system_clock::duration maxAge,
                                            int64_t maxTotal,
                                            std::chrono::system_clock::time_point now);

// Bytes of the regular files below dir (symbolic links are not followed); unreadable entries
// are skipped.
int64_t dirSize(const std::string& dir);

}  // namespace fv::filexfer
