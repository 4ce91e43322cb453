#pragma once
// Well-formed UTF-8, as both programs judge it: the session directory's path
// is held to it by each (session_dir_path.h), so they must agree byte for
// byte on what is text.
#include <cstddef>
#include <string_view>

namespace segment_format {

// The length of the well-formed sequence that starts at `pos` (1 to 4), or
// 0 when there is none; then `skip` is how many bytes form the longest
// prefix of a valid sequence (at least 1), the unit a lossy decoder replaces.
inline std::size_t utf8_sequence_at(std::string_view bytes, std::size_t pos, std::size_t& skip) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const unsigned char c = p[pos];
  skip = 1;
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  std::size_t end = pos + 1;
  if (end < n && p[end] >= lo && p[end] <= hi) {
    ++end;
    while (end < pos + len && end < n && (p[end] & 0xC0) == 0x80) ++end;
  }
  if (end == pos + len) return len;
  skip = end - pos;
  return 0;
}

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
inline bool is_valid_utf8(std::string_view bytes) {
  std::size_t skip = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t len = utf8_sequence_at(bytes, i, skip);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace segment_format
