/*
 * Builds and inspects immutable error values. Each factory allocates a fresh Impl, so an error's
 * identity is its shared pointer, and is() and is_timeout() walk the cause chain from the outer
 * error inward.
 */
#include "base/error.h"

namespace fv {

Error Error::New(std::string msg) {
  auto i = std::make_shared<Impl>();
  i->msg = std::move(msg);
  return Error(std::move(i));
}

Error Error::Timeout(std::string msg) {
  auto i = std::make_shared<Impl>();
  i->msg = std::move(msg);
  i->timeout = true;
  return Error(std::move(i));
}

Error Error::Wrap(std::string msg, Error cause) {
  auto i = std::make_shared<Impl>();
  i->msg = std::move(msg);
  i->cause = cause.impl_;
  return Error(std::move(i));
}

const std::string& Error::message() const {
  static const std::string empty;
  return impl_ ? impl_->msg : empty;
}

Error Error::cause() const { return impl_ ? Error(impl_->cause) : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error; otherwise each link is compared by pointer, never
  // by message.
  if (!target.impl_) return !impl_;
  for (auto p = impl_; p; p = p->cause)
    if (p == target.impl_) return true;
  return false;
}

bool Error::is_timeout() const {
  for (auto p = impl_; p; p = p->cause)
    if (p->timeout) return true;
  return false;
}

}  // namespace fv
