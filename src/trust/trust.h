// The trust store: the devices this one is paired with (trust.json) and the tombstones of
// devices that were unpaired (trust-removed.json), so that a removed device does not come back
// through another device's roster.
//
// Several processes share the files (the service and the pair command). Each write replaces a
// whole file by rename; the service picks up what others added with Reload().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace fv::trust {

inline constexpr std::string_view kTrustFile = "trust.json";
inline constexpr std::string_view kRemovedFile = "trust-removed.json";

// The most tombstones kept; the oldest go first.
inline constexpr size_t maxRemoved = 256;

struct Device {
  std::string DeviceID;     // first 16 characters of Fingerprint
  std::string Name;         // display name when it was learned
  std::string Platform;     // e.g. "linux"
  std::string Fingerprint;  // 64 lower-case hex digits
  int64_t PairedAt = 0;     // Unix seconds

  // The identity rule for device records that come from elsewhere: a 64-digit lower-case hex
  // fingerprint and a device id equal to its first 16 characters.
  bool Valid() const;

  bool operator==(const Device&) const = default;
};

struct Options {
  // Unix seconds, for PairedAt and tombstone times.
  std::function<int64_t()> now;
};

class Store {
 public:
  // Reads trust.json and trust-removed.json in dir (missing files count as empty).
  static Result<std::unique_ptr<Store>> Open(const std::string& dir, Options opts = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Adds or replaces a device (explicit pairing) and clears its tombstone.
  Error Add(Device d);
  // Adds devices learned from a roster: ids that are empty, already stored or tombstoned are
  // skipped. Returns how many were added and the error of writing trust.json.
  std::pair<int, Error> Merge(const std::vector<Device>& devs);
  // Adds devices that another process wrote to the files. Returns how many were added, or 0 and
  // the read or parse error (the store is then unchanged). Writes nothing.
  std::pair<int, Error> Reload();
  // Unpairs a device and leaves a tombstone for its id.
  Error Remove(const std::string& deviceID);

  std::optional<Device> Get(const std::string& deviceID) const;
  // Whether a stored device has exactly this fingerprint (case matters).
  bool TrustsFingerprint(std::string_view fp) const;
  // A copy of all stored devices, in no particular order.
  std::vector<Device> List() const;

  const std::string& path() const { return path_; }
  const std::string& removedPath() const { return removedPath_; }

 private:
  Store(std::string path, std::string removedPath, Options opts);

  void pruneRemovedLocked();
  Error writeDevicesLocked();
  Error writeRemovedLocked();

  mutable std::shared_mutex mu_;
  const std::string path_;
  const std::string removedPath_;
  const Options opts_;
  std::map<std::string, Device> devices_;
  std::map<std::string, int64_t> removed_;
};

// trust.json and trust-removed.json contents, as the store reads and writes them.
Result<std::vector<Device>> ParseDevices(std::string_view data);
Result<std::map<std::string, int64_t>> ParseRemoved(std::string_view data);
std::string EncodeDevices(const std::vector<Device>& devs);
std::string EncodeRemoved(const std::map<std::string, int64_t>& removed);

}  // namespace fv::trust
