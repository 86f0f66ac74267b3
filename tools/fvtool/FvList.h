// The listing `fvtool list` prints: one line per volume, file and section,
// indented by depth.
#pragma once

#include "tools/fvtool/FvParse.h"

#include <string>

namespace fv {

std::string ListImage(const Image& image, const std::string& name);
// A standalone firmware file (a .ffs) of SIZE bytes; STATE as set.
std::string ListFirmwareFile(const File& file, size_t size, const std::string& name);

}  // namespace fv
