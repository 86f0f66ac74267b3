/*
 * Turns two compile-time macros into the tool's version strings, with a fallback for each one left
 * undefined.
 */
#include "tools/boardsim/Version.h"

#ifndef BOARDSIM_VERSION
#define BOARDSIM_VERSION "0"
#endif
#ifndef BOARDSIM_REVISION
#define BOARDSIM_REVISION "unknown"
#endif

namespace boardsim_tools {

const char* Version() { return BOARDSIM_VERSION; }
const char* Revision() { return BOARDSIM_REVISION; }
// The first operand must be a std::string, since + cannot join two char pointers.
std::string VersionText() { return std::string("boardsim ") + Version() + " (revision " + Revision() + ")"; }

}  // namespace boardsim_tools
