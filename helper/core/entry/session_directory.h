#pragma once
// A session directory held open. Everything of the session (the source
// directories, segments and sidecars) is made relative to its descriptor,
// so that whatever a name on its path comes to lead to later, a recording
// stays in the directory that was opened.
#include <sys/types.h>

#include <string>
#include <vector>

#include "helper/core/entry/scoped_fd.h"

namespace helper {

class SessionDirectory {
 public:
  // Makes `path` and opens it, name by name as the system resolves it: a
  // name that is missing is made, a link is followed, ".." is taken from
  // where the names before it led. When a name cannot be made or opened,
  // fd() is -1 and the writers' opens fail.
  explicit SessionDirectory(std::string path);
  SessionDirectory(const SessionDirectory&) = delete;
  SessionDirectory& operator=(const SessionDirectory&) = delete;

  // The open directory, or -1.
  int fd() const { return fd_.get(); }
  // As given: the name the session's files are reported by.
  const std::string& path() const { return path_; }

  // Removes the directories the constructor made, last first; each only
  // while its name still holds the very directory made, and it is empty.
  void removeWhatWasMade();
  // The directories made are the session's to keep.
  void keepWhatWasMade() { made_.clear(); }

 private:
  struct Made {
    ScopedFd parent;
    std::string name;
    dev_t dev;
    ino_t ino;
  };

  std::string path_;
  ScopedFd fd_;
  std::vector<Made> made_;
};

}  // namespace helper
