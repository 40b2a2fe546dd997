/*
 * Keeps the set of trusted devices and a map of removal times, each persisted as a JSON file, and
 * parses and encodes both formats. Store::Open loads both files into devices_, keyed by DeviceID,
 * and removed_. Each mutation takes mu_ exclusively, changes memory, then rewrites the affected
 * file atomically with mode 0600; readers take mu_ shared. Removal times act as tombstones that
 * keep Merge from re-adding a removed device, while Reload adds devices that appear in the files
 * after Open.
 */
#include "trust/trust.h"

#include <climits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/util.h"

namespace fv::trust {

namespace {

using Json = nlohmann::json;

Error WrongType(const Json& v, std::string_view what) {
  return Errorf("cannot decode %s into %s", std::string(v.type_name()), what);
}

// A JSON null leaves the target alone, like a missing key.
Error DecodeString(const Json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  // Anything but a string or null is refused, with the field's key in the message.
  if (!v.is_string()) return WrongType(v, Sprintf("string field %q", key));
  out = v.get<std::string>();
  return {};
}

// Whole numbers that fit in 64 bits only: 1.5 and 1e3 are refused.
Error DecodeInt(const Json& v, std::string_view what, int64_t& out) {
  if (v.is_null()) return {};
  if (auto n = json::AsInt64(v)) {
    out = *n;
    return {};
  }
  // For a paired_at of 1.5 this reads: cannot decode number 1.5 into integer field "paired_at".
  return Errorf("cannot decode %s %s into integer %s", std::string(v.type_name()), v.dump(), what);
}

Result<Json> Parse(std::string_view data) {
  try {
    // nlohmann throws on malformed text; the exception's message becomes the returned Error, so no
    // exception leaves Parse.
    return Json::parse(data);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
}

// A missing file reads as empty content ("" is then treated as no entries).
Result<std::optional<std::string>> ReadOptional(const std::string& path) {
  auto data = ReadFile(path);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  // Only a not-exist error means an absent file; any other read failure is returned.
  if (IsNotExist(data.error())) return std::optional<std::string>();
  return data.error();
}

struct Snapshot {
  std::vector<Device> devices;
  std::map<std::string, int64_t> removed;
};

// The devices file is read first and a failure there returns before the removal file is touched;
// parse errors are wrapped with the offending path.
Result<Snapshot> ReadFiles(const std::string& path, const std::string& removedPath) {
  Snapshot s;
  auto devData = ReadOptional(path);
  if (!devData.ok()) return devData.error();
  if (*devData) {
    auto devs = ParseDevices(**devData);
    if (!devs.ok()) return Errorf("%s: %w", path, devs.error());
    s.devices = std::move(devs).value();
  }
  auto remData = ReadOptional(removedPath);
  if (!remData.ok()) return remData.error();
  if (*remData) {
    auto rem = ParseRemoved(**remData);
    if (!rem.ok()) return Errorf("%s: %w", removedPath, rem.error());
    s.removed = std::move(rem).value();
  }
  return s;
}

}  // namespace

// Valid requires exactly 64 lowercase hex characters whose first 16 equal DeviceID; uppercase hex
// or a 15-character id fails.
bool Device::Valid() const {
  if (Fingerprint.size() != 64) return false;
  for (char c : Fingerprint) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return DeviceID.size() == 16 && Fingerprint.compare(0, 16, DeviceID) == 0;
}

Result<std::vector<Device>> ParseDevices(std::string_view data) {
  auto doc = Parse(data);
  if (!doc.ok()) return doc.error();
  std::vector<Device> out;
  // A top-level null gives an empty list, like a missing file.
  if (doc->is_null()) return out;
  if (!doc->is_array()) return WrongType(*doc, "the device list");
  for (const Json& e : *doc) {
    Device d;
    // A null element still appends a default Device with empty fields; unknown keys are skipped,
    // and the first bad field fails the whole list.
    if (!e.is_null()) {
      if (!e.is_object()) return WrongType(e, "a device");
      for (auto it = e.begin(); it != e.end(); ++it) {
        const std::string& k = it.key();
        Error err;
        if (k == "device_id") err = DecodeString(it.value(), k, d.DeviceID);
        else if (k == "name") err = DecodeString(it.value(), k, d.Name);
        else if (k == "platform") err = DecodeString(it.value(), k, d.Platform);
        else if (k == "fingerprint") err = DecodeString(it.value(), k, d.Fingerprint);
        else if (k == "paired_at") err = DecodeInt(it.value(), "field \"paired_at\"", d.PairedAt);
        if (err) return err;
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::map<std::string, int64_t>> ParseRemoved(std::string_view data) {
  auto doc = Parse(data);
  if (!doc.ok()) return doc.error();
  std::map<std::string, int64_t> out;
  if (doc->is_null()) return out;
  if (!doc->is_object()) return WrongType(*doc, "the removal map");
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    int64_t t = 0;
    // A null value records time 0, since DecodeInt leaves t untouched; {"abc": 17} gives abc
    // mapped to 17.
    if (Error err = DecodeInt(it.value(), Sprintf("removal time of %q", it.key()), t)) return err;
    out[it.key()] = t;
  }
  return out;
}

// Every field is written for each device, including empty strings and a zero paired_at.
std::string EncodeDevices(const std::vector<Device>& devs) {
  fv::json::Value arr = fv::json::Value::array();
  for (const Device& d : devs) {
    fv::json::Value o = fv::json::Value::object();
    o["device_id"] = d.DeviceID;
    o["name"] = d.Name;
    o["platform"] = d.Platform;
    o["fingerprint"] = d.Fingerprint;
    o["paired_at"] = d.PairedAt;
    arr.push_back(std::move(o));
  }
  return fv::json::EncodeIndent(arr, 2);
}

std::string EncodeRemoved(const std::map<std::string, int64_t>& removed) {
  fv::json::Value o = fv::json::Value::object();
  for (const auto& [id, t] : removed) o[id] = t;  // ascending byte order
  return fv::json::EncodeIndent(o, 2);
}

Store::Store(std::string path, std::string removedPath, Options opts)
    : path_(std::move(path)), removedPath_(std::move(removedPath)), opts_(std::move(opts)) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir, Options opts) {
  // After this opts_.now is never empty, so Add, Merge and Remove call it without a check.
  if (!opts.now) opts.now = [] { return UnixSeconds(); };
  std::unique_ptr<Store> s(
      new Store(JoinPath(dir, kTrustFile), JoinPath(dir, kRemovedFile), std::move(opts)));
  auto snap = ReadFiles(s->path_, s->removedPath_);
  if (!snap.ok()) return snap.error();
  for (Device& d : snap->devices) s->devices_[d.DeviceID] = std::move(d);  // later entries win
  s->removed_ = std::move(snap->removed);
  return s;
}

Error Store::Add(Device d) {
  std::unique_lock lock(mu_);
  // A PairedAt of 0 counts as unset and is stamped with the current time.
  if (d.PairedAt == 0) d.PairedAt = opts_.now();
  std::string id = d.DeviceID;
  devices_[id] = std::move(d);
  // Re-adding a removed device drops its tombstone; the removal file is written first, and if that
  // fails the devices file is not rewritten, though memory already holds the device.
  if (removed_.erase(id) > 0) {
    if (Error err = writeRemovedLocked()) return err;
  }
  return writeDevicesLocked();
}

std::pair<int, Error> Store::Merge(const std::vector<Device>& devs) {
  std::unique_lock lock(mu_);
  int added = 0;
  for (const Device& d : devs) {
    // Existing devices are never updated here, and nothing is written when no device was added.
    if (d.DeviceID.empty() || devices_.count(d.DeviceID) || removed_.count(d.DeviceID)) continue;
    Device copy = d;
    if (copy.PairedAt == 0) copy.PairedAt = opts_.now();
    devices_[copy.DeviceID] = std::move(copy);
    added++;
  }
  if (added == 0) return {0, {}};
  return {added, writeDevicesLocked()};
}

std::pair<int, Error> Store::Reload() {
  // Both files are read without mu_; only the merge into memory is locked, and nothing is written
  // back.
  auto snap = ReadFiles(path_, removedPath_);
  if (!snap.ok()) return {0, snap.error()};
  std::unique_lock lock(mu_);
  int added = 0;
  for (Device& d : snap->devices) {
    // Tombstones are checked against the file just read, not removed_; devices missing from the
    // file are not dropped from memory.
    if (d.DeviceID.empty() || devices_.count(d.DeviceID) || snap->removed.count(d.DeviceID)) {
      continue;
    }
    // The other process paired it again after we removed it: its files are newer than our
    // tombstone.
    removed_.erase(d.DeviceID);
    std::string id = d.DeviceID;
    devices_[id] = std::move(d);
    added++;
  }
  return {added, {}};
}

Error Store::Remove(const std::string& deviceID) {
  std::unique_lock lock(mu_);
  devices_.erase(deviceID);
  // The tombstone is stamped even for an id not in devices_, and the removal file is written
  // before the devices file.
  removed_[deviceID] = opts_.now();
  pruneRemovedLocked();
  if (Error err = writeRemovedLocked()) return err;
  return writeDevicesLocked();
}

std::optional<Device> Store::Get(const std::string& deviceID) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(deviceID);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

bool Store::TrustsFingerprint(std::string_view fp) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, d] : devices_) {
    if (d.Fingerprint == fp) return true;
  }
  return false;
}

std::vector<Device> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

// Drops the oldest tombstones beyond the limit; among equal times the smallest id goes first.
void Store::pruneRemovedLocked() {
  // Each pass scans every tombstone for the smallest time; with {"a":5,"b":3,"c":3} over the
  // limit, "b" is dropped.
  while (removed_.size() > maxRemoved) {
    auto oldest = removed_.begin();
    for (auto it = removed_.begin(); it != removed_.end(); ++it) {
      if (it->second < oldest->second) oldest = it;
    }
    removed_.erase(oldest);
  }
}

Error Store::writeDevicesLocked() {
  std::vector<Device> devs;
  devs.reserve(devices_.size());
  for (const auto& [id, d] : devices_) devs.push_back(d);
  return WriteFileAtomic(path_, EncodeDevices(devs), 0600);
}

Error Store::writeRemovedLocked() {
  return WriteFileAtomic(removedPath_, EncodeRemoved(removed_), 0600);
}

}  // namespace fv::trust
