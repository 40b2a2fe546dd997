// File transfer in the engine: streaming copied files to peers and taking them in.
#include <atomic>
#include <thread>

#include "base/util.h"
#include "i18n/i18n.h"
#include "sync/core.h"

namespace fv::sync {

using clipboard::ClipItem;

namespace {
// Copies one transfer frame into a wire message carrying the transfer id, file index and origin in
// the header.
Message frameToMessage(const filexfer::Frame& f) {
  Message m;
  m.Header.Type = f.Type;
  m.Header.TransferID = f.TransferID;
  m.Header.FileIndex = f.FileIndex;
  m.Header.Origin = f.Origin;
  m.Body.assign(f.Body.begin(), f.Body.end());
  return m;
}

// Reads the body bytes as a string for the text decoders of manifests and end records.
std::string bodyText(const Message& m) {
  return std::string(reinterpret_cast<const char*>(m.Body.data()), m.Body.size());
}
}  // namespace

// Example: first "a.txt" with count 3 gives the translated "a.txt and 2 more" form. A count of 0
// or 1 gives first alone.
std::string Core::xferLabel(const std::string& first, int64_t count) {
  if (count <= 1) return first;
  return i18n::Tf("files.xfer.more", first, count - 1);
}

void Core::setXfer(std::optional<FileXferStatus> st) {
  std::lock_guard lk(xferMu_);
  fileXfer_ = std::move(st);
}

void Core::clearXferIf(const std::string& id) {
  std::lock_guard lk(xferMu_);
  if (fileXfer_ && fileXfer_->id == id) fileXfer_.reset();
}

// With add set, n is one received chunk size and is summed. Otherwise n is one send thread's
// running total, and only the largest is kept, so parallel targets do not add up. Example: 300
// from one target and then 200 from another leave 300.
void Core::xferSent(int64_t n, bool add) {
  std::lock_guard lk(xferMu_);
  if (!fileXfer_) return;
  if (add) fileXfer_->Sent += n;
  else if (n > fileXfer_->Sent) fileXfer_->Sent = n;
}

std::optional<FileXferStatus> Core::fileXferSnapshot() {
  std::lock_guard lk(xferMu_);
  return fileXfer_;
}

// Starts one send thread per connected peer. It cancels any send still running first, because a
// single send context, id and cancel map exist at a time.
void Core::startFileSend(int64_t ts, const ClipItem& item) {
  filexfer::BuiltManifest built;
  std::string self;
  std::vector<std::pair<ConnPtr, Context>> targets;
  {
    std::lock_guard lk(mu_);
    self = cfg_->DeviceID;
    built = filexfer::BuildManifest(self, ts, item.Files, cfg_->FileSizeCapBytes());
    if (fileSendCancel_) fileSendCancel_();
    auto [sctx, scancel] = WithCancel(ctx_);
    fileSendCancel_ = scancel;
    sendXferID_ = built.manifest.TransferID;
    sendCancels_.clear();
    for (const auto& [id, c] : conns_) {
      // Each peer gets a child context, so an abort from one receiver stops only its own stream,
      // while fileSendCancel_ stops all of them.
      auto [pctx, pcancel] = WithCancel(sctx);
      sendCancels_[c.get()] = pcancel;
      targets.emplace_back(c, pctx);
    }
  }
  const auto& man = built.manifest;
  // When the files exceed the size cap, their names are sent as a text clipboard update instead,
  // one name per line.
  if (built.tooLarge) {
    log_->Print(i18n::Tf("sync.files.too_large", man.TotalSize));
    std::string names;
    for (size_t i = 0; i < item.Files.size(); ++i) {
      if (i) names += "\n";
      names += item.Files[i].Name();
    }
    ClipItem text = clipboard::NewTextItem(names);
    Message m;
    m.Header.Type = transport::MsgClipUpdate;
    m.Header.ContentType = clipboard::kTypeText;
    m.Header.Origin = self;
    m.Header.Timestamp = ts;
    m.Header.Hash = text.Hash;
    m.Body.assign(names.begin(), names.end());
    broadcastClip(m);
    return;
  }
  log_->Print(i18n::Tf("sync.files.broadcast", man.Files.size(), man.TotalSize, targets.size()));
  if (targets.empty()) return;
  FileXferStatus st;
  st.Name = xferLabel(man.Files.empty() ? "" : man.Files[0].RelPath, int64_t(man.Files.size()));
  st.Count = int64_t(man.Files.size());
  st.Total = man.TotalSize;
  st.Sending = true;
  st.id = man.TransferID;
  setXfer(st);
  // Counts the running send threads. fetch_sub returns the previous value, so 1 marks the last
  // thread, which clears the progress status.
  auto active = std::make_shared<std::atomic<int>>(int(targets.size()));
  for (auto& [conn, pctx] : targets) {
    std::thread([this, conn = conn, pctx = pctx, files = item.Files, man, active] {
      auto send = [conn](const filexfer::Frame& f) { return conn->Send(frameToMessage(f)); };
      Error err = filexfer::Send(pctx, send, files, [this](int64_t n) { xferSent(n, false); }, man);
      if (err && !pctx.done())
        log_->Print(i18n::Tf("sync.files.send_fail", conn->RemoteAddr(), err));
      {
        std::lock_guard lk(mu_);
        // A newer send may have replaced sendCancels_. The id check keeps a finishing old thread
        // from cancelling a newer send's peer.
        if (sendXferID_ == man.TransferID) {
          auto it = sendCancels_.find(conn.get());
          if (it != sendCancels_.end()) {
            it->second();
            sendCancels_.erase(it);
          }
        }
      }
      if (active->fetch_sub(1) == 1) clearXferIf(man.TransferID);
    }).detach();
  }
}

// Tells the sender to stop a transfer, with a reason code in an abort frame sent through the
// connection's queue.
void Core::refuse(transport::Conn* conn, const std::string& transferID, const std::string& reason) {
  sendTo(conn, frameToMessage(filexfer::AbortMessage(transferID, reason)));
}

// Accepts a transfer only after the origin, manifest, duplicate, settings, size and staleness
// checks. Only then does it register the transfer under mu_ and open it in the receiver.
void Core::onFileBegin(transport::Conn* conn, const std::string& peerID, const Message& msg) {
  auto mr = filexfer::DecodeManifest(bodyText(msg));
  if (!mr) return;
  const filexfer::Manifest& man = *mr;
  if (!originAllowed(peerID, man.Origin)) {
    log_->Printf("file: 拒收来源不可信的传输 from=%s origin=%s", peerID, man.Origin);
    refuse(conn, man.TransferID, "invalid");
    return;
  }
  if (Error e = filexfer::ValidateManifest(man)) {
    log_->Print(i18n::Tf("sync.files.recv_init_fail", e));
    refuse(conn, man.TransferID, "invalid");
    return;
  }
  {
    std::unique_lock lk(mu_);
    // A repeated manifest for a transfer already in progress is ignored without a reply.
    if (incoming_.count(man.TransferID)) return;
    std::string reason;
    if (cfg_->Paused || !cfg_->SyncFiles) {
      reason = "disabled";
    } else if (man.TotalSize > cfg_->FileSizeCapBytes()) {
      reason = "too_large";
    } else {
      auto off = clockOffset_.find(man.Origin);
      // Moves the origin's timestamp onto the local clock. Example: manifest 10,000 with a stored
      // offset of +500 gives 9,500. An unknown origin gets no correction.
      int64_t adjTs = man.Timestamp - (off == clockOffset_.end() ? 0 : off->second);
      if (staleLocked(adjTs, man.Origin)) reason = "stale";
      else incoming_[man.TransferID] = incomingMeta{man.Origin, adjTs, conn};
    }
    if (!reason.empty()) {
      // sendTo takes mu_, and std::mutex is not recursive, so the lock is released before
      // refusing.
      lk.unlock();
      refuse(conn, man.TransferID, reason);
      return;
    }
  }
  if (Error e = recv_.Begin(man)) {
    log_->Print(i18n::Tf("sync.files.recv_init_fail", e));
    std::lock_guard lk(mu_);
    // The registration is undone so later chunks for this id are not treated as belonging to a
    // live transfer.
    incoming_.erase(man.TransferID);
    return;
  }
  std::thread([this] { cleanFileCache(); }).detach();
  if (!man.Files.empty()) {
    FileXferStatus st;
    st.Name = xferLabel(man.Files[0].RelPath, int64_t(man.Files.size()));
    st.Count = int64_t(man.Files.size());
    st.Total = man.TotalSize;
    st.Sending = false;
    st.id = man.TransferID;
    setXfer(st);
  }
}

// Chunks from a connection other than the one that began a known transfer are dropped. Ids not in
// incoming_ still go to the receiver, which reports them as unknown.
void Core::onFileChunk(transport::Conn* conn, const Message& msg) {
  const auto& h = msg.Header;
  {
    std::lock_guard lk(mu_);
    auto it = incoming_.find(h.TransferID);
    if (it != incoming_.end() && it->second.conn != conn) return;
  }
  Error err = recv_.Chunk(h.TransferID, h.FileIndex,
                          std::span<const uint8_t>(msg.Body.data(), msg.Body.size()));
  if (!err) {
    xferSent(int64_t(msg.Body.size()), true);
    return;
  }
  // substr copes with ids shorter than 12 characters.
  std::string shortID = h.TransferID.substr(0, 12);
  if (err.is(filexfer::ErrOverflow())) {
    log_->Printf("file: 数据超过声明大小,中止 transfer=%s", shortID);
    dropIncoming(h.TransferID);
    refuse(conn, h.TransferID, "overflow");
  } else if (err.is(filexfer::ErrUnknownTransfer())) {
    // Chunks of refused or dropped transfers keep coming until the sender hears of it.
  } else {
    log_->Printf("file: 分块写入失败 transfer=%s index=%d: %v", shortID, h.FileIndex, err);
  }
}

// The entry is taken out of incoming_ under mu_ before finishing, so only one of end, abort or
// disconnect handles a transfer.
void Core::onFileEnd(transport::Conn* conn, const Message& msg) {
  auto er = filexfer::DecodeEndInfo(bodyText(msg));
  if (!er) return;
  incomingMeta meta;
  {
    std::lock_guard lk(mu_);
    auto it = incoming_.find(er->TransferID);
    if (it == incoming_.end() || it->second.conn != conn) return;
    meta = it->second;
    incoming_.erase(it);
  }
  clearXferIf(er->TransferID);
  auto files = recv_.End(er->TransferID, er->Hashes);
  if (!files) {
    log_->Print(i18n::Tf("sync.files.recv_fail", files.error()));
    return;
  }
  ClipItem item = clipboard::NewFilesItem(*files);
  std::string originName;
  {
    std::lock_guard lk(mu_);
    // Skips the write when the clipboard already holds this content or a newer item has arrived
    // since the transfer began.
    if (item.Hash == curHash_ || staleLocked(meta.ts, meta.origin)) return;
    // The hash goes into ignore_ before the clipboard write, so it is listed by the time the
    // clipboard changes.
    ignore_.Add(item.Hash);
    curHash_ = item.Hash;
    curTS_ = meta.ts;
    curOrigin_ = meta.origin;
    lastActivity_ = activityDesc("activity.received", "files", meta.ts);
    auto n = peerNames_.find(meta.origin);
    if (n != peerNames_.end()) originName = n->second;
  }
  if (Error e = cb_ ? cb_->Write(item) : Error::New("no clipboard")) {
    log_->Print(i18n::Tf("sync.files.recv_write_fail", e));
    return;
  }
  addHistory(displayName(originName, meta.origin), item);
  log_->Print(i18n::Tf("sync.files.recv_done", meta.origin, item.Files.size()));
}

// An abort naming our current send stops only the stream to the connection that sent it. Otherwise
// it drops an incoming transfer only when that same connection began it.
void Core::onFileAbort(transport::Conn* conn, const Message& msg) {
  const std::string& id = msg.Header.TransferID;
  {
    std::lock_guard lk(mu_);
    if (!id.empty() && id == sendXferID_) {
      auto it = sendCancels_.find(conn);
      if (it != sendCancels_.end()) {
        it->second();
        sendCancels_.erase(it);
      }
      return;
    }
    auto it = incoming_.find(id);
    if (it == incoming_.end() || it->second.conn != conn) return;
  }
  dropIncoming(id);
}

// Erases the entry, discards the receiver's partial data and clears the progress status if it
// shows this transfer. An unknown id passes through all three steps.
void Core::dropIncoming(const std::string& transferID) {
  {
    std::lock_guard lk(mu_);
    incoming_.erase(transferID);
  }
  recv_.Abort(transferID);
  clearXferIf(transferID);
}

// Ids are collected under mu_ and dropped afterwards, because dropIncoming takes mu_ itself.
void Core::abortIncomingFrom(transport::Conn* conn) {
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, m] : incoming_)
      if (m.conn == conn) ids.push_back(id);
  }
  for (const auto& id : ids) dropIncoming(id);
}

}  // namespace fv::sync
