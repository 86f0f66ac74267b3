// The tool's version and the source revision it was configured from.
#pragma once

#include <string>

namespace boardsim_tools {

// "1.1"
const char* Version();
// `git describe --always --dirty` when the build was configured, or
// "unknown" outside a git checkout.
const char* Revision();
// "boardsim 1.1 (revision 7d3e796)"
std::string VersionText();

}  // namespace boardsim_tools
