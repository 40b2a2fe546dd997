/*
 * Encodes and decodes the JSON bodies of transfer frames, builds and checks manifests, streams
 * files as frames and receives them into one directory per transfer. Send emits "file_begin", then
 * each file's chunks, hashed while read, then "file_end" with those hashes, or "file_abort" on a
 * failure. Receiver keeps one recvState per transfer id in progress: its own mu guards the map,
 * and each state's mutex guards the work on that transfer. Calls are expected as Begin, then
 * Chunks, then End or Abort. Chunk writes "<name>.part" files with one kept open at a time, and
 * End checks every hash before renaming them.
 */
#include "filexfer/filexfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/util.h"
#include "filexfer/internal.h"

namespace fv::filexfer {

using internal::CleanJoin;
using internal::Sha256Stream;

// ---------------------------------------------------------------------------------------------
// JSON bodies

std::string EncodeManifest(const Manifest& m) {
  json::Value v = json::Value::object();
  v["transfer_id"] = m.TransferID;
  v["origin"] = m.Origin;
  v["timestamp"] = m.Timestamp;
  v["total_size"] = m.TotalSize;
  // An empty list is written as null; DecodeManifest reads null back as an empty vector, so the
  // manifest compares equal after a round trip.
  if (m.Files.empty()) {
    v["files"] = nullptr;
  } else {
    json::Value files = json::Value::array();
    for (const FileMeta& f : m.Files) {
      json::Value o = json::Value::object();
      o["index"] = f.Index;
      o["rel_path"] = f.RelPath;
      o["size"] = f.Size;
      files.push_back(std::move(o));
    }
    v["files"] = std::move(files);
  }
  return json::Encode(v);
}

std::string EncodeEndInfo(const EndInfo& e) {
  // Keys are written in the order of their decimal text, the order a map with integer keys
  // gets from the usual JSON encoders; readers do not depend on it.
  std::vector<std::pair<std::string, const std::string*>> keys;
  keys.reserve(e.Hashes.size());
  // The pointers stay valid because e.Hashes is not changed during the call. Example: indices 2
  // and 10 sort as "10" before "2".
  for (const auto& [idx, h] : e.Hashes) keys.emplace_back(std::to_string(idx), &h);
  std::sort(keys.begin(), keys.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value hashes = json::Value::object();
  for (const auto& [k, h] : keys) hashes[k] = *h;
  json::Value v = json::Value::object();
  v["transfer_id"] = e.TransferID;
  v["hashes"] = std::move(hashes);
  return json::Encode(v);
}

namespace {

using Json = nlohmann::json;

Error fieldError(std::string_view field, std::string_view want) {
  return Error::New(Sprintf("filexfer: JSON field %q is not %s", field, want));
}

// Missing keys and null read as zero, like the encoders on the other side expect.
Error readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return fieldError(key, "a 64-bit integer");
    out = int64_t(u);
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return {};
  }
  return fieldError(key, "an integer");
}

Error readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fieldError(key, "a string");
  out = it->get<std::string>();
  return {};
}

Result<Json> parseObject(std::string_view body, std::string_view what) {
  // With exceptions off, a parse failure yields a discarded value instead of throwing. The literal
  // "null" is accepted, and callers then return an all-default struct.
  Json doc = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Error::New(Sprintf("filexfer: %s is not valid JSON", what));
  if (!doc.is_object() && !doc.is_null())
    return Error::New(Sprintf("filexfer: %s is not a JSON object", what));
  return doc;
}

}  // namespace

Result<Manifest> DecodeManifest(std::string_view body) {
  auto doc = parseObject(body, "manifest");
  if (!doc) return doc.error();
  Manifest m;
  if (doc->is_null()) return m;
  const Json& o = *doc;
  if (Error e = readString(o, "transfer_id", m.TransferID)) return e;
  if (Error e = readString(o, "origin", m.Origin)) return e;
  if (Error e = readInt(o, "timestamp", m.Timestamp)) return e;
  if (Error e = readInt(o, "total_size", m.TotalSize)) return e;
  auto files = o.find("files");
  if (files != o.end() && !files->is_null()) {
    if (!files->is_array()) return fieldError("files", "an array");
    m.Files.reserve(files->size());
    for (const Json& f : *files) {
      FileMeta fm;
      // A null entry still takes a place in Files, as a FileMeta with zero index, empty name and
      // zero size.
      if (!f.is_null()) {
        if (!f.is_object()) return fieldError("files", "an array of objects");
        if (Error e = readInt(f, "index", fm.Index)) return e;
        if (Error e = readString(f, "rel_path", fm.RelPath)) return e;
        if (Error e = readInt(f, "size", fm.Size)) return e;
      }
      m.Files.push_back(std::move(fm));
    }
  }
  return m;
}

Result<EndInfo> DecodeEndInfo(std::string_view body) {
  auto doc = parseObject(body, "end info");
  if (!doc) return doc.error();
  EndInfo e;
  if (doc->is_null()) return e;
  const Json& o = *doc;
  if (Error err = readString(o, "transfer_id", e.TransferID)) return err;
  auto hashes = o.find("hashes");
  if (hashes != o.end() && !hashes->is_null()) {
    if (!hashes->is_object()) return fieldError("hashes", "an object");
    for (const auto& [k, v] : hashes->items()) {
      int64_t idx = 0;
      // std::from_chars takes an optional leading minus and no plus or spaces. So "-1" is read as
      // -1, while "1x", "+1" and "" are refused. Because "01" and "1" both give index 1, the key
      // assigned last decides the value.
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), idx);
      if (ec != std::errc() || p != k.data() + k.size() || k.empty())
        return Error::New(Sprintf("filexfer: hash key %q is not a file index", k));
      if (!v.is_string() && !v.is_null()) return fieldError("hashes", "an object of strings");
      // A null hash is stored as an empty string.
      e.Hashes[idx] = v.is_string() ? v.get<std::string>() : std::string();
    }
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// Manifest

std::string newID() {
  uint8_t b[16];
  if (Error e = RandomBytes(b, sizeof b)) {
    // The system's random source failing leaves nothing sensible to do.
    std::abort();
  }
  return HexLower(b, sizeof b);
}

bool validTransferID(std::string_view id) {
  // Only lower-case hex is accepted, so IDs from newID pass, an upper-case one fails, and "." and
  // ".." fail on length.
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool validFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Without a slash the name is its own base name.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

BuiltManifest BuildManifest(std::string_view origin, int64_t ts, const std::vector<FileRef>& files,
                            int64_t capBytes) {
  BuiltManifest out;
  Manifest& m = out.manifest;
  m.TransferID = newID();
  m.Origin = std::string(origin);
  m.Timestamp = ts;
  m.Files.reserve(files.size());
  for (size_t i = 0; i < files.size(); i++) {
    // The Index is the position in files, which is how Send finds the FileRef again.
    m.Files.push_back(FileMeta{int64_t(i), files[i].Name(), files[i].Size});
    m.TotalSize += files[i].Size;
  }
  // Example: capBytes 0 gives the 104857600-byte default, and files of 60 and 50 MiB total 110
  // MiB, so tooLarge is set. The manifest is still fully built.
  int64_t cap = capBytes < 1 ? DefaultSizeCap : capBytes;
  out.tooLarge = m.TotalSize > cap;
  return out;
}

Error ValidateManifest(const Manifest& m) {
  if (!validTransferID(m.TransferID))
    return Errorf("filexfer: 非法传输 ID %q", m.TransferID);
  // The maps serve as sets. seenName holds views into m.Files, which lives for the whole call.
  std::map<int64_t, bool> seenIndex;
  std::map<std::string_view, bool> seenName;
  int64_t total = 0;
  for (const FileMeta& f : m.Files) {
    if (!validFileName(f.RelPath)) return Errorf("filexfer: 非法文件名 %q", f.RelPath);
    // Indices need only be unique, not contiguous, and a repeat of either index or name is
    // refused.
    if (seenIndex.count(f.Index) || seenName.count(f.RelPath))
      return Errorf("filexfer: manifest 文件重复 %d %q", f.Index, f.RelPath);
    seenIndex[f.Index] = true;
    seenName[f.RelPath] = true;
    if (f.Size < 0 || f.Size > MaxFileSize) return Errorf("filexfer: 非法文件大小 %d", f.Size);
    // Each size is at most 2^50, so the sum only overflows after some 8000 such files; it
    // then sticks at the largest value, which no honest total can equal.
    if (__builtin_add_overflow(total, f.Size, &total)) total = std::numeric_limits<int64_t>::max();
  }
  // Example: file sizes 3 and 4 pass with TotalSize 7 and fail with TotalSize 8.
  if (m.TotalSize != total)
    return Errorf("filexfer: 文件大小之和 %d 与声明总大小 %d 不符", total, m.TotalSize);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Sending

Frame AbortMessage(std::string_view transferID, std::string_view reason) {
  Frame f;
  f.Type = std::string(MsgFileAbort);
  f.TransferID = std::string(transferID);
  // The frame has no reason field, so the reason travels in Origin, as the header describes.
  f.Origin = std::string(reason);
  return f;
}

Error SendAbort(const SendFunc& send, std::string_view transferID, std::string_view reason) {
  return send(AbortMessage(transferID, reason));
}

namespace {

std::span<const uint8_t> bytesOf(std::string_view s) {
  // The span aliases the string's bytes, so the string must outlive every use of the span.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Closes the descriptor on every return path of sendOne, including errors and cancellation.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Streams one file as chunks and returns its "sha256:" hash.
Result<std::string> sendOne(const Context& ctx, const SendFunc& send, const std::string& transferID,
                            int64_t index, const std::string& path, std::vector<uint8_t>& buf,
                            int64_t& sent, const ProgressFunc& onProgress) {
  FdCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return ErrnoError("open", path, errno);
  ::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream h;
  Frame chunk;
  chunk.Type = std::string(MsgFileChunk);
  chunk.TransferID = transferID;
  chunk.FileIndex = index;
  for (;;) {
    // Cancellation is checked once per chunk, so it takes effect at a chunk boundary.
    if (ctx.done()) return ctx.err();
    // Fill the buffer so that chunks are full-sized whatever the read sizes are.
    size_t n = 0;
    bool eof = false;
    // Example with 262144-byte chunks: a 600000-byte file gives chunks of 262144, 262144 and
    // 75712, the last one sent in the same pass that sees end of file. A 524288-byte file ends
    // with a pass where n is 0, so no empty chunk is sent. An empty file sends no chunk and
    // returns the hash of no input.
    while (n < buf.size()) {
      ssize_t r = ::read(f.fd, buf.data() + n, buf.size() - n);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("read", path, errno);
      }
      if (r == 0) {
        eof = true;
        break;
      }
      n += size_t(r);
    }
    if (n > 0) {
      h.Update(buf.data(), n);
      chunk.Body = std::span<const uint8_t>(buf.data(), n);
      if (Error e = send(chunk)) return e;
      // sent belongs to the caller and spans all files, so progress counts bytes of the whole
      // transfer.
      sent += int64_t(n);
      if (onProgress) onProgress(sent);
    }
    if (eof) return h.Final();
  }
}

}  // namespace

// Files are read until end of file, not up to fm.Size, so the bytes sent are whatever the file
// holds when it is read. The manifest is not validated here.
Error Send(const Context& ctx, const SendFunc& send, const std::vector<FileRef>& files,
           const ProgressFunc& onProgress, const Manifest& m) {
  std::string body = EncodeManifest(m);
  Frame begin;
  begin.Type = std::string(MsgFileBegin);
  begin.TransferID = m.TransferID;
  // body is a local that lives until Send returns, which covers the send call.
  begin.Body = bytesOf(body);
  if (Error e = send(begin)) return e;

  std::vector<uint8_t> buf(ChunkSize);
  int64_t sent = 0;
  EndInfo end;
  end.TransferID = m.TransferID;
  for (const FileMeta& fm : m.Files) {
    Result<std::string> hash = Error();
    // An index outside files becomes an error for that file, so it is aborted like an open or read
    // failure.
    if (fm.Index < 0 || uint64_t(fm.Index) >= files.size()) {
      hash = Errorf("filexfer: 非法文件索引 %d", fm.Index);
    } else {
      hash = sendOne(ctx, send, m.TransferID, fm.Index, files[size_t(fm.Index)].Path, buf, sent,
                     onProgress);
    }
    if (!hash) {
      Error err = hash.error();
      (void)SendAbort(send, m.TransferID, err.message());
      return err;
    }
    // Keyed by Index, which is the key Receiver::End looks up.
    end.Hashes[fm.Index] = std::move(*hash);
  }

  std::string endBody = EncodeEndInfo(end);
  Frame fin;
  fin.Type = std::string(MsgFileEnd);
  fin.TransferID = m.TransferID;
  fin.Body = bytesOf(endBody);
  return send(fin);
}

// ---------------------------------------------------------------------------------------------
// Cache root

Result<std::string> CacheDir() {
  // The first non-empty variable wins. Example: a runtime directory "/run/user/1000" gives
  // "/run/user/1000/ferrovane". Only $XDG_CACHE_HOME is required to be absolute.
  if (auto v = GetEnv("FERROVANE_CACHE_DIR"); v && !v->empty()) return *v;
  if (auto v = GetEnv("XDG_RUNTIME_DIR"); v && !v->empty()) return CleanJoin(*v, "ferrovane");
  std::string base;
  if (auto v = GetEnv("XDG_CACHE_HOME"); v && !v->empty()) {
    if ((*v)[0] != '/') return Error::New("filexfer: path in $XDG_CACHE_HOME is relative");
    base = *v;
  } else if (auto h = GetEnv("HOME"); h && !h->empty()) {
    base = CleanJoin(*h, ".cache");
  } else {
    return Error::New("filexfer: neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return CleanJoin(base, "ferrovane");
}

// ---------------------------------------------------------------------------------------------
// Receiving

const Error& ErrOverflow() {
  // A function-local static built once, so every caller gets the same Error object.
  static const Error e = Error::New("filexfer: 数据超过声明的文件大小");
  return e;
}

const Error& ErrUnknownTransfer() {
  static const Error e = Error::New("filexfer: 未知传输");
  return e;
}

namespace {

Error unknownTransfer(std::string_view id) {
  // The message names the id, and ErrUnknownTransfer is wrapped so callers can still identify the
  // error kind.
  return Error::Wrap(ErrUnknownTransfer().message() + " " + std::string(id), ErrUnknownTransfer());
}

// Example: "a.txt" is written as "a.txt.part" until End renames it.
std::string partName(const std::string& relPath) { return relPath + ".part"; }

}  // namespace

// One file of an incoming transfer. Only one ".part" file of a transfer is kept open at a
// time (the sender streams files one after another), so a transfer of many small files does
// not hold a descriptor per file.
struct fileState {
  int64_t size = 0;     // declared in the manifest
  int64_t written = 0;  // bytes written so far
  bool started = false; // its ".part" file exists
  Sha256Stream hash;    // over exactly the bytes written, in order
  Error err;            // a failure to close it, reported at End
};

// Shared between the progress map and any call in flight, so a call that copied the pointer keeps
// the state alive after End or Abort erases it.
struct Receiver::recvState {
  std::mutex mu;        // serialises work on this transfer; never taken under Receiver::mu
  bool closed = false;  // ended, aborted, or its directory could not be made
  Manifest m;
  std::string dir;
  int dirfd = -1;
  std::map<int64_t, fileState> files;
  int64_t openIndex = -1;  // the file whose ".part" is open as openFd
  int openFd = -1;

  Error closeOpen() {
    if (openFd < 0) return {};
    Error err;
    if (::close(openFd) != 0) err = ErrnoError("close", partPath(openIndex), errno);
    // The descriptor and index are reset even when close fails, so the descriptor is never closed
    // twice.
    openFd = -1;
    openIndex = -1;
    return err;
  }

  std::string relPath(int64_t index) const {
    // Linear search over the manifest; an index not in it gives an empty name.
    for (const FileMeta& f : m.Files)
      if (f.Index == index) return f.RelPath;
    return {};
  }
  std::string partPath(int64_t index) const { return CleanJoin(dir, partName(relPath(index))); }

  // Closes everything and removes the directory with what is in it.
  void discard() {
    (void)closeOpen();
    if (dirfd >= 0) ::close(dirfd);
    dirfd = -1;
    std::error_code ec;
    // Removal errors are ignored, since this runs only on paths that already failed or were
    // aborted.
    std::filesystem::remove_all(dir, ec);
  }

  ~recvState() {
    // Closes descriptors only. The directory is left on disk, and removing it is up to discard or
    // CleanCache.
    if (openFd >= 0) ::close(openFd);
    if (dirfd >= 0) ::close(dirfd);
  }
};

std::unique_ptr<Receiver> NewReceiver() { return std::make_unique<Receiver>(); }

Receiver::Receiver() = default;
Receiver::Receiver(std::string cacheRoot) : fixedRoot_(std::move(cacheRoot)) {}
Receiver::~Receiver() = default;

Result<std::string> Receiver::root() const {
  // A fixed root wins; otherwise CacheDir is read again at each Begin, so environment changes
  // apply to the next transfer.
  if (!fixedRoot_.empty()) return fixedRoot_;
  return CacheDir();
}

Error Receiver::Begin(const Manifest& m) {
  if (Error e = ValidateManifest(m)) return e;
  auto st = std::make_shared<recvState>();
  // Chunks that race the directory's creation wait on the state's lock.
  std::unique_lock stLock(st->mu);
  {
    std::lock_guard lk(mu);
    if (progress.count(m.TransferID))
      return Errorf("filexfer: 传输 ID 重复 %s", m.TransferID);
    auto r = root();
    if (!r) return r.error();
    st->m = m;
    st->dir = CleanJoin(*r, m.TransferID);
    // One fileState per declared index; ValidateManifest has already refused duplicate indices.
    for (const FileMeta& f : m.Files) st->files[f.Index].size = f.Size;
    // Registered before the directory exists, so that a cache clean-up running meanwhile
    // already finds it among the active directories.
    progress.emplace(m.TransferID, st);
  }

  // Created outside Receiver::mu so that slow disk work does not hold up other transfers.
  Error err = MkdirAll(st->dir, 0700);
  if (!err) {
    st->dirfd = ::open(st->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (st->dirfd < 0) err = ErrnoError("open", st->dir, errno);
  }
  if (err) {
    st->closed = true;
    std::lock_guard lk(mu);
    auto it = progress.find(m.TransferID);
    // The entry is erased only if it is still this state, because another call may have erased it
    // meanwhile and a new Begin may have registered the same id.
    if (it != progress.end() && it->second == st) progress.erase(it);
    return err;
  }
  return {};
}

Error Receiver::Chunk(std::string_view transferID, int64_t index, std::span<const uint8_t> data) {
  std::shared_ptr<recvState> st;
  {
    std::lock_guard lk(mu);
    auto it = progress.find(transferID);
    if (it == progress.end()) return unknownTransfer(transferID);
    st = it->second;
  }
  std::lock_guard lk(st->mu);
  if (st->closed) return unknownTransfer(transferID);
  auto fit = st->files.find(index);
  if (fit == st->files.end()) return Errorf("filexfer: 非法文件索引 %d", index);
  fileState& f = fit->second;
  // written never exceeds size, so the subtraction is non-negative. Example: size 10, written 8, a
  // 3-byte chunk: 3 > 2 gives ErrOverflow before anything is written.
  if (data.size() > uint64_t(f.size - f.written)) return ErrOverflow();

  if (st->openIndex != index) {
    if (Error e = st->closeOpen()) {
      // Remember it against the file it belongs to; End reports it.
      fileState& prev = st->files[st->openIndex];
      if (!prev.err) prev.err = e;
    }
    std::string name = partName(st->relPath(index));
    // A file seen for the first time starts empty; one that is resumed after chunks of
    // another file is appended to.
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | (f.started ? O_APPEND : O_CREAT | O_TRUNC);
    // Opened relative to the directory descriptor from Begin, not through the path string.
    int fd = ::openat(st->dirfd, name.c_str(), flags, 0666);
    if (fd < 0) return ErrnoError("open", CleanJoin(st->dir, name), errno);
    f.started = true;
    st->openFd = fd;
    st->openIndex = index;
  }

  const uint8_t* p = data.data();
  size_t left = data.size();
  // Partial writes are retried, and the hash and written count follow exactly the bytes that
  // reached the file. A write error returns with the transfer still open.
  while (left > 0) {
    ssize_t w = ::write(st->openFd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", st->partPath(index), errno);
    }
    f.hash.Update(p, size_t(w));
    f.written += w;
    p += w;
    left -= size_t(w);
  }
  return {};
}

Result<std::vector<FileRef>> Receiver::End(std::string_view transferID,
                                           const std::map<int64_t, std::string>& hashes) {
  std::shared_ptr<recvState> st;
  {
    std::lock_guard lk(mu);
    auto it = progress.find(transferID);
    if (it == progress.end()) return unknownTransfer(transferID);
    st = it->second;
    // Erased before any checks, so later chunks and a second End for this id get the
    // unknown-transfer error.
    progress.erase(it);
  }
  std::lock_guard lk(st->mu);
  if (st->closed) return unknownTransfer(transferID);
  st->closed = true;

  // Every failure from here on removes the whole directory.
  auto fail = [&](Error e) -> Result<std::vector<FileRef>> {
    st->discard();
    return e;
  };

  if (Error e = st->closeOpen()) {
    fileState& f = st->files[st->openIndex];
    if (!f.err) f.err = e;
  }
  for (const FileMeta& fm : st->m.Files) {
    fileState& f = st->files[fm.Index];
    if (f.err) return fail(f.err);
    std::string name = partName(fm.RelPath);
    // A file that got no chunks, such as an empty one, gets an empty ".part" here, so the rename
    // below finds it.
    if (!f.started) {
      int fd = ::openat(st->dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                        0666);
      if (fd < 0) return fail(ErrnoError("open", CleanJoin(st->dir, name), errno));
      if (::close(fd) != 0) return fail(ErrnoError("close", CleanJoin(st->dir, name), errno));
      f.started = true;
    }
    auto want = hashes.find(fm.Index);
    // A missing hash for any index fails the transfer, and extra entries in hashes are ignored.
    if (want == hashes.end() || want->second != f.hash.Final())
      return fail(Errorf("filexfer: 文件 %s 校验失败", fm.RelPath));
  }

  // "x.part" is both the final name of a file called "x.part" and the partial name of a file
  // called "x". Renaming shorter names first moves every partial file out of the way before
  // another file takes its name.
  std::vector<const FileMeta*> order;
  for (const FileMeta& fm : st->m.Files) order.push_back(&fm);
  // Example: files "x" and "x.part" give "x.part" to "x" first, then "x.part.part" to "x.part".
  // The stable sort keeps manifest order among names of equal length.
  std::stable_sort(order.begin(), order.end(), [](const FileMeta* a, const FileMeta* b) {
    return a->RelPath.size() < b->RelPath.size();
  });
  for (const FileMeta* fm : order) {
    std::string part = partName(fm->RelPath);
    if (::renameat(st->dirfd, part.c_str(), st->dirfd, fm->RelPath.c_str()) != 0)
      return fail(ErrnoError("rename", CleanJoin(st->dir, part), errno));
  }

  std::vector<FileRef> out;
  out.reserve(st->m.Files.size());
  for (const FileMeta& fm : st->m.Files) {
    FileRef ref;
    ref.Path = CleanJoin(st->dir, fm.RelPath);
    // The declared size; a matching hash means the file holds the bytes the sender hashed.
    ref.Size = fm.Size;
    out.push_back(std::move(ref));
  }
  ::close(st->dirfd);
  st->dirfd = -1;
  return out;
}

void Receiver::Abort(std::string_view transferID) {
  std::shared_ptr<recvState> st;
  {
    std::lock_guard lk(mu);
    auto it = progress.find(transferID);
    if (it == progress.end()) return;
    st = it->second;
    progress.erase(it);
  }
  std::lock_guard lk(st->mu);
  // closed guards against discarding twice when End, Abort or a failed Begin got there first.
  if (st->closed) return;
  st->closed = true;
  st->discard();
}

std::vector<std::string> Receiver::ActiveDirs() const {
  std::lock_guard lk(mu);
  std::vector<std::string> out;
  out.reserve(progress.size());
  // This includes transfers whose Begin is still creating the directory, because registration
  // comes first.
  for (const auto& [id, st] : progress) out.push_back(st->dir);
  return out;
}

}  // namespace fv::filexfer
