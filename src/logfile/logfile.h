// A size-capped log file that keeps one older generation.
//
// Lines are appended to `path`; when the next line would push the file past `max` bytes the
// file is renamed to `path` + ".1" (dropping the previous older generation) and a fresh file is
// started. A line is never split between the two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace fv::logfile {

// The cap the service uses for its log file.
inline constexpr int64_t DefaultMaxBytes = 2 * 1024 * 1024;

class Writer {
 public:
  // Opens (creating with bits 0600) path for appending and notes its size; a file already
  // larger than max is rotated at once.
  static Result<std::unique_ptr<Writer>> Open(const std::string& path, int64_t max);

  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends p, rotating first when it would not fit. Returns the bytes written and the error.
  // Safe for concurrent use.
  std::pair<size_t, Error> Write(std::string_view p);

  // Closes the file; a later Write opens it again.
  Error Close();

  const std::string& path() const { return path_; }

 private:
  Writer(std::string path, int64_t max) : path_(std::move(path)), max_(max) {}

  Error openLocked();
  Error rotateLocked();
  void closeLocked();

  std::mutex mu_;
  const std::string path_;
  const int64_t max_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace fv::logfile
