#include "helper/offline/staged_output.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "helper/core/entry/process.h"

namespace helper {

namespace {

// What a signal that would end the run finds. One word, which the handlers
// and the main flow change only by compare-and-swap, so that a handler
// never waits for the main flow nor the main flow for a handler.
enum FileState : int {
  kNoFile = 0,     // nothing to remove: the signal ends the run
  kFile = 1,       // the temporary file is there: removed, then the signal ends the run
  kInStep = 2,     // a step creates, opens, renames or removes it: the signal is acted on at the step's end
  kCommitted = 3,  // renamed over the output: the run has succeeded, and only a crash still ends it
  kEnding = 4,     // a signal is ending the run
};
// kInStep with a signal to act on at the step's end: kSignalInStep + its number.
constexpr int kSignalInStep = 1024;

std::atomic<int> gFileState{kNoFile};
static_assert(std::atomic<int>::is_always_lock_free);
// The temporary file's name, in the output's directory as it was opened
// when the run began (so that the file is found there even when the
// directory has been moved meanwhile). Written only in kNoFile, when no
// handler reads them, and never freed, so a handler on any thread reads
// them safely.
int gPartialDir = -1;
char gPartialName[NAME_MAX + 1];

// Every signal whose default action ends the process and that a handler
// can take.
std::vector<int> endingSignals() {
  std::vector<int> signals = {SIGHUP,  SIGINT,  SIGQUIT,   SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                              SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                              SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGPOLL
  signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
  signals.push_back(SIGPWR);
#endif
#ifdef SIGEMT
  signals.push_back(SIGEMT);
#endif
#ifdef SIGRTMIN
  for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) signals.push_back(rt);
#endif
  return signals;
}

// Ends the process by `signal`, as its default action does.
[[noreturn]] void endBySignal(int signal) {
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(signal, &byDefault, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached: the default action of every handled signal ends the process.
  ::_exit(128 + signal);
}

// A crash: a fault of the thread's own instruction, or its abort(). The
// process must end, since returning would only repeat it.
bool isCrash(int signal, const siginfo_t* info) {
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
    case SIGSYS:
    case SIGABRT:
      if (info == nullptr) return false;
#ifdef SI_TKILL
      if (info->si_code == SI_TKILL && info->si_pid == ::getpid()) return true;
#endif
      return info->si_code > 0;
    default:
      return false;
  }
}

extern "C" void removePartialAndEnd(int signal, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const bool crash = isCrash(signal, info);
  int state = gFileState.load();
  for (;;) {
    if (state == kFile) {
      if (!gFileState.compare_exchange_weak(state, kEnding)) continue;
      ::unlinkat(gPartialDir, gPartialName, 0);
      endBySignal(signal);
    }
    if (crash) break;
    if (state == kInStep) {
      if (!gFileState.compare_exchange_weak(state, kSignalInStep + signal)) continue;
      errno = savedErrno;
      return;
    }
    // The run has succeeded, or an earlier signal waits for the step's end.
    if (state == kCommitted || state > kSignalInStep) {
      errno = savedErrno;
      return;
    }
    break;  // kNoFile or kEnding
  }
  // A crash during a step: the file may be there or not, and nothing else
  // will remove it.
  if (state == kInStep || state > kSignalInStep) ::unlinkat(gPartialDir, gPartialName, 0);
  endBySignal(signal);
}

// Begins a step of the main flow on the temporary file; returns the state
// it found.
int beginStep() {
  for (;;) {
    int state = gFileState.load();
    // A handler has removed the file and is ending the process: nothing
    // may create it again.
    if (state == kEnding)
      for (;;) ::pause();
    if (state == kInStep || state > kSignalInStep) {
      // Another thread's step (steps run on one thread; this only waits).
      std::this_thread::yield();
      continue;
    }
    if (gFileState.compare_exchange_weak(state, kInStep)) return state;
  }
}

// Ends a step, leaving `next`; a signal that came during it is acted on now.
void endStep(int next) {
  int state = kInStep;
  if (gFileState.compare_exchange_strong(state, next)) return;
  const int signal = state - kSignalInStep;
  if (next == kCommitted) {
    // The output is in place: the signal came too late to stop the run.
    gFileState.store(kCommitted);
    return;
  }
  gFileState.store(kEnding);
  if (next == kFile) ::unlinkat(gPartialDir, gPartialName, 0);
  endBySignal(signal);
}

void removePartial() {
  const int before = beginStep();
  if (before == kFile) ::unlinkat(gPartialDir, gPartialName, 0);
  endStep(before == kFile ? kNoFile : before);
}

// The directory part of `path`: "." when it has none.
std::string outputDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last name of `path`.
std::string outputName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int openDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), dir);
  return fd;
}

// A path that opens the very file `fd` is open on, wherever its name is
// moved, when the system provides one; else `byName`.
std::string pathOfDescriptor(int fd, const std::string& byName) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  struct stat viaPath {};
  struct stat viaFd {};
  if (::stat(path.c_str(), &viaPath) == 0 && ::fstat(fd, &viaFd) == 0 && viaPath.st_dev == viaFd.st_dev &&
      viaPath.st_ino == viaFd.st_ino)
    return path;
  return byName;
}

bool isUnsupportedRenameFlag(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

}  // namespace

bool existsAndIsNotARegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

StagedOutput::StepHold::StepHold() : before_(beginStep()) {}

StagedOutput::StepHold::~StepHold() { endStep(before_); }

void StagedOutput::removeOnEndingSignals() {
  const std::vector<int> signals = endingSignals();
  struct sigaction sa {};
  sa.sa_sigaction = removePartialAndEnd;
  sigemptyset(&sa.sa_mask);
  for (const int s : signals) sigaddset(&sa.sa_mask, s);
  // A signal taken on a thread in a system call lets the call go on.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  for (const int s : signals) {
    // One the process was started with ignored (SIGHUP under nohup) stays
    // ignored, as does SIGPIPE, which the helper ignores itself; SIGTERM
    // and SIGINT always stop a run.
    struct sigaction current {};
    if (s != SIGTERM && s != SIGINT && ::sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    ::sigaction(s, &sa, nullptr);
  }
  releaseTerminationSignals();
}

StagedOutput::StagedOutput(std::string outPath)
    : outPath_(std::move(outPath)), outName_(outputName(outPath_)), dir_(openDirectory(outputDirectory(outPath_))) {
  // Beside the output, so the rename stays within one file system; the
  // name is hidden and unique to this run.
  const std::string dir = outputDirectory(outPath_);
  struct stat replaced {};
  const bool replaces = ::fstatat(dir_.get(), outName_.c_str(), &replaced, 0) == 0 && S_ISREG(replaced.st_mode);
  std::random_device entropy;
  for (int attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".tasmerig-%ld-%08x%08x.partial", static_cast<long>(::getpid()), entropy(),
                  entropy());
    // Named by its path where the system gives no other way to reach it.
    const std::string byName = dir + "/" + name;
    if (byName.size() >= PATH_MAX) throw std::system_error(ENAMETOOLONG, std::generic_category(), dir);
    std::memcpy(gPartialName, name, std::strlen(name) + 1);
    gPartialDir = dir_.get();
    const int before = beginStep();
    const int fd = ::openat(dir_.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    // While it is written it is no more open to others than the file it replaces.
    if (fd >= 0 && replaces && ::fchmod(fd, replaced.st_mode & 0777) != 0) {
      error = errno;
      ::unlinkat(dir_.get(), name, 0);
      ::close(fd);
    }
    endStep(error == 0 ? kFile : before);
    if (error == 0) {
      file_.emplace(fd);
      tempName_ = name;
      writePath_ = pathOfDescriptor(fd, byName);
      break;
    }
    if (error != EEXIST || attempt == 16) throw std::system_error(error, std::generic_category(), dir);
  }
  setFatalExitCleanup([] { removePartial(); });
}

StagedOutput::~StagedOutput() {
  if (committed_) return;
  setFatalExitCleanup({});
  removePartial();
}

std::optional<std::string> StagedOutput::commit() {
  const int before = beginStep();
  const Placement placed = putInPlace();
  // Where the temporary name no longer holds this run's file, nothing may
  // remove what it holds.
  endStep(!placed.error ? kCommitted : placed.tempIsOurs ? before : kNoFile);
  if (placed.error) return placed.error;
  committed_ = true;
  setFatalExitCleanup({});
  return std::nullopt;
}

// Looks at what is at `name` in the output's directory: a regular file
// (or a link to one) gives its permission bits to its successor, a name
// that reaches no file (nothing, or a dangling link) may be replaced, and
// anything else is refused.
std::optional<std::string> StagedOutput::takePermissionsOfWhatIsAt(const char* name) {
  struct stat there {};
  if (::fstatat(dir_.get(), name, &there, 0) != 0) return std::nullopt;
  if (!S_ISREG(there.st_mode)) return "not a regular file";
  if (::fchmod(file_->get(), there.st_mode & 0777) != 0) return std::strerror(errno);
  return std::nullopt;
}

// What is at the output's name is looked at once more after it has been
// moved aside by the same rename that puts the new file in place (an atomic
// exchange of the two names), and is put back if it is no regular file: so
// nothing that appears there during the run, up to the last instant, is
// replaced unseen.
StagedOutput::Placement StagedOutput::putInPlace() {
  const int dir = dir_.get();
  const char* temp = tempName_.c_str();
  const char* out = outName_.c_str();
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Nothing there: the name is taken only if nothing appears meanwhile.
    if (::renameat2(dir, temp, dir, out, RENAME_NOREPLACE) == 0) return {};
    if (isUnsupportedRenameFlag(errno)) return putInPlaceByLooking();
    if (errno != EEXIST) return {std::strerror(errno), true};
    if (const auto error = takePermissionsOfWhatIsAt(out)) return {error, true};
    if (::renameat2(dir, temp, dir, out, RENAME_EXCHANGE) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      if (isUnsupportedRenameFlag(errno)) return putInPlaceByLooking();
      return {std::strerror(errno), true};
    }
    // The temporary name now holds what was at the output.
    if (const auto error = takePermissionsOfWhatIsAt(temp)) {
      // Put back as it was; should that fail, the temporary name holds
      // what was there, which must not be removed.
      const bool restored = ::renameat2(dir, temp, dir, out, RENAME_EXCHANGE) == 0;
      return {error, restored};
    }
    ::unlinkat(dir, temp, 0);
    return {};
  }
  return {"the output path kept changing", true};
}

// For a file system that cannot exchange two names or refuse to replace
// one: the output is looked at, then renamed over.
StagedOutput::Placement StagedOutput::putInPlaceByLooking() {
  if (const auto error = takePermissionsOfWhatIsAt(outName_.c_str())) return {error, true};
  if (::renameat(dir_.get(), tempName_.c_str(), dir_.get(), outName_.c_str()) != 0) return {std::strerror(errno), true};
  return {};
}

}  // namespace helper
