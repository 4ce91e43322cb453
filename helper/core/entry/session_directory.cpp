/*
 * Walks the path one name at a time through directory descriptors, making missing names and
 * recording each directory it made with its parent descriptor, device and inode. removeWhatWasMade
 * uses that record to remove only those very directories, newest first.
 */
#include "helper/core/entry/session_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

namespace helper {

SessionDirectory::SessionDirectory(std::string path) : path_(std::move(path)) {
  const std::filesystem::path given(path_);
  ScopedFd at(::open(given.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return;
  for (const std::filesystem::path& part : given.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    bool made = false;
    struct stat st {};
    if (name != "..") {
      if (::mkdirat(at.get(), name.c_str(), 0777) == 0) {
        // Only a directory this call made gets a record; one that already existed is never
        // removed.
        made = ::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      } else if (errno != EEXIST) {
        return;
      }
    }
    int parent = at.get();
    if (made) {
      // The parent descriptor moves into the record and stays open for unlinkat, so the name is
      // removed from the directory it was made in.
      made_.push_back(Made{std::move(at), name, st.st_dev, st.st_ino});
      parent = made_.back().parent.get();
    }
    ScopedFd next(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (next.get() < 0) return;
    at = std::move(next);
  }
  fd_ = std::move(at);
}

void SessionDirectory::removeWhatWasMade() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    struct stat st {};
    if (::fstatat(it->parent.get(), it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A name now holding a link, a file or another directory is left alone.
    if (!S_ISDIR(st.st_mode) || st.st_dev != it->dev || st.st_ino != it->ino) continue;
    ::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR);
  }
  made_.clear();
}

}  // namespace helper
