#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "segment_format/utf8.h"

namespace recorder {

// Well-formedness is judged as the helper judges it (segment_format/utf8.h).
using segment_format::is_valid_utf8;
using segment_format::utf8_sequence_at;

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it.
char32_t decode_utf8(std::string_view valid, std::size_t& pos);

}  // namespace recorder
