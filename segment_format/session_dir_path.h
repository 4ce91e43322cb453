#pragma once
// The one rule both programs hold a session directory's path to. The
// helper names the session's files by that path in its event lines, and the
// recovery program in its output lines; a path that could end a line there
// and forge the next, or that is no text to name it by, is refused by both,
// so that the helper never records a session the recovery program will not
// finalise.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "segment_format/utf8.h"

namespace segment_format {

// True when the text holds a control character (C0, DEL, or C1 in UTF-8)
// or a line or paragraph separator: something a reader of lines may take
// for the end of one.
inline bool holds_control_character(std::string_view text) {
  const auto at = [text](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0U; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at(i) < 0x20 || at(i) == 0x7F) return true;
    // C1 controls, U+0080 to U+009F; the separators U+2028 and U+2029.
    if (at(i) == 0xC2 && at(i + 1) >= 0x80 && at(i + 1) <= 0x9F) return true;
    if (at(i) == 0xE2 && at(i + 1) == 0x80 && (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) return true;
  }
  return false;
}

enum class SessionDirFault { not_utf8, control_character };

// Why a session directory's path is refused, or nothing. The path as given,
// by which the lines name the session's files, must be UTF-8 and hold no
// control character; its real path (links, "." and ".." resolved), which the
// recovery program works in and names in its failures, no control character
// either, when `real_path` is given.
inline std::optional<SessionDirFault> session_dir_fault(std::string_view given,
                                                        std::optional<std::string_view> real_path = std::nullopt) {
  if (!is_valid_utf8(given)) return SessionDirFault::not_utf8;
  if (holds_control_character(given)) return SessionDirFault::control_character;
  if (real_path && holds_control_character(*real_path)) return SessionDirFault::control_character;
  return std::nullopt;
}

// The real path a session directory will have once it is made, worked out
// the way it will be opened: from the working directory when the path is
// relative, name by name, each one that exists resolved as the system
// resolves it (a link followed, and ".." taken from where it leads), each
// one still to be made added as written (a ".." after it returning to where
// it is made). Nothing when a name that exists cannot be resolved (a
// directory that may not be searched, a dangling link), or the working
// directory cannot be read: the directory then cannot be made either.
inline std::optional<std::string> session_dir_real_path(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path given(path);
  fs::path real = given.is_absolute() ? given.root_path() : fs::current_path(ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> to_make;
  for (const fs::path& name : given.relative_path()) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (to_make.empty()) {
        real = real.parent_path();
      } else {
        to_make.pop_back();
      }
      continue;
    }
    if (to_make.empty()) {
      const fs::path next = real / name;
      const fs::file_status status = fs::symlink_status(next, ec);
      if (fs::exists(status)) {
        real = fs::canonical(next, ec);
        if (ec) return std::nullopt;
        continue;
      }
      if (status.type() != fs::file_type::not_found) return std::nullopt;
    }
    to_make.push_back(name);
  }
  for (const fs::path& name : to_make) real /= name;
  return real.string();
}

}  // namespace segment_format
