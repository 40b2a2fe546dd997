// Clipboard synchronisation: local changes out, remote updates in, last writer wins.
#include <thread>

#include "base/util.h"
#include "i18n/i18n.h"
#include "sync/core.h"

namespace fv::sync {

using clipboard::ClipItem;

namespace {
// Strips a "sha256:" prefix and keeps at most 12 characters, for log lines.
std::string shortHash(const std::string& h) {
  std::string s = HasPrefix(h, "sha256:") ? h.substr(7) : h;
  return s.size() > 12 ? s.substr(0, 12) : s;
}

Message clipMsg(const std::string& type, const std::string& origin, int64_t ts,
                const std::string& hash, Bytes body) {
  Message m;
  m.Header.Type = transport::MsgClipUpdate;
  m.Header.ContentType = type;
  m.Header.Origin = origin;
  m.Header.Timestamp = ts;
  m.Header.Hash = hash;
  m.Body = std::move(body);
  return m;
}
}  // namespace

// Both callers hold mu_ while calling this. An unknown content type never syncs.
bool Core::syncEnabledLocked(const std::string& type) {
  if (type == "text") return cfg_->SyncText;
  if (type == "image") return cfg_->SyncImage;
  if (type == "files") return cfg_->SyncFiles;
  return false;
}

// Last writer wins, with ties broken by origin. With current ts 1000 and origin "b", (1000, "a")
// and (1000, "b") are stale, while (1000, "c") and (1001, "a") are newer.
bool Core::staleLocked(int64_t adjTs, const std::string& origin) {
  return adjTs < curTS_ || (adjTs == curTS_ && origin <= curOrigin_);
}

void Core::watchClipboard(const Context& ctx) {
  // A capacity-1 channel carries items from the detached watcher thread to this thread, which
  // handles them until recv fails.
  Chan<ClipItem> queue(1);
  std::thread([this, ctx, queue] { runWatch(ctx, queue); }).detach();
  while (true) {
    auto item = queue.recv(ctx);
    if (!item) return;
    onLocalItem(*item);
  }
}

void Core::runWatch(const Context& ctx, Chan<ClipItem> queue) {
  if (!cb_) return;
  int failures = 0;
  while (!ctx.done()) {
    auto start = Clock::now();
    Error err = cb_->Watch(ctx, queue);
    if (ctx.done()) return;
    // A Watch call that ran longer than watchStableAfter resets the failure count.
    if (Clock::now() - start > timing_.watchStableAfter) failures = 0;
    // The delay is base × 2^min(failures, 5), capped at watchRetryMax. With a 1 s base it grows 1,
    // 2, 4, 8, 16, 32 s and then stays at 32 s before the cap.
    auto delay = timing_.watchRetryBase * (1 << std::min(failures, 5));
    if (delay > timing_.watchRetryMax) delay = timing_.watchRetryMax;
    log_->Print(i18n::Tf("sync.clipboard.watch_retry", err, Duration(delay)));
    if (!ctx.sleep(delay)) return;
    ++failures;
  }
}

void Core::onLocalItem(const ClipItem& item) {
  Bytes payload = item.Payload();
  std::optional<std::string> px;
  std::string self;
  int64_t now;
  {
    std::unique_lock lk(mu_);
    if (cfg_->Paused || !syncEnabledLocked(item.Type)) return;
    if (item.Hash == curHash_) return;
    // A hash that onClipUpdate placed in ignore_ marks this device's own write of a received item,
    // which must not be broadcast back.
    if (ignore_.Take(item.Hash)) {
      lk.unlock();
      log_->Printf("clip: 吞掉回写 type=%s size=%d hash=%s", item.Type, payload.size(),
                   shortHash(item.Hash));
      return;
    }
    if (item.Type == clipboard::kTypeImage) {
      // The pixel hash is computed without the lock. The lock is retaken afterwards, which is why
      // curHash_ is checked again below.
      lk.unlock();
      px = clipboard::ImagePixelHash(item.Image);
      lk.lock();
      // Matching by pixel fingerprint catches an image already seen whose bytes, and so hash,
      // differ.
      if (px && imgEcho_.Contains(*px)) {
        lk.unlock();
        log_->Printf("clip: 吞掉图片回声(像素指纹)size=%d hash=%s px=%s", item.Image.size(),
                     shortHash(item.Hash), shortHash(*px));
        return;
      }
      if (item.Hash == curHash_) return;
    }
    // The local item becomes current, stamped with the local clock and this device's ID.
    now = nowMillis();
    self = cfg_->DeviceID;
    curHash_ = item.Hash;
    curTS_ = now;
    curOrigin_ = self;
    lastActivity_ = activityDesc("activity.sent", item.Type, now);
  }
  addHistory(localName(), item);
  // File items go through startFileSend and never become lastClip_.
  if (item.Type == clipboard::kTypeFiles) {
    startFileSend(now, item);
    return;
  }
  if (px) imgEcho_.Add(*px);
  log_->Print(i18n::Tf("sync.clipboard.local_broadcast", item.Type, payload.size()));
  log_->Printf("clip: 本机广播 type=%s size=%d hash=%s ts=%d", item.Type, payload.size(),
               shortHash(item.Hash), now);
  Message m = clipMsg(item.Type, self, now, item.Hash, std::move(payload));
  {
    std::lock_guard lk(mu_);
    // Kept so that RepushClipboard can resend it.
    lastClip_ = m;
  }
  broadcastClip(m);
}

void Core::broadcastClip(const Message& msg) {
  std::vector<std::shared_ptr<peerOut>> targets;
  {
    std::lock_guard lk(mu_);
    // Only peers with an outgoing queue are sent to; peerClip_ records the hash each of them is
    // taken to hold.
    for (const auto& [id, c] : conns_) {
      auto it = outs_.find(c.get());
      if (it == outs_.end()) continue;
      targets.push_back(it->second);
      peerClip_[c.get()] = msg.Header.Hash;
    }
  }
  for (auto& o : targets) enqueue(o, msg);
}

void Core::RepushClipboard() {
  std::vector<std::shared_ptr<peerOut>> targets;
  Message m;
  {
    std::lock_guard lk(mu_);
    int64_t now = nowMillis();
    // Repushes happen at most once per 1000 ms. The timestamp is updated even when there is
    // nothing to resend.
    if (now - lastRepushTS_ < 1000) return;
    lastRepushTS_ = now;
    if (!lastClip_) return;
    m = *lastClip_;
    for (const auto& [id, c] : conns_) {
      auto pc = peerClip_.find(c.get());
      std::string held = pc == peerClip_.end() ? "" : pc->second;
      // Peers already recorded as holding this hash are skipped.
      if (held == m.Header.Hash) continue;
      auto it = outs_.find(c.get());
      if (it == outs_.end()) continue;
      targets.push_back(it->second);
      peerClip_[c.get()] = m.Header.Hash;
    }
  }
  for (auto& o : targets) enqueue(o, m);
}

bool Core::originAllowed(const std::string& peerID, const std::string& origin) {
  // Accepts the direct sender, or any other trusted device relayed through it. An empty origin is
  // rejected, and so is this device's own ID, which would be an echo.
  if (origin == peerID) return true;
  if (origin.empty()) return false;
  {
    std::lock_guard lk(mu_);
    if (origin == cfg_->DeviceID) return false;
  }
  return bool(trust_->Get(origin));
}

void Core::onClipUpdate(const std::string& peerID, const Message& msg) {
  const auto& h = msg.Header;
  if (!originAllowed(peerID, h.Origin)) {
    log_->Printf("clip: 丢弃来源不可信的更新 from=%s origin=%s", peerID, h.Origin);
    return;
  }
  std::string originName;
  {
    std::lock_guard lk(mu_);
    auto c = conns_.find(peerID);
    // The sender is recorded as holding this hash even if the update is dropped below, so repushes
    // skip that sender.
    if (c != conns_.end()) peerClip_[c->second.get()] = h.Hash;
    if (cfg_->Paused || !syncEnabledLocked(h.ContentType)) return;
    if (h.Hash == curHash_) return;
    auto off = clockOffset_.find(h.Origin);
    // The origin's clock offset converts its timestamp to local time, with no offset meaning 0.
    // For example, a ts of 5000 with an offset of 200 gives 4800.
    int64_t adjTs = h.Timestamp - (off == clockOffset_.end() ? 0 : off->second);
    if (staleLocked(adjTs, h.Origin)) {
      log_->Printf("clip: 丢弃过期 type=%s from=%s hash=%s adjTs=%d < cur(ts=%d hash=%s)",
                   h.ContentType, h.Origin, shortHash(h.Hash), adjTs, curTS_,
                   shortHash(curHash_));
      return;
    }
    log_->Printf("clip: 接收采纳 type=%s from=%s size=%d hash=%s adjTs=%d (盖掉 cur hash=%s)",
                 h.ContentType, h.Origin, msg.Body.size(), shortHash(h.Hash), adjTs,
                 shortHash(curHash_));
    // Writing the item will make the local watcher report it, and this entry lets onLocalItem
    // swallow that report.
    ignore_.Add(h.Hash);
    curHash_ = h.Hash;
    curTS_ = adjTs;
    curOrigin_ = h.Origin;
    // The activity record keeps the sender's raw timestamp, while curTS_ holds the adjusted one.
    lastActivity_ = activityDesc("activity.received", h.ContentType, h.Timestamp);
    auto n = peerNames_.find(h.Origin);
    if (n != peerNames_.end()) originName = n->second;
  }
  ClipItem item = clipboard::FromPayload(h.ContentType, msg.Body, h.Hash);
  if (item.Type == clipboard::kTypeImage) {
    // Received images record their pixel hash so that the watcher's echo is caught by pixel
    // fingerprint.
    if (auto px = clipboard::ImagePixelHash(item.Image)) imgEcho_.Add(*px);
  }
  // On failure, curHash_ and the other current-item fields have already moved on, while lastClip_
  // and the history stay unchanged.
  if (Error e = cb_ ? cb_->Write(item) : Error::New("no clipboard")) {
    log_->Print(i18n::Tf("sync.clipboard.write_fail", e));
    return;
  }
  {
    std::lock_guard lk(mu_);
    // The received message becomes the repush candidate, so RepushClipboard can pass it on to
    // other peers.
    lastClip_ = msg;
  }
  addHistory(displayName(originName, h.Origin), item);
  log_->Print(i18n::Tf("sync.clipboard.remote_recv", h.Origin, h.ContentType, msg.Body.size()));
}

}  // namespace fv::sync
