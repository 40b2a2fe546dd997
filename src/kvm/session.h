// The machine-wide "being controlled" mark shared by the target sessions and the controller of
// one manager: while a peer drives this machine, its own controller stays passive.
#pragma once

#include <atomic>
#include <memory>

namespace fv::kvm {

struct SessionState {
  std::atomic<bool> controlled{false};
};

// A missing state counts as not controlled; setting it does nothing.
inline bool isControlled(const std::shared_ptr<SessionState>& st) {
  return st && st->controlled.load();
}
inline void setControlled(const std::shared_ptr<SessionState>& st, bool v) {
  if (st) st->controlled.store(v);
}

}  // namespace fv::kvm
