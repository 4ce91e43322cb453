#pragma once
// speexdsp reports its own troubles (an adaptive filter that diverged and
// was reset, an unknown request) with fprintf on stderr, and a build of the
// library cannot be told otherwise at run time. The recovery program's
// standard error carries only its key=value lines, so descriptor 2 points at
// /dev/null for as long as a StderrSilencer lives and is restored after.
//
// The program is single-threaded; nothing else may write to standard error
// while a silencer lives, except a signal handler, which writes to
// caller_stderr_fd().
#include "recorder/recovery/io_error.h"

namespace recorder::aec {

// The descriptor that leads to the caller's standard error right now: 2, or
// while a silencer lives the duplicate it keeps of the original. A signal
// may come while the library runs, and its handler's line belongs to the
// caller. Async-signal-safe.
int caller_stderr_fd() noexcept;

class StderrSilencer {
 public:
  // Points descriptor 2 at /dev/null. Fails when /dev/null cannot be opened
  // or the descriptors cannot be duplicated; standard error is then as it was.
  static IoResult<StderrSilencer> create();

  StderrSilencer(StderrSilencer&& other) noexcept;
  StderrSilencer& operator=(StderrSilencer&&) = delete;
  StderrSilencer(const StderrSilencer&) = delete;
  StderrSilencer& operator=(const StderrSilencer&) = delete;
  // Puts descriptor 2 back as it was (closed again when it was closed).
  ~StderrSilencer();

 private:
  StderrSilencer(int saved, bool published) : saved_(saved), published_(published) {}

  static constexpr int kInactive = -2;
  static constexpr int kWasClosed = -1;
  // A duplicate of the original descriptor 2, kWasClosed when there was none,
  // kInactive once moved from.
  int saved_ = kInactive;
  // saved_ is what caller_stderr_fd() gives: this is the outermost silencer.
  bool published_ = false;
};

}  // namespace recorder::aec
