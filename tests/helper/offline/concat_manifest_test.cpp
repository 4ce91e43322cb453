/*
 * Tests the reader that turns a manifest of newline-separated JSON records into one source's list
 * of segment entries, and the path and frame-total helpers used when concatenating them. Each
 * parsing test builds manifest text from `line`, passes it to parseConcatManifest with a source
 * name, and checks which entries survive and in what order. Together they pin down the rules: only
 * segment_closed records for the named source, with an integer seq, a string path and a whole
 * frame count that fits int64, are kept. Entries are sorted stably by seq, exact repeated lines
 * are dropped, overlong lines are skipped and CRLF endings are read.
 */
#include "helper/offline/concat_manifest.h"

#include <gtest/gtest.h>

#include <limits>

using helper::parseConcatManifest;
using helper::SegEntry;

namespace {

// Seq and frames are spliced in unquoted, so a caller can pass numeric text such as "6.5" or
// "1e300" to check that it is rejected.
std::string line(const std::string& source, const std::string& seq, const std::string& path,
                 const std::string& frames = "100") {
  return R"({"type":"segment_closed","source":")" + source + R"(","seq":)" + seq + R"(,"path":")" + path +
         R"(","canonical_frames":)" + frames + "}";
}

}  // namespace

TEST(ConcatManifest, SortsBySeqKeepingEqualSeqsInManifestOrder) {
  // Seq 2 appears twice with different paths, and the sort must keep 2a before 2b as they were
  // written.
  const std::string text = line("mic", "3", "mic/3.caf") + "\n" + line("mic", "1", "mic/1.caf") + "\n" +
                           line("mic", "2", "mic/2a.caf") + "\n" + line("mic", "2", "mic/2b.caf") + "\n";
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].path, "mic/1.caf");
  EXPECT_EQ(e[1].path, "mic/2a.caf");
  EXPECT_EQ(e[2].path, "mic/2b.caf");
  EXPECT_EQ(e[3].path, "mic/3.caf");
}

TEST(ConcatManifest, SkipsForeignAndMalformedLinesSilently) {
  // Only the last record qualifies; the others are another source, another type, not JSON, an
  // array, a quoted seq, a record with no canonical_frames, or a fractional seq.
  const std::string text = line("system", "1", "system/1.caf") + "\n" + R"({"type":"segment_opened","source":"mic"})" +
                           "\n" + "not json\n[1,2]\n" +
                           R"({"type":"segment_closed","source":"mic","seq":"4","path":"x","canonical_frames":1})" +
                           "\n" + R"({"type":"segment_closed","source":"mic","seq":5,"path":"y"})" + "\n" +
                           line("mic", "6.5", "z") + "\n" + line("mic", "7", "ok.caf") + "\n\n";
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], (SegEntry{"ok.caf", 7, 100}));
}

// As the recovery program passes over one: a line beyond 1 MiB is skipped
// (a torn write's run of zero bytes, say, or a valid record padded past
// it), the lines around it read. The CR of a CRLF ending does not count.
TEST(ConcatManifest, SkipsALineLongerThanOneMebibyte) {
  // `record` with a "pad" member that makes it `size` bytes long.
  const auto paddedTo = [](const std::string& record, size_t size) {
    // Drops the closing brace and appends a pad member, then fills with 'x' so that head, fill and
    // the 2-byte closing quote and brace total exactly `size`.
    const std::string head = record.substr(0, record.size() - 1) + R"(,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const size_t limit = helper::kMaxConcatManifestLineBytes;
  // The 3 MiB run of NUL bytes counts as one overlong line. The CRLF pair shows the CR is not
  // counted: a limit-byte record ending in CRLF is kept, and a limit+1 one is skipped.
  const std::string text = line("mic", "1", "a.caf") + "\n" + paddedTo(line("mic", "2", "over.caf"), limit + 1) + "\n" +
                           std::string(3 << 20, '\0') + "\n" + paddedTo(line("mic", "3", "at.caf"), limit) + "\n" +
                           paddedTo(line("mic", "4", "at-crlf.caf"), limit) + "\r\n" +
                           paddedTo(line("mic", "5", "over-crlf.caf"), limit + 1) + "\r\n" + line("mic", "6", "b.caf");
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].path, "a.caf");
  EXPECT_EQ(e[1].path, "at.caf");
  EXPECT_EQ(e[2].path, "at-crlf.caf");
  EXPECT_EQ(e[3].path, "b.caf");
}

TEST(ConcatManifest, SkipsNegativeAndOutOfRangeFrameCounts) {
  // -5, 1e300 and 2^64-1 are rejected, int64 max is kept exactly, and "240.0" reads as 240.
  const std::string text = line("mic", "1", "neg.caf", "-5") + "\n" + line("mic", "2", "huge.caf", "1e300") + "\n" +
                           line("mic", "3", "big.caf", "18446744073709551615") + "\n" +
                           line("mic", "4", "max.caf", "9223372036854775807") + "\n" +
                           line("mic", "5", "float.caf", "240.0") + "\n";
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].frames, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(e[1], (SegEntry{"float.caf", 5, 240}));
}

TEST(ConcatManifest, DropsARepeatedSegmentLineButKeepsOtherPathsOfTheSameSeq) {
  // The identical line `a` is dropped when repeated, but a different path with seq 1 is kept and
  // sorts after the first.
  const std::string a = line("mic", "1", "mic/000001.caf");
  const std::string text =
      a + "\n" + line("mic", "2", "mic/000002.caf") + "\n" + a + "\n" + line("mic", "1", "mic/000001-b.caf") + "\n";
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].path, "mic/000001.caf");
  EXPECT_EQ(e[1].path, "mic/000001-b.caf");
  EXPECT_EQ(e[2].path, "mic/000002.caf");
}

TEST(ConcatManifest, ReadsCrlfLineEnds) {
  const std::string text = line("mic", "2", "b.caf") + "\r\n" + line("mic", "1", "a.caf") + "\r\n";
  const auto e = parseConcatManifest(text, "mic");
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].path, "a.caf");
  EXPECT_EQ(e[1].path, "b.caf");
}

TEST(ConcatPaths, SegmentsAreRelativeToTheManifestDirectory) {
  EXPECT_EQ(helper::manifestBaseDirectory("/s/x/manifest.jsonl"), "/s/x");
  EXPECT_EQ(helper::manifestBaseDirectory("manifest.jsonl"), "");
  EXPECT_EQ(helper::manifestBaseDirectory("/manifest.jsonl"), "/");
  EXPECT_EQ(helper::joinSegmentPath("/s/x", "mic/000001.caf"), "/s/x/mic/000001.caf");
  // A leading slash on the segment is still joined under the base rather than treated as absolute.
  // An empty base returns the segment unchanged, and a "/" base is not doubled.
  EXPECT_EQ(helper::joinSegmentPath("/s/x", "/mic/000001.caf"), "/s/x/mic/000001.caf");
  EXPECT_EQ(helper::joinSegmentPath("", "mic/1.caf"), "mic/1.caf");
  EXPECT_EQ(helper::joinSegmentPath("/", "mic/1.caf"), "/mic/1.caf");
}

TEST(ConcatFrames, TotalsSaturateInsteadOfWrapping) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  // max-1 plus 5 would overflow, so the sum clamps to max.
  EXPECT_EQ(helper::saturatingAdd(max - 1, 5), max);
  EXPECT_EQ(helper::saturatingAdd(10, 20), 30);
}

TEST(ConcatManifest, Utf8CheckRejectsBrokenSequences) {
  EXPECT_TRUE(helper::isValidUtf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"));
  EXPECT_FALSE(helper::isValidUtf8("\xC3"));
  EXPECT_FALSE(helper::isValidUtf8("\xC0\xAF"));
  EXPECT_FALSE(helper::isValidUtf8("\xED\xA0\x80"));
  EXPECT_FALSE(helper::isValidUtf8("\xFF"));
}
