// A printf-style formatter with the verbs our texts use:
//   %s %d %v %q %w %x %X %#x %c %f %.2f %.0f %g %t %%, with '-', '0', '+', ' ' and '#' flags and
//   widths/precisions. Widths count characters (code points), not bytes.
// %q quotes a string with Go-style escapes (printable Unicode kept); %v of a Duration prints the
// short form (4s, 1m0s, 300ms, 1.5s); %v/%s/%w of an Error print its message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace fv {

// A duration as the formatter prints it. Any std::chrono::duration converts to it.
struct Duration {
  std::chrono::nanoseconds d{0};
  Duration() = default;
  template <class R, class P>
  Duration(std::chrono::duration<R, P> x)  // NOLINT: implicit by design
      : d(std::chrono::duration_cast<std::chrono::nanoseconds>(x)) {}
};

// "4s", "1m0s", "300ms", "1.5s", "2h0m0s", "0s", "1.5µs".
std::string DurationString(std::chrono::nanoseconds d);

class FmtArg {
 public:
  using Value = std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, Error,
                             Duration, const void*>;
  FmtArg(const std::string& s) : v_(s) {}
  FmtArg(std::string_view s) : v_(std::string(s)) {}
  FmtArg(const char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(char* s) : v_(std::string(s ? s : "")) {}
  FmtArg(bool b) : v_(b) {}
  FmtArg(char c) : v_(int64_t(c)) {}
  FmtArg(char32_t c) : v_(int64_t(c)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_signed_v<I> &&
                                          !std::is_same_v<I, bool> && !std::is_same_v<I, char>,
                                      int> = 0>
  FmtArg(I i) : v_(int64_t(i)) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && std::is_unsigned_v<I> &&
                                          !std::is_same_v<I, bool> && !std::is_same_v<I, char32_t>,
                                      int> = 0>
  FmtArg(I i) : v_(uint64_t(i)) {}
  FmtArg(float f) : v_(double(f)) {}
  FmtArg(double f) : v_(f) {}
  FmtArg(const Error& e) : v_(e) {}
  FmtArg(Duration d) : v_(d) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : v_(Duration(d)) {}
  FmtArg(const void* p) : v_(p) {}

  const Value& value() const { return v_; }

 private:
  Value v_;
};

std::string FormatArgs(std::string_view fmt, const std::vector<FmtArg>& args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return FormatArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Errorf formats like Sprintf; when the format has %w, the error given for it becomes the
// cause of the returned error.
Error ErrorfArgs(std::string_view fmt, const std::vector<FmtArg>& args);
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return ErrorfArgs(fmt, std::vector<FmtArg>{FmtArg(args)...});
}

// Go-style quoting of a string: "a\"b", escapes for control characters and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace fv
