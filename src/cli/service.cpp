#include "cli/service.h"

#include "i18n/i18n.h"

namespace fv::cli {

void runService(const Context& ctx, const CancelFunc& stop, const ServiceParts& parts,
                const ServiceOptions& opts) {
  ctx.wait();
}

}  // namespace fv::cli
