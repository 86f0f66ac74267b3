#include "hostlib/OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hostlib {

namespace {

bool WriteAll(int fd, std::string_view data, int& error) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Into a pipe or device as it stands: nothing there to keep whole.
bool WriteInto(const std::string& path, std::string_view data, std::string& problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  int error = 0;
  bool ok = WriteAll(fd, data, error);
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (!ok) problem = std::strerror(error);
  return ok;
}

// What an output's path names now: nothing (`exists` false), a regular
// file, or something else (`st` says what). For a regular file `target` is
// its path with every link resolved: the file a write replaces, in the
// folder the new one is made in. False, with `problem` set, when the path
// cannot be looked at, names a directory, or is a link that cannot be
// followed (replacing the link itself would cut it from its file).
bool LookAt(const std::string& path, std::string& target, bool& exists, struct stat& st, std::string& problem) {
  target = path;
  exists = ::stat(path.c_str(), &st) == 0;
  if (!exists) {
    if (errno == ENOENT) return true;
    problem = std::strerror(errno);
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    problem = std::strerror(EISDIR);
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) {
    target = resolved;
    return true;
  }
  const int error = errno;
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    problem = std::strerror(error);
    return false;
  }
  return true;
}

// Where the file's own name starts in `target`: past its folder's slash.
size_t NameStart(const std::string& target) {
  const size_t slash = target.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

}  // namespace

bool WriteOutputFile(const std::string& path, std::string_view data, NonRegularOutput non_regular,
                     std::string& problem) {
  problem.clear();
  std::string target;
  bool exists = false;
  struct stat st {};
  if (!LookAt(path, target, exists, st, problem)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    if (non_regular == NonRegularOutput::WriteInto) return WriteInto(path, data, problem);
    problem = "not a regular file, left as it is";
    return false;
  }

  // A name of our own beside the output, made with O_EXCL so nothing placed
  // there in advance is written through, and hidden while it is filled.
  const size_t name = NameStart(target);
  const std::string stem = target.substr(0, name) + "." + target.substr(name) + "." + std::to_string(::getpid()) + ".";
  std::string temp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = stem + std::to_string(attempt);
    // 0666 less the umask, as a plain create would make it.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    problem = std::strerror(errno);
    return false;
  }
  int error = 0;
  bool ok = true;
  // An output replaced keeps its permission bits.
  if (exists && ::fchmod(fd, st.st_mode & 07777) != 0) ok = false, error = errno;
  ok = ok && WriteAll(fd, data, error);
  if (::close(fd) != 0 && ok) ok = false, error = errno;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) ok = false, error = errno;
  if (!ok) {
    ::unlink(temp.c_str());
    problem = std::strerror(error);
  }
  return ok;
}

bool CheckOutputPlace(const std::string& path, NonRegularOutput non_regular, std::string& problem) {
  problem.clear();
  if (path.empty()) {
    problem = "an empty name: give the file to write";
    return false;
  }
  std::string target;
  bool exists = false;
  struct stat st {};
  if (!LookAt(path, target, exists, st, problem)) return false;
  if (exists && !S_ISREG(st.st_mode)) {
    if (non_regular == NonRegularOutput::Refuse) {
      problem = "not a regular file, left as it is";
      return false;
    }
    if (::access(path.c_str(), W_OK) != 0) {
      problem = std::strerror(errno);
      return false;
    }
    return true;
  }
  // The new file is made beside the output: its folder must take it.
  const size_t name = NameStart(target);
  const std::string folder = name == 0 ? "." : name == 1 ? "/" : target.substr(0, name - 1);
  struct stat dir {};
  if (::stat(folder.c_str(), &dir) != 0) {
    problem = errno == ENOENT ? "its folder " + folder + " does not exist" : folder + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(dir.st_mode)) {
    problem = folder + " is not a folder";
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    problem = "cannot be written in its folder " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace hostlib
