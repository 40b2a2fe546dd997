// An in-memory kernel for tests and benchmarks of the input backends.
//
// Evdev nodes are backed by real pipes: opening one hands out the read end, and Push writes
// kernel event records into the other end, so poll, read and the wake-up on Stop behave as
// they do on a real descriptor. uinput opens get made-up descriptors whose ioctls and writes
// are recorded. sysfs and /dev listings come from registered paths.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "input/sys.h"

namespace fv::input {

class FakeSys final : public Sys {
 public:
  FakeSys() = default;
  ~FakeSys() override;

  struct Evdev {
    std::string name;
    std::vector<int> keys;  // EV_KEY codes the device reports
    std::vector<int> rels;  // EV_REL codes
  };
  struct Record {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;
    bool operator==(const Record&) const = default;
  };
  struct IoctlCall {
    int fd = -1;
    std::string path;
    unsigned long request = 0;
    uintptr_t arg = 0;  // the integer argument; 0 for buffer requests
  };

  // Registers a device node (it shows up in Glob).
  void AddEvdev(const std::string& path, Evdev dev);
  // Makes Open of path fail with errnum (the node is still listed).
  void SetOpenError(const std::string& path, int errnum);
  // Makes a matching ioctl (any path when path is empty) fail with errnum, after letting
  // `skip` matching calls through.
  void FailIoctl(const std::string& path, unsigned long request, int errnum, int skip = 0);
  // Makes writes to descriptors of path fail with errnum from the nth write on (0 = first).
  void FailWrite(const std::string& path, int nth, int errnum);
  // A plain file (sysfs).
  void AddFile(const std::string& path, std::string content);

  // Writes records as one kernel read unit into the open node; false when it is not open.
  bool Push(const std::string& path, const std::vector<Record>& recs);
  // Raw bytes into the open node (to test partial records).
  bool PushBytes(const std::string& path, const std::string& bytes);
  // The device goes away: readers see end of file.
  void Unplug(const std::string& path);
  // Whether path is currently open.
  bool IsOpen(const std::string& path) const;
  // Number of Open calls that succeeded for path.
  int OpenCount(const std::string& path) const;

  std::vector<IoctlCall> Ioctls() const;
  std::vector<IoctlCall> IoctlsOn(const std::string& path) const;
  // Descriptors handed out for path, in the order of the Open calls.
  std::vector<int> OpenedFds(const std::string& path) const;
  // Every write to fd, one entry per write call.
  std::vector<std::string> Writes(int fd) const;
  // The 24-byte event records among Writes(fd), decoded (other writes skipped).
  std::vector<Record> Events(int fd) const;
  // Descriptors closed so far, in order.
  std::vector<int> Closed() const;
  void ClearLog();
  // Benchmarks: count writes without keeping them.
  void SetKeepWrites(bool keep);
  uint64_t WriteCount() const;

  // Sys
  int Open(const std::string& path, int flags, int* fd) override;
  int Close(int fd) override;
  int Ioctl(int fd, unsigned long request, uintptr_t arg) override;
  int Read(int fd, void* buf, size_t n, size_t* got) override;
  int Write(int fd, const void* buf, size_t n, size_t* written) override;
  int Poll(struct pollfd* fds, size_t n, int timeout_ms) override;
  std::vector<std::string> Glob(const std::string& pattern) override;
  Result<std::string> ReadFile(const std::string& path) override;

  // One 24-byte kernel record in machine byte order with a zero time stamp.
  static std::string EncodeRecord(const Record& r);

 private:
  struct OpenFile {
    std::string path;
    bool real = false;   // a pipe read end
    int writeEnd = -1;   // the pipe's other end
  };
  struct IoctlFail {
    std::string path;
    unsigned long request;
    int err;
    int skip;
  };
  mutable std::mutex mu_;
  std::map<std::string, Evdev> evdevs_;
  std::map<std::string, int> openErr_;
  std::map<std::string, std::string> files_;
  std::map<int, OpenFile> open_;
  std::map<std::string, int> openCount_;
  std::map<std::string, std::vector<int>> openedFds_;
  std::vector<int> closed_;
  std::vector<IoctlFail> ioctlFails_;
  std::map<std::string, std::pair<int, int>> writeFails_;  // path -> (nth, errno)
  std::map<std::string, int> writeSeen_;
  std::vector<IoctlCall> ioctls_;
  std::map<int, std::vector<std::string>> writes_;
  bool keepWrites_ = true;
  uint64_t writeCount_ = 0;
  int nextFake_ = 1 << 20;

  int writeEndLocked(const std::string& path) const;
};

}  // namespace fv::input
