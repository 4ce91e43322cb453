#pragma once
// Where an open directory is: the path the system holds for the very
// directory a descriptor is open on, whatever names led to it.
#include <optional>
#include <string>

namespace platform::files {

// The directory's absolute path, with no link in it, as the system knows it
// now; nothing when the system cannot tell or the path it gives no longer
// leads to that directory (it was removed or moved meanwhile).
std::optional<std::string> pathOfOpenDirectory(int fd);

}  // namespace platform::files
