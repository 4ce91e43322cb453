#pragma once
// An offline mode's output, written under a temporary name in the
// directory of `--out` and renamed over it only once the writer has
// finished, so runs on one path each leave a whole file or fail, and a
// file already at `--out` stays as it was until a whole one replaces it.
// Until then the temporary file is removed by whatever ends the run: the
// destructor, exitWithError through the fatal-exit cleanup, or any signal
// that ends the process once removeOnEndingSignals has installed its
// handlers.
//
// The directory is the one `--out` named when the run began, held open:
// the temporary file is made, written, removed and renamed over the
// output's name there, even if the directory is moved (and something else
// put at its path) during the run.
//
// The rename is the run's commit point. Each step that creates, opens,
// renames or removes the temporary file runs whole before a signal acts: a
// signal that comes during one is acted on when it is done, on the thread
// that ran it. A signal that comes once the rename has succeeded no longer
// ends the run, which finishes as it would have without it.
#include <optional>
#include <string>

#include "helper/core/entry/scoped_fd.h"

namespace helper {

// True when something other than a regular file (a directory, a FIFO, a
// socket, a device, or a link to one of these) is at `path`: an output
// renamed over it would replace what other programs rely on.
bool existsAndIsNotARegularFile(const std::string& path);

class StagedOutput {
 public:
  // Creates the temporary file, new and empty, with the permission bits of
  // the regular file at the output path if there is one; throws
  // std::system_error when it cannot. One at a time per process.
  explicit StagedOutput(std::string outPath);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Where the writer writes: a path that reaches the temporary file itself
  // wherever its directory is moved, where the system provides one.
  const std::string& writePath() const { return writePath_; }

  // Runs `step`, one that would create the temporary file again were it
  // removed meanwhile (the writer opening it), as one step: a signal that
  // comes during it is acted on after it, when the file is there to remove.
  template <typename Step>
  auto asOneStep(Step step) {
    const StepHold hold;
    return step();
  }

  // Renames the finished file over the output path, replacing what is
  // there and giving it that file's permission bits; the reason when it
  // could not (something other than a regular file is there, even one put
  // there at the last instant, which is then left as it is; or the rename
  // failed; the temporary file is then still there to be removed).
  std::optional<std::string> commit();

  // Installs the handlers of every signal whose default action ends the
  // process (but those the process was started with ignored, other than
  // SIGTERM and SIGINT), which remove the temporary file of the run, if
  // there is one, and then end the process by that signal as its default
  // action would; then lets the calling thread take SIGTERM and SIGINT.
  // Called by the offline modes first thing.
  static void removeOnEndingSignals();

 private:
  class StepHold {
   public:
    StepHold();
    // Acts on a signal that came during the step: may end the process.
    ~StepHold();
    StepHold(const StepHold&) = delete;
    StepHold& operator=(const StepHold&) = delete;

   private:
    int before_;
  };

  // How putting the output in place ended: the reason it failed, and
  // whether the temporary name then still holds this run's file.
  struct Placement {
    std::optional<std::string> error;
    bool tempIsOurs = true;
  };
  Placement putInPlace();
  Placement putInPlaceByLooking();
  std::optional<std::string> takePermissionsOfWhatIsAt(const char* name);

  std::string outPath_;
  std::string outName_;
  ScopedFd dir_;
  std::optional<ScopedFd> file_;
  std::string tempName_;
  std::string writePath_;
  bool committed_ = false;
};

}  // namespace helper
