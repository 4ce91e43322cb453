/*
 * Tests the export entry's input helpers. They cover turning a session directory path into a
 * session id, parsing an expected duration, finding control characters and line separators in a
 * path string, and formatting warnings as a bracketed list of escaped, quoted items.
 */
#include "recorder/export/entry.h"

#include <gtest/gtest.h>

#include <utility>

#include "segment_format/session_dir_path.h"

namespace recorder::exporter {
namespace {

namespace fs = std::filesystem;
using segment_format::holds_control_character;

TEST(SessionId, LastNormalComponentOfThePath) {
  // Trailing slashes and "." components are dropped and the last component is taken. A last
  // component of "..", ".", the root or an empty path gives "unknown", and so does one that is not
  // valid UTF-8, while a valid multibyte name is kept.
  const std::pair<const char*, const char*> rows[] = {{"/data/sessions/abc-123", "abc-123"},
                                                      {"/data/sessions/abc-123/", "abc-123"},
                                                      {"abc//.//", "abc"},
                                                      {"rel", "rel"},
                                                      {"caf\xC3\xA9", "caf\xC3\xA9"},
                                                      {"..", "unknown"},
                                                      {"a/..", "unknown"},
                                                      {".", "unknown"},
                                                      {"/", "unknown"},
                                                      {"", "unknown"},
                                                      {"a/\xFF", "unknown"}};
  for (const auto& [path, id] : rows) EXPECT_EQ(session_id_from_path(path), id) << path;
}

TEST(ExpectedDuration, UnsignedDecimalOfDigitsOnly) {
  // Leading zeros are accepted.
  EXPECT_EQ(parse_expected_duration("250"), 250U);
  EXPECT_EQ(parse_expected_duration("0"), 0U);
  EXPECT_EQ(parse_expected_duration("00000000000000000250"), 250U);
  // 2^64 − 1 is the largest value accepted; 2^64 and anything larger are refused rather than
  // wrapped.
  EXPECT_EQ(parse_expected_duration("18446744073709551615"), 18446744073709551615ULL);
  // Signs, whitespace, a decimal point and a hex prefix are all refused: only ASCII digits are
  // read.
  for (const char* bad : {"", "+", "+250", "-", "-5", "abc", " 5", "5 ", "1.5", "++5", "18446744073709551616",
                          "99999999999999999999", "0x10"}) {
    EXPECT_EQ(parse_expected_duration(bad), std::nullopt) << bad;
  }
}

TEST(SessionDirectory, ControlCharactersAndLineSeparatorsAreFound) {
  // Multibyte characters, a backslash and the empty string hold no control character.
  for (const char* clean : {"/data/sessions/abc-123", "caf\xC3\xA9", "e\xCC\x81", "a\\b", "\xC2\xA0", ""}) {
    EXPECT_FALSE(holds_control_character(clean)) << clean;
  }
  // C0 controls, DEL, the C1 range written as two bytes from C2 80 to C2 9F, and the Unicode line
  // and paragraph separators are all found.
  for (const char* bad :
       {"a\nb", "a\rb", "\t", "\x1B[1m", "\x7F", "\xC2\x80", "\xC2\x85", "\xC2\x9F", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
    EXPECT_TRUE(holds_control_character(bad)) << bad;
  }
  // An embedded NUL counts, so the whole length is checked.
  EXPECT_TRUE(holds_control_character(std::string("a\0b", 3)));
}

TEST(WarningList, QuotedItemsWithEscapes) {
  // Items are joined with ", " inside brackets, and an empty list gives "[]".
  EXPECT_EQ(format_warning_list({}), "[]");
  EXPECT_EQ(format_warning_list({"a: b", "c"}), "[\"a: b\", \"c\"]");
  // Quote, backslash, tab, CR, LF and NUL are escaped as \", \\, \t, \r, \n and \0.
  EXPECT_EQ(format_warning_list({"q\"b\\t\tr\rn\nz", std::string("nul\0", 4)}),
            "[\"q\\\"b\\\\t\\tr\\rn\\nz\", \"nul\\0\"]");
  EXPECT_EQ(format_warning_list({"bell\x07 del\x7F caf\xC3\xA9"}), "[\"bell\\u{7} del\\u{7f} caf\xC3\xA9\"]");
}

}  // namespace
}  // namespace recorder::exporter
