/*
 * Builds timestamped log lines and hands each whole line to a pluggable sink. Formatting happens
 * before the mutex is taken, so the lock guards only the sink call and concurrent Print calls
 * deliver their lines one at a time. Fatal and ExitProcess flush stdio and leave through _Exit,
 * skipping destructors.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace fv {

std::string FormatLogLine(std::string_view prefix, std::string_view msg, int64_t unix_seconds) {
  time_t t = time_t(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  char head[96];
  std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = head;
  line += prefix;
  line += msg;
  // The newline is added only when missing, so a message that already ends in "\n" does not
  // produce an empty line after it.
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

Logger::Logger(Sink sink, std::string prefix) : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

std::string Logger::FormatLine(std::string_view msg) const {
  return FormatLogLine(prefix_, msg, int64_t(std::time(nullptr)));
}

void Logger::Print(std::string_view msg) {
  std::string line = FormatLine(msg);
  std::lock_guard lk(mu_);
  if (sink_) sink_(line);
}

void Logger::Fatal(std::string_view msg) {
  Print(msg);
  ExitProcess(1);
}

Logger::Sink Logger::StderrSink() {
  return [](std::string_view line) {
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(2, line.data() + off, line.size() - off);
      // write may accept only part of the line, so the loop resumes at the offset; on an error or
      // a zero-byte write the rest of the line is silently dropped.
      if (n <= 0) return;
      off += size_t(n);
    }
  };
}

Logger& Logger::Default() {
  // The logger is created with new and never deleted, so it is never destroyed and stays usable
  // until the process ends.
  static Logger* l = new Logger(StderrSink());
  return *l;
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace fv
