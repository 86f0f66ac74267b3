// The listing `fvtool list` prints: one line per volume, file and section,
// indented by depth.
#pragma once

#include "tools/fvtool/FvParse.h"

#include <string>

namespace fv {

std::string ListImage(const Image& image, const std::string& name);

}  // namespace fv
