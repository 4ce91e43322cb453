/*
 * Builds IoError values, each factory fixing a kind and either an errno or a message, and renders
 * them as display text.
 */
#include "recorder/recovery/io_error.h"

#include <cerrno>
#include <system_error>

namespace recorder {

IoError IoError::os(int errnum) { return IoError(Kind::Os, errnum, {}); }

// Reads errno when called, so it must follow the failing call before anything else can overwrite
// errno.
IoError IoError::last_os_error() { return os(errno); }

IoError IoError::invalid_data(std::string message) { return IoError(Kind::InvalidData, 0, std::move(message)); }

IoError IoError::invalid_input(std::string message) { return IoError(Kind::InvalidInput, 0, std::move(message)); }

IoError IoError::other(std::string message) { return IoError(Kind::Other, 0, std::move(message)); }

IoError IoError::timed_out(std::string message) { return IoError(Kind::TimedOut, 0, std::move(message)); }

IoError IoError::unexpected_eof() { return IoError(Kind::UnexpectedEof, 0, "failed to fill whole buffer"); }

IoError IoError::write_zero() { return IoError(Kind::WriteZero, 0, "failed to write whole buffer"); }

// Carries the InvalidInput kind, not a kind of its own.
IoError IoError::nul_in_path() { return invalid_input("file name contained an unexpected NUL byte"); }

IoError IoError::not_regular_file(const std::string& path) {
  return IoError(Kind::NotRegular, 0, "not a regular file: " + path);
}

// Shares NotRegular with not_regular_file; only the message tells the two apart.
IoError IoError::symbolic_link() { return IoError(Kind::NotRegular, 0, "a symbolic link"); }

std::string IoError::to_string() const {
  if (kind_ == Kind::Os) {
    // generic_category's message is strerror's text, without its thread-safety trap.
    return std::generic_category().message(os_code_) + " (os error " + std::to_string(os_code_) + ")";
  }
  // Kinds other than Os show their stored message alone, with no errno.
  return message_;
}

}  // namespace recorder
