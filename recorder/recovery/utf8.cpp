/*
 * Decodes one code point from valid UTF-8, taking the sequence length from the lead byte and
 * joining each continuation byte's low six bits.
 */
#include "recorder/recovery/utf8.h"

namespace recorder {

char32_t decode_utf8(std::string_view valid, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(valid.data()) + pos;
  const unsigned char c = p[0];
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0) {
    pos += 2;
    // Example: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    pos += 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  pos += 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
}

}  // namespace recorder
