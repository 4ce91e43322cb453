// An LD_PRELOAD library that makes closing files in one directory slow,
// and renames (what and how: slow_close.h). It replaces close() and
// rename() and forwards to the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tests/support/slow_close.h"

namespace {

using CloseFn = int (*)(int);

std::atomic<bool> gMarked{false};

bool isSlow(int fd) {
  const char* dir = std::getenv(testsupport::kSlowCloseDirEnvVar);
  if (dir == nullptr || *dir == '\0') return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[4096];
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const size_t len = std::strlen(dir);
  return std::strncmp(path, dir, len) == 0 && path[len] == '/';
}

void createFile(const char* file) {
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"))(fd);
}

void mark() {
  const char* file = std::getenv(testsupport::kSlowCloseMarkEnvVar);
  if (file == nullptr || gMarked.exchange(true)) return;
  createFile(file);
}

// Waits `ms` milliseconds, whatever signals come meanwhile.
void waitMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0) {
  }
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using RenameFn = int (*)(const char*, const char*);
  static const RenameFn real = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  const int result = real(from, to);
  const char* ms = std::getenv(testsupport::kSlowRenameMsEnvVar);
  if (result == 0 && ms != nullptr) {
    if (const char* file = std::getenv(testsupport::kSlowRenameMarkEnvVar)) createFile(file);
    waitMs(std::atol(ms));
  }
  return result;
}

extern "C" int close(int fd) {
  static const CloseFn real = reinterpret_cast<CloseFn>(dlsym(RTLD_NEXT, "close"));
  if (isSlow(fd)) {
    const char* ms = std::getenv(testsupport::kSlowCloseMsEnvVar);
    waitMs(ms != nullptr ? std::atol(ms) : 0);
    mark();
  }
  return real(fd);
}
