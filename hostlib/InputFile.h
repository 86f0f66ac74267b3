// The one reader of files named by outside input (scenarios, record files,
// area images, stored traces). Each caller words the problems its own way;
// what counts as a problem is decided here once.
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

}  // namespace hostlib
