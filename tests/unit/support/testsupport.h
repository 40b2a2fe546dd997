// Helpers shared by the unit tests: temporary directories and waiting for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace fv::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls cond every few milliseconds until it holds or the timeout passes.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The source tree's root (FV_SOURCE_DIR, set by CTest), for fixtures under tests/.
std::string SourceDir();

// Runs a shell command and returns its exit status; its standard output goes to *out when given.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTCPPort();

}  // namespace fv::testing
