// The local display geometry as the input layer sees it: one screen, its size read from the
// DRM outputs in sysfs.
#pragma once

#include <utility>
#include <vector>

#include "input/backend.h"
#include "input/sys.h"

namespace fv::input {

// The first connected output under /sys/class/drm (in lexical order) and its first listed
// mode, which the kernel lists as the preferred one; 1920x1080 when nothing is found.
std::pair<int, int> detectScreenSize(Sys& sys);

Bounds DisplayBoundsUnion(Sys& sys);
Point MainDisplayCenter(Sys& sys);
std::vector<DisplayRect> DisplayList(Sys& sys);

}  // namespace fv::input
