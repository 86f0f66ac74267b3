#include "hostlib/InputFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostlib {

FileProblem ReadRegularFile(const std::string& path, size_t limit, std::string& out, int& error) {
  error = 0;
  out.clear();
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT || error == ENOTDIR ? FileProblem::Missing : FileProblem::CannotOpen;
  }
  struct stat st {};
  FileProblem problem = FileProblem::None;
  if (::fstat(fd, &st) != 0) {
    error = errno;
    problem = FileProblem::CannotOpen;
  } else if (S_ISDIR(st.st_mode)) {
    problem = FileProblem::Directory;
  } else if (!S_ISREG(st.st_mode)) {
    problem = FileProblem::NotRegular;
  } else {
    // The buffer starts at the size the file has now and one byte more, to
    // see it end (not at the limit: a small file under a large limit takes
    // little memory), and doubles while the file goes on, up to the limit
    // and one byte past it, which tells a file at the limit from a larger one.
    const size_t want = limit == kNoSizeLimit ? kNoSizeLimit : limit + 1;
    size_t got = 0;
    const auto now = static_cast<size_t>(st.st_size);
    out.resize(now < want - 1 ? now + 1 : want);
    for (;;) {
      if (got == out.size()) {
        if (out.size() == want) break;
        out.resize(out.size() > want / 2 ? want : out.size() * 2);
      }
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = errno;
        problem = FileProblem::CannotOpen;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    if (problem == FileProblem::None && limit != kNoSizeLimit && got > limit) problem = FileProblem::TooLarge;
  }
  ::close(fd);
  return problem;
}

std::string DescribeFileProblem(FileProblem problem, int error, size_t limit) {
  switch (problem) {
    case FileProblem::None: return {};
    case FileProblem::Missing: return "no such file";
    case FileProblem::Directory: return "is a directory, not a regular file";
    case FileProblem::NotRegular: return "not a regular file";
    case FileProblem::CannotOpen: return std::string("cannot read: ") + std::strerror(error);
    case FileProblem::TooLarge:
      if (limit >= (1u << 20) && limit % (1u << 20) == 0) return "larger than " + std::to_string(limit >> 20) + " MiB";
      return "larger than " + std::to_string(limit) + " bytes";
  }
  return {};
}

bool ReadInput(const std::string& path, size_t limit, std::string& out, std::string& problem) {
  int error = 0;
  const FileProblem found = ReadRegularFile(path, limit, out, error);
  problem = DescribeFileProblem(found, error, limit);
  return found == FileProblem::None;
}

}  // namespace hostlib
