#include "platform/files/directory_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace platform::files {
namespace {

// The name the system gives the descriptor's directory: here, the link
// the process's descriptor table shows for it.
std::optional<std::string> systemNameOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string> pathOfOpenDirectory(int fd) {
  auto path = systemNameOf(fd);
  if (!path || path->empty() || (*path)[0] != '/') return std::nullopt;
  // A directory removed since it was opened is given a name that leads
  // nowhere (or elsewhere): only a name that opens this very one counts.
  struct stat viaName {};
  struct stat viaFd {};
  if (::stat(path->c_str(), &viaName) != 0 || ::fstat(fd, &viaFd) != 0) return std::nullopt;
  if (viaName.st_dev != viaFd.st_dev || viaName.st_ino != viaFd.st_ino) return std::nullopt;
  return path;
}

}  // namespace platform::files
