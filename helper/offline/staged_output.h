#pragma once
// An offline mode's output, written under a temporary name in the
// directory of `--out` and renamed over it only once the writer has
// finished, so runs on one path each leave a whole file or fail, and a
// file already at `--out` stays as it was until a whole one replaces it.
// Until then the temporary file is removed by whatever ends the run: the
// destructor, exitWithError through the fatal-exit cleanup, or SIGTERM and
// SIGINT once removeOnTerminationSignals has installed its handlers.
#include <optional>
#include <string>

namespace helper {

class StagedOutput {
 public:
  // Creates the temporary file, new and empty; throws std::system_error
  // when it cannot. One at a time per process.
  explicit StagedOutput(std::string outPath);
  ~StagedOutput();
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  // Where the writer writes.
  const std::string& writePath() const { return tempPath_; }
  // Renames the finished file over the output path, replacing what is
  // there; the reason when it could not (the temporary file is then still
  // there to be removed).
  std::optional<std::string> commit();

  // Installs handlers for SIGTERM and SIGINT that remove the temporary file
  // of the run, if there is one, and then end the process by that signal
  // as its default action would; then lets the calling thread take the
  // two signals. Called by the offline modes first thing.
  static void removeOnTerminationSignals();

 private:
  std::string outPath_;
  std::string tempPath_;
  bool committed_ = false;
};

}  // namespace helper
