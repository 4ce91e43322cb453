// An LD_PRELOAD library that makes closing files in one directory slow,
// and renames (what and how: slow_close.h). It replaces close(), rename(),
// renameat() and renameat2() and forwards to the C library's own.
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

std::atomic<bool> gFifoPut{false};

// Puts a FIFO in place of what is at `to` (relative to `dir`), the first
// time a rename's target has the name kFifoBeforeRenameEnvVar gives.
void fifoBeforeRename(int dir, const char* to) {
  const char* name = std::getenv(testsupport::kFifoBeforeRenameEnvVar);
  if (name == nullptr || to == nullptr) return;
  const char* slash = std::strrchr(to, '/');
  if (std::strcmp(slash != nullptr ? slash + 1 : to, name) != 0 || gFifoPut.exchange(true)) return;
  ::unlinkat(dir, to, 0);
  ::mkfifoat(dir, to, 0600);
}

// What follows a rename: the pause after one that succeeded.
int afterRename(int result) {
  const char* ms = std::getenv(testsupport::kSlowRenameMsEnvVar);
  if (result == 0 && ms != nullptr) {
    if (const char* file = std::getenv(testsupport::kSlowRenameMarkEnvVar)) createFile(file);
    waitMs(std::atol(ms));
  }
  return result;
}

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  using RenameFn = int (*)(const char*, const char*);
  static const RenameFn real = next<RenameFn>("rename");
  fifoBeforeRename(AT_FDCWD, to);
  return afterRename(real(from, to));
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using RenameatFn = int (*)(int, const char*, int, const char*);
  static const RenameatFn real = next<RenameatFn>("renameat");
  fifoBeforeRename(toDir, to);
  return afterRename(real(fromDir, from, toDir, to));
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
  using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Renameat2Fn real = next<Renameat2Fn>("renameat2");
  fifoBeforeRename(toDir, to);
  return afterRename(real(fromDir, from, toDir, to, flags));
}

extern "C" int close(int fd) {
  static const CloseFn real = next<CloseFn>("close");
  if (isSlow(fd)) {
    if (const char* until = std::getenv(testsupport::kSlowCloseUntilEnvVar)) {
      mark();
      while (::access(until, F_OK) != 0) waitMs(5);
    } else {
      const char* ms = std::getenv(testsupport::kSlowCloseMsEnvVar);
      waitMs(ms != nullptr ? std::atol(ms) : 0);
      mark();
    }
  }
  return real(fd);
}
