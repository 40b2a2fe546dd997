// The logger every part of the program uses. A line is
//   "YYYY/MM/DD HH:MM:SS [ferrovane] message\n"
// in local time, written to its sink in one call so lines never interleave.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"

namespace fv {

class Logger {
 public:
  // A sink receives one whole line per call.
  using Sink = std::function<void(std::string_view)>;

  explicit Logger(Sink sink, std::string prefix = "[ferrovane] ");

  void Print(std::string_view msg);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Print(Sprintf(fmt, args...));
  }
  // Logs and ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg);
  template <class... A>
  [[noreturn]] void Fatalf(std::string_view fmt, const A&... args) {
    Fatal(Sprintf(fmt, args...));
  }

  // The formatted line for msg at the current local time (date, time, prefix, line end).
  std::string FormatLine(std::string_view msg) const;

  // The process-wide default logger: standard error.
  static Logger& Default();
  // A sink that writes to standard error.
  static Sink StderrSink();

 private:
  Sink sink_;
  std::string prefix_;
  std::mutex mu_;
};

// Formats the log line for msg at unix time t (seconds) in local time.
std::string FormatLogLine(std::string_view prefix, std::string_view msg, int64_t unix_seconds);

// Flushes standard streams and ends the process at once, without running destructors that
// could race background threads.
[[noreturn]] void ExitProcess(int status);

}  // namespace fv
