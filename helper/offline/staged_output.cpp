#include "helper/offline/staged_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "helper/core/entry/process.h"

namespace helper {

namespace {

// The temporary file a termination signal removes. The path is copied in
// while the record is disarmed and read by the handler only while it is
// armed; it is never freed, so a handler on any thread reads it safely.
char gSignalPartialPath[PATH_MAX];
std::atomic<bool> gSignalPartialArmed{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void removePartialAndEnd(int signal) {
  if (gSignalPartialArmed.load()) ::unlink(gSignalPartialPath);
  // The handler was installed to reset on entry: the signal, raised again,
  // now ends the process by its default action.
  ::raise(signal);
}

// Keeps SIGTERM and SIGINT off the calling thread for its scope, so that
// the temporary file and the handler's record of it change together.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~TerminationSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

void armSignalRemoval(const std::string& path) {
  // open() refuses a longer path, so the file could not have been made.
  if (path.size() >= sizeof gSignalPartialPath) return;
  std::memcpy(gSignalPartialPath, path.c_str(), path.size() + 1);
  gSignalPartialArmed.store(true);
}

// The directory part of `path`: "." when it has none.
std::string outputDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void StagedOutput::removeOnTerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = removePartialAndEnd;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  releaseTerminationSignals();
}

StagedOutput::StagedOutput(std::string outPath) : outPath_(std::move(outPath)) {
  // Beside the output, so the rename stays within one file system; the
  // name is hidden and unique to this run.
  const std::string dir = outputDirectory(outPath_);
  const TerminationSignalsHeld held;
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "/.tasmerig-%ld-%08x%08x.partial", static_cast<long>(::getpid()), entropy(),
                  entropy());
    const std::string candidate = dir + name;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      tempPath_ = candidate;
      break;
    }
    if (errno != EEXIST || attempt == 16) throw std::system_error(errno, std::generic_category(), dir);
  }
  armSignalRemoval(tempPath_);
  const std::string temp = tempPath_;
  setFatalExitCleanup([temp] { ::unlink(temp.c_str()); });
}

StagedOutput::~StagedOutput() {
  if (committed_) return;
  setFatalExitCleanup({});
  const TerminationSignalsHeld held;
  gSignalPartialArmed.store(false);
  ::unlink(tempPath_.c_str());
}

std::optional<std::string> StagedOutput::commit() {
  const TerminationSignalsHeld held;
  if (::rename(tempPath_.c_str(), outPath_.c_str()) != 0) return std::string(std::strerror(errno));
  gSignalPartialArmed.store(false);
  committed_ = true;
  setFatalExitCleanup({});
  return std::nullopt;
}

}  // namespace helper
