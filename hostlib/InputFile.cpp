#include "hostlib/InputFile.h"

#include <cerrno>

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
    // Room for one byte past the limit tells a file at the limit from a
    // larger one; without a limit the buffer grows with the file.
    const size_t want = limit == kNoSizeLimit ? kNoSizeLimit : limit + 1;
    size_t got = 0;
    out.resize(want == kNoSizeLimit ? static_cast<size_t>(st.st_size) + 1 : want);
    for (;;) {
      if (got == out.size()) {
        if (want != kNoSizeLimit) break;
        out.resize(out.size() * 2);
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

}  // namespace hostlib
