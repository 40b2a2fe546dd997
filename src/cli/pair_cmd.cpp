#include <cstdio>

#include "cli/app.h"
#include "i18n/i18n.h"

namespace fv::cli {

int pairCmd(const std::vector<std::string>& args) {
  std::fputs(i18n::T("cli.usage.pair").c_str(), stderr);
  return 2;
}

}  // namespace fv::cli
