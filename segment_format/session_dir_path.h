#pragma once
// The one rule both programs hold a session directory's path to. The
// helper names the session's files by that path in its event lines, and the
// recovery program in its output lines; a path that could end a line there
// and forge the next is refused by both, so that the helper never records
// a session the recovery program will not finalise.
#include <cstddef>
#include <string_view>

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

}  // namespace segment_format
