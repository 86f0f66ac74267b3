// The one reader of files named by outside input (scenarios, record files,
// area images, stored traces, firmware files and images), and the one way
// to say what is wrong with such a file. What counts as a problem and the
// words for it are decided here once; each tool only says where it was.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

namespace hostlib {

enum class FileProblem { None, Missing, Directory, NotRegular, CannotOpen, TooLarge };

// No limit on the size (a stored trace of a hung controller is some 300000 lines).
constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Reads the whole of a regular file into `out`, at most `limit` bytes: a
// larger file is TooLarge (with the first limit + 1 bytes in `out`). The
// file is opened read-only and its type checked on the open descriptor, so
// nothing can swap it after the check; a FIFO or device is refused, never
// read (nor waited on). `error` is the errno behind CannotOpen, else 0.
FileProblem ReadRegularFile(const std::string& path, size_t limit, std::string& out, int& error);

// What is wrong, in the words every tool prints after the file's name:
// "no such file", "is a directory, not a regular file", "not a regular
// file", "cannot read: <the system's reason>", "larger than 1 MiB" (a
// limit that is not a whole number of MiB in bytes). Empty for None.
std::string DescribeFileProblem(FileProblem problem, int error, size_t limit);

// ReadRegularFile with the problem described: true when `out` holds the
// whole file, else false with `problem` set.
bool ReadInput(const std::string& path, size_t limit, std::string& out, std::string& problem);

}  // namespace hostlib
