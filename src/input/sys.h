// The thin layer between the input backends and the kernel: opening device nodes, ioctls,
// reads and writes, waiting for readability, and listing /dev and sysfs. The real one calls
// the system; tests and benchmarks substitute FakeSys (input/fake_sys.h).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace fv::input {

class Sys {
 public:
  virtual ~Sys() = default;

  // Each call returns 0 or an errno value, the way the system call reported it.
  virtual int Open(const std::string& path, int flags, int* fd) = 0;
  virtual int Close(int fd) = 0;
  // arg is either a pointer to a buffer or an integer argument, as the request expects.
  virtual int Ioctl(int fd, unsigned long request, uintptr_t arg) = 0;
  virtual int Read(int fd, void* buf, size_t n, size_t* got) = 0;
  virtual int Write(int fd, const void* buf, size_t n, size_t* written) = 0;
  // Waits until one of fds is ready (poll(2) semantics); returns errno or 0.
  virtual int Poll(struct pollfd* fds, size_t n, int timeout_ms) = 0;
  // Paths matching a shell pattern, in lexical order.
  virtual std::vector<std::string> Glob(const std::string& pattern) = 0;
  virtual Result<std::string> ReadFile(const std::string& path) = 0;
};

// The process-wide system layer.
Sys& RealSys();

// "open /dev/uinput: permission denied": errno as an error whose text names op and path.
// The errno stays inspectable through IsErrno.
Error SysError(const std::string& op, const std::string& path, int err);
// True when err, or an error it wraps, came from SysError with that errno.
bool IsErrno(const Error& err, int errnum);
// The system's text for errnum, starting lower-case ("permission denied").
std::string ErrnoText(int errnum);

}  // namespace fv::input
