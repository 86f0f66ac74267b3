// The one writer of the files the tools make (traces, states, timelines,
// waveform dumps, record areas, firmware files): written whole beside the
// output and renamed over it, so a failed write leaves the old file whole
// and no reader ever sees half of one.
#pragma once

#include <string>
#include <string_view>

namespace hostlib {

// What to do when the output names something that is not a regular file.
enum class NonRegularOutput {
  Refuse,     // leave it as it is and say so ("not a regular file, ...")
  WriteInto,  // a pipe or a device (/dev/stdout, a shell's >(...)): write into it as it is
};

// Writes `data` as the file `path`. A new file is made in the output's
// folder under a name of its own (never one a reader could have placed
// there), filled, and renamed over `path`; an existing output keeps its
// permission bits, and a symbolic link keeps pointing where it did (the file
// it names is the one replaced). A directory is never written. True, or
// false with `problem` set to what went wrong ("Permission denied", "not a
// regular file, left as it is", ...): then nothing at `path` has changed.
bool WriteOutputFile(const std::string& path, std::string_view data, NonRegularOutput non_regular,
                     std::string& problem);

// Whether WriteOutputFile could write `path` now, for a tool to tell before
// the work that makes the content (a compression that takes seconds): an
// empty name, a directory, a file that is not regular (when refused), a
// folder that does not exist or that this user may not write in. True, or
// false with `problem` set ("its folder out does not exist", ...). The
// write itself can still fail (a full disk), and says so then.
bool CheckOutputPlace(const std::string& path, NonRegularOutput non_regular, std::string& problem);

}  // namespace hostlib
