// The roster exchange: every peer learns the full list of trusted devices.
#include "base/json.h"
#include "i18n/i18n.h"
#include "sync/core.h"

namespace fv::sync {


// Always returns a message carrying the whole trust list. The device ID is read under mu_.
std::optional<Message> Core::rosterMsg() {
  json::Value arr = json::Value::array();
  for (const auto& d : trust_->List()) arr.push_back(DeviceJSON(d));
  std::string body = json::Encode(arr);
  Message m;
  m.Header.Type = transport::MsgRoster;
  {
    std::lock_guard lk(mu_);
    m.Header.DeviceID = cfg_->DeviceID;
  }
  m.Body.assign(body.begin(), body.end());
  return m;
}

void Core::sendRoster(const std::shared_ptr<peerOut>& out) {
  auto m = rosterMsg();
  if (!m) return;
  enqueue(out, *m);
}

void Core::broadcastRoster() {
  auto m = rosterMsg();
  if (!m) return;
  broadcast(*m);
}

void Core::onRoster(const Message& msg) {
  auto list = trust::ParseDevices(
      std::string_view(reinterpret_cast<const char*>(msg.Body.data()), msg.Body.size()));
  // A body that does not parse is ignored.
  if (!list) return;
  learnMembers(*list);
}

void Core::learnMembers(const std::vector<trust::Device>& list) {
  std::string self;
  {
    std::lock_guard lk(mu_);
    self = cfg_->DeviceID;
  }
  std::vector<trust::Device> keep;
  for (const auto& d : list)
    if (d.DeviceID != self && d.Valid()) keep.push_back(d);
  auto [added, err] = trust_->Merge(keep);
  if (err) log_->Print(i18n::Tf("trust.roster.merge_fail", err));
  // A roster only goes out again when it added devices. Receiving one that is already known sends
  // nothing, which ends the exchange.
  if (added > 0) {
    log_->Print(i18n::Tf("trust.roster.learned", added));
    reEvaluatePeers();
    broadcastRoster();
  }
}

}  // namespace fv::sync
