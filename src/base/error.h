// Errors as values: a message, an optional wrapped cause, and an identity so that
// callers can ask "is this (or anything it wraps) that sentinel?".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace fv {

class Error {
 public:
  // The empty Error means "no error"; it converts to false.
  Error() = default;

  // A new error with its own identity. Sentinels are made once and compared with is().
  static Error New(std::string msg);
  // A time-out error: is_timeout() answers true for it and for anything wrapping it.
  static Error Timeout(std::string msg);
  // An error whose message is msg and whose cause is `cause` (the "%w" of a format).
  static Error Wrap(std::string msg, Error cause);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The full message ("" for no error).
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error cause() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool is(const Error& target) const;
  bool is_timeout() const;

  bool operator==(const Error& o) const { return impl_ == o.impl_; }

 private:
  struct Impl {
    std::string msg;
    std::shared_ptr<const Impl> cause;
    bool timeout = false;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// Result<T> holds a value or an error.
template <class T>
class Result {
 public:
  Result(T v) : v_(std::move(v)) {}            // NOLINT: implicit by design
  Result(Error e) : v_(std::move(e)) {}        // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace fv
