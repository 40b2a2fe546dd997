/*
 * Test helpers for temporary directories, polling a condition, locating the source tree, running
 * shell commands and finding a free loopback TCP port. Each helper is independent, and no state is
 * shared beyond the process-wide SIGPIPE setting.
 */
#include "testsupport.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

namespace fv::testing {

// Like the program itself, tests treat a closed peer as an error, not a reason to die.
static const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, so an empty variable never yields a path starting
  // at the root.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fvtest.XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, which is why it gets the string's own mutable
  // buffer.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The condition is checked before the deadline, so it runs at least once and an already-true
    // condition passes even with a zero timeout.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string SourceDir() {
  const char* s = std::getenv("FV_SOURCE_DIR");
  return s ? s : ".";
}

int RunCommand(const std::string& cmd, std::string* out) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  // The pipe is read to EOF even when out is null, so the command never blocks on a full pipe.
  while ((n = fread(buf, 1, sizeof buf, p)) > 0)
    if (out) out->append(buf, n);
  int st = pclose(p);
  // A command killed by a signal returns -1, the same as a popen failure.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int FreeTCPPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port is still 0 from the value-initialisation, so bind lets the kernel choose an ephemeral
  // port, and getsockname then reads which one it chose.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace fv::testing
