#include <cstdio>

#include "cli/app.h"
#include "i18n/i18n.h"

namespace fv::cli {

// Keyboard/mouse sharing by hand is not wired into this build yet: explain the usage and fail.
int kvmCmd(const std::vector<std::string>& args) {
  std::fputs(i18n::T("cli.usage.kvm").c_str(), stderr);
  return 2;
}

}  // namespace fv::cli
