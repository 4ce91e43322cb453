/*
 * Tests the manifest.jsonl readers: per-source segment slot maps, the system source's recording
 * intervals, and whether a route-recovery stage was logged. Each test writes the file into a fresh
 * temporary directory with the fixture's manifest helper, then reads it back. The fixture's read
 * helpers record a failure on an error result and return an empty value, so the expectations after
 * them still run. Lines that fail to parse, or whose members have the wrong type, are skipped
 * without failing the read, but a manifest path that cannot be read as a file is an error.
 */
#include "recorder/export/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace recorder::exporter {
namespace {

namespace fs = std::filesystem;

using testsupport::TempDir;
using testsupport::writeFile;

class ManifestTest : public ::testing::Test {
 protected:
  void manifest(const std::string& text) { writeFile(tmp_ / "manifest.jsonl", text); }
  SlotMap slots(const char* source) {
    auto r = read_manifest_entries(tmp_.path(), source);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // On an error result this returns an empty map, so the caller's comparison still runs after
    // the failure is recorded.
    return r.ok() ? *r : SlotMap{};
  }
  SystemRecordingIntervals intervals(std::uint64_t end_ms) {
    auto r = read_system_recording_intervals(tmp_.path(), end_ms);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : SystemRecordingIntervals{};
  }
  bool stage() {
    auto r = read_manifest_stage(tmp_.path());
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // An error result and a false result both come back as false here.
    return r.ok() && *r;
  }
  TempDir tmp_;
};

TEST_F(ManifestTest, MissingManifestReadsAsEmpty) {
  EXPECT_TRUE(slots("mic").empty());
  EXPECT_FALSE(intervals(1000).seen);
  EXPECT_FALSE(stage());
}

TEST_F(ManifestTest, UnreadableManifestIsAnError) {
  // A directory at the manifest's path exists but cannot be read as a file, and each reader must
  // report that as an error rather than as an empty manifest.
  fs::create_directories(tmp_ / "manifest.jsonl");
  EXPECT_FALSE(read_manifest_entries(tmp_.path(), "mic").ok());
  EXPECT_FALSE(read_system_recording_intervals(tmp_.path(), 0).ok());
  EXPECT_FALSE(read_manifest_stage(tmp_.path()).ok());
}

TEST_F(ManifestTest, SegmentSlotsFromClosedSegmentsOfTheSource) {
  // Slots are 24 frames per millisecond: seq 1's later 2000 ms gives 48000. A record with no seq
  // takes its index (1 ms, 24). Seq 3 wins over its index 9, and its wall_clock_ms 500 wins over
  // duration_ms 7, giving 12000. Non-object, non-JSON, blank and non-string-type lines are
  // skipped.
  manifest(
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":30000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"index\":2,\"duration_ms\":1}\r\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":3,\"index\":9,\"wall_clock_ms\":500,\"duration_ms\":7}\n"
      "{\"type\":\"segment_closed\",\"source\":\"system\",\"seq\":4,\"duration_ms\":1000}\n"
      "not json at all\n"
      "\n"
      "[1,2,3]\n"
      "{\"type\":5,\"source\":\"mic\",\"seq\":6,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":2000}\n");
  // A later record for an index replaces an earlier one; durations round up to whole frames.
  EXPECT_EQ(slots("mic"), (SlotMap{{1, 48000}, {2, 24}, {3, 12000}}));
  EXPECT_EQ(slots("system"), (SlotMap{{4, 24000}}));
}

// Seq 2's 30 frames at 48000 Hz scale to 30 × 24000 / 48000 = 15 at the export rate.
TEST_F(ManifestTest, SegmentShorterThanAMillisecondTakesItsFrames) {
  manifest(
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":0,\"frames\":20,"
      "\"canonical_frames\":20,\"canonical_rate\":24000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"wall_clock_ms\":0,\"frames\":30,"
      "\"canonical_rate\":48000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":3,\"duration_ms\":0,\"frames\":7}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":4,\"duration_ms\":0,\"frames\":0}\n");
  // Frames at the canonical rate (the export rate when none is given); 0 frames takes no time.
  EXPECT_EQ(slots("mic"), (SlotMap{{1, 20}, {2, 15}, {3, 7}, {4, 0}}));
}

TEST_F(ManifestTest, TheWholeReadKeepsEachSlotsLengthAsWritten) {
  manifest(
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"frames\":1000000000000000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"canonical_frames\":30,\"canonical_rate\":48000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"system\",\"seq\":1,\"wall_clock_ms\":1500}\n"
      "{\"type\":\"segment_closed\",\"source\":\"system\",\"seq\":2,\"duration_ms\":0}\n");
  const auto read = read_manifest(tmp_.path());
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  // The 1e15 frames of seq 1 saturate the slot at the largest uint64, while the record keeps the
  // raw count paired with the 24000 default rate; seq 2's record keeps its own 30 frames at 48000.
  EXPECT_EQ(read->mic_slots, (SlotMap{{1, 18446744073709551615ULL}, {2, 15}}));
  EXPECT_EQ(read->mic_records, (RecordedLengths{{1, {1000000000000000ULL, 24000}}, {2, {30, 48000}}}));
  // System seq 2, with a zero duration and no frames, leaves no record.
  EXPECT_EQ(read->system_records, (RecordedLengths{{1, {1500, 0}}}));
}

TEST_F(ManifestTest, MalformedMembersSkipTheRecordWithoutFallback) {
  manifest(
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":-1,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":3.0,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":\"4\",\"index\":4,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":5,\"wall_clock_ms\":null,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"wall_clock_ms\":0}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":6,\"duration_ms\":1e3}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":18446744073709551616,\"duration_ms\":1000}\n"
      "{\"type\":\"segment_closed\",\"seq\":7,\"duration_ms\":1000}\n");
  // Each line fails in one member: negative, fractional or string seq (the string does not fall
  // back to index 4); null wall_clock_ms (no fallback to duration_ms); wall_clock_ms 0 with no
  // frames; an exponent duration; a seq past uint64; no source.
  EXPECT_TRUE(slots("mic").empty());
}

TEST_F(ManifestTest, HugeDurationSaturates) {
  // 18446744073709551615 ms times 24 frames overflows uint64, so the slot is held at the largest
  // value instead of wrapping.
  manifest("{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":18446744073709551615}\n");
  EXPECT_EQ(slots("mic"), (SlotMap{{1, 18446744073709551615ULL}}));
}

TEST_F(ManifestTest, LinesThatAreNotUtf8AreSkippedLikeAnyUnparsableLine) {
  // The middle line holds a stray byte; the last was torn inside a two-byte character.
  manifest(std::string("{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":1000}\n") +
           "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"duration_ms\":1000,\"x\":\"\xFF\"}\n" +
           "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":3,\"duration_ms\":1000}\n" +
           "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":4,\"duration_ms\":1000,\"note\":\"caf\xC3");
  // Seq 4's line also has no final newline; it is skipped for its torn character, like seq 2.
  EXPECT_EQ(slots("mic"), (SlotMap{{1, 24000}, {3, 24000}}));
}

// A line of exactly the limit is read, whether it ends in LF or CRLF: the
// CR is no part of it (as the helper's concat mode reads one).
TEST_F(ManifestTest, OverlongLineIsSkipped) {
  const auto padded = [](int seq, std::size_t size) {
    const std::string head = "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":" + std::to_string(seq) +
                             ",\"duration_ms\":1000,\"pad\":\"";
    // The closing quote and brace are the last two bytes, so the line is exactly `size` bytes
    // long.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // Seq 1 and seq 5 are one byte over the limit and are dropped; seq 3 and seq 4 sit exactly at it
  // and are kept, with LF and CRLF endings respectively.
  manifest(padded(1, kMaxManifestLineBytes + 1) + "\n" + padded(3, kMaxManifestLineBytes) + "\n" +
           padded(4, kMaxManifestLineBytes) + "\r\n" + padded(5, kMaxManifestLineBytes + 1) + "\r\n" +
           "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"duration_ms\":1000}\n");
  EXPECT_EQ(slots("mic"), (SlotMap{{2, 24000}, {3, 24000}, {4, 24000}}));
}

std::string state(bool recording, std::uint64_t elapsed, const char* source = "system") {
  return std::string("{\"type\":\"source_recording_state\",\"source\":\"") + source +
         "\",\"recording\":" + (recording ? "true" : "false") + ",\"elapsed_ms\":" + std::to_string(elapsed) + "}\n";
}

TEST_F(ManifestTest, RecordingIntervalsPairStartsWithStops) {
  // The mic's start at 7000 is ignored because only the system source is paired. The stop at 9000
  // then finds no open interval, and the last line's numeric `recording` is skipped.
  manifest(state(true, 1000) + state(true, 1500) + state(false, 4000) + state(false, 4500) + state(true, 6000) +
           state(false, 6000) + state(true, 7000, "mic") + state(false, 9000) +
           "{\"type\":\"source_recording_state\",\"source\":\"system\",\"recording\":1,\"elapsed_ms\":1}\n");
  const auto r = intervals(100000);
  EXPECT_TRUE(r.seen);
  // A repeated start keeps the first; a stop at the start adds nothing; a stop while closed adds nothing.
  EXPECT_EQ(r.intervals, (std::vector<SourceRecordingInterval>{{1000, 4000}}));
}

TEST_F(ManifestTest, IntervalStillOpenEndsAtTheGivenEnd) {
  manifest(state(false, 500) + state(true, 2000));
  // The stop at 500 comes before any start and adds nothing. The open start at 2000 is closed at
  // the given end, 9000.
  EXPECT_EQ(intervals(9000).intervals, (std::vector<SourceRecordingInterval>{{2000, 9000}}));
  // Closing at 2000 gives a zero-length interval, which is dropped, yet the valid states still
  // mark the source as seen.
  EXPECT_TRUE(intervals(2000).intervals.empty());
  EXPECT_TRUE(intervals(2000).seen);
}

TEST_F(ManifestTest, InvalidRecordingStatesAreNotSeen) {
  manifest(
      "{\"type\":\"source_recording_state\",\"source\":\"system\",\"recording\":\"true\",\"elapsed_ms\":1}\n"
      "{\"type\":\"source_recording_state\",\"source\":\"system\",\"recording\":true,\"elapsed_ms\":-1}\n"
      "{\"type\":\"source_recording_state\",\"source\":\"system\",\"recording\":true}\n" +
      state(true, 5, "mic"));
  // Seen stays false because no line is a valid system-source state: `recording` as a string, a
  // negative or missing elapsed_ms, and a mic state all fail.
  EXPECT_FALSE(intervals(100).seen);
}

TEST_F(ManifestTest, RouteRecoveryStages) {
  // `recoverable` counts only as a JSON boolean true. Among route_trace stages, only the recovery
  // and coordinator-failure stages listed here count.
  const std::vector<std::pair<std::string, bool>> cases{
      {"{\"type\":\"source_recovered\",\"source\":\"mic\"}", true},
      {"{\"type\":\"source_failed\",\"recoverable\":true}", true},
      {"{\"type\":\"source_failed\",\"recoverable\":false}", false},
      {"{\"type\":\"source_failed\",\"recoverable\":\"true\"}", false},
      {"{\"type\":\"route_trace\",\"stage\":\"source_recovery_failed\"}", true},
      {"{\"type\":\"route_trace\",\"stage\":\"source_recovery_timeout\"}", true},
      {"{\"type\":\"route_trace\",\"stage\":\"source_recovery_retrying\"}", true},
      {"{\"type\":\"route_trace\",\"stage\":\"route_coordinator_source_failed\"}", true},
      {"{\"type\":\"route_trace\",\"stage\":\"route_coordinator_settled\"}", false},
      {"{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":1}", false},
  };
  for (const auto& [line, expected] : cases) {
    // A bare route_trace line with no stage comes first in every case and must not set the stage
    // by itself, so each expectation rests on the case line alone.
    manifest("{\"type\":\"route_trace\"}\n" + line + "\n");
    EXPECT_EQ(stage(), expected) << line;
  }
}

}  // namespace
}  // namespace recorder::exporter
