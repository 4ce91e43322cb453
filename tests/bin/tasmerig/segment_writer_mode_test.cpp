/*
 * Runs the helper binary in its segment-writer test mode as a child process and checks what it
 * leaves behind: its stderr JSON events and the per-source numbered segment files with their
 * `.checkpoint` sidecars. The cases cover a default run, a run long enough to rotate into a second
 * segment, and a per-source channel count. They also check that a rerun into the same directory
 * continues the numbering without touching earlier files, and that bad arguments or an unusable
 * output path end with a `fatal_error` event. `typesOf`, `expectSidecarMatches` and `bytesAt` turn
 * events and files into plain values to compare, and `expectFatalLast` checks the exit code and
 * final event of a failed run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/bin/tasmerig/tasmerig_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tasmerigtest::runTasmerig;
using testsupport::eventsOfType;

// Builds the sequence of event types, in order, with every "level" event dropped, so the expected
// lists below hold whatever level events the helper interleaves.
std::vector<std::string> typesOf(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e["type"] != "level") out.push_back(e["type"]);
  }
  return out;
}

// The segment's sidecar describes exactly the file beside it.
void expectSidecarMatches(const fs::path& segment, int64_t index) {
  // `replace_extension` changes the path it is called on, so it works on a copy; the sidecar is
  // the segment's name with `.checkpoint` in place of `.caf`.
  const auto side = nlohmann::json::parse(testsupport::readFile(fs::path(segment).replace_extension(".checkpoint")));
  EXPECT_EQ(side["segment_index"], index);
  EXPECT_EQ(side["byte_offset"].get<uint64_t>(), fs::file_size(segment)) << segment;
  // Each mono 16-bit frame takes 2 bytes after a 68-byte header, e.g. 480068 bytes gives (480068 -
  // 68) / 2 = 240000 frames.
  EXPECT_EQ(side["frames_written"].get<uint64_t>(), (fs::file_size(segment) - 68) / 2) << segment;
  // A leftover `.checkpoint.tmp` would mean the sidecar was not fully replaced, so the check is
  // that it is gone.
  EXPECT_FALSE(fs::exists(fs::path(segment).replace_extension(".checkpoint.tmp")));
}

std::string bytesAt(const fs::path& file, size_t offset, size_t n) {
  // Reads the whole file on every call; `substr` throws `std::out_of_range` when `offset` is past
  // the end.
  return testsupport::readFile(file).substr(offset, n);
}

TEST(SegmentWriterMode, DefaultRunWritesTenSecondsOfSilenceIntoOneSegment) {
  testsupport::TempDir dir;
  // With no `--duration-sec` the run is 10 seconds: 10 × 24000 Hz mono = 240000 frames.
  const auto r = runTasmerig({"--mode", "test-segment-writer", "--out", dir.path().string(), "--source", "mic"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const auto events = r.errEvents();
  EXPECT_EQ(typesOf(events), (std::vector<std::string>{"segment_opened", "capture_started", "test_segment_written"}));
  // The reported path is compared against the resolved form of the temp directory, which may
  // differ from `dir.path()` when it runs through a link.
  const fs::path segment = fs::canonical(dir.path()) / "mic" / "000001.caf";
  const auto report = eventsOfType(events, "test_segment_written").at(0);
  // 480068 bytes = 68 header bytes + 2 × 240000 frames.
  EXPECT_EQ(report, (nlohmann::json{{"type", "test_segment_written"},
                                    {"path", segment.string()},
                                    {"bytes", 480068},
                                    {"frames", 240000},
                                    {"canonical_rate", 24000.0},
                                    {"canonical_channels", 1},
                                    {"format", "caf_pcm_s16le"}}));
  // JSON equality treats 24000 and 24000.0 as equal, so the float type of the rate is asserted on
  // its own.
  EXPECT_TRUE(report["canonical_rate"].is_number_float());
  EXPECT_EQ(fs::file_size(segment), 480068u);
  EXPECT_EQ(bytesAt(segment, 20, 8), std::string("\x40\xD7\x70\0\0\0\0\0", 8));
  // Every byte after the header is zero: the run writes silence.
  EXPECT_EQ(testsupport::readFile(segment).substr(68), std::string(480000, '\0'));
  expectSidecarMatches(segment, 1);
}

TEST(SegmentWriterMode, FortySecondsRotateOnceAndReportTheSecondSegment) {
  testsupport::TempDir dir;
  const auto r = runTasmerig(
      {"--mode", "test-segment-writer", "--out", dir.path().string(), "--source", "mic", "--duration-sec", "40"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto events = r.errEvents();
  const auto closed = eventsOfType(events, "segment_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]["index"], 1);
  // Only whole 1024-frame writes go in: 703 × 1024 = 719872 is still short of the threshold, so
  // the 704th write ends the first segment at 720896.
  EXPECT_EQ(closed[0]["frames"], 720896);  // the 1024-frame write that passed 719999
  EXPECT_EQ(closed[0]["bytes"], 68 + 2 * 720896);
  EXPECT_EQ(closed[0]["path"], "mic/000001.caf");
  const auto types = typesOf(events);
  const auto closedAt = std::find(types.begin(), types.end(), "segment_closed");
  // The search starts at the close, so this only passes if the second segment is opened after the
  // first one is closed.
  const auto secondOpen = std::find(closedAt, types.end(), "segment_opened");
  EXPECT_NE(secondOpen, types.end());
  EXPECT_EQ(eventsOfType(events, "segment_opened").back()["index"], 2);

  const auto report = eventsOfType(events, "test_segment_written").at(0);
  EXPECT_EQ(report["path"], (fs::canonical(dir.path()) / "mic" / "000002.caf").string());
  // The report's frames are the whole run (40 s × 24000 = 960000), but its bytes are the second
  // file only: 960000 - 720896 = 239104 frames, 68 + 2 × 239104 = 478276.
  EXPECT_EQ(report["bytes"], 478276);
  EXPECT_EQ(report["frames"], 960000);
  expectSidecarMatches(dir / "mic" / "000001.caf", 1);
  expectSidecarMatches(dir / "mic" / "000002.caf", 2);
  EXPECT_EQ(fs::file_size(dir / "mic" / "000001.caf"), 68u + 2 * 720896);
}

TEST(SegmentWriterMode, SystemSourceAt48kHzUsesTheSystemChannelCount) {
  testsupport::TempDir dir;
  const auto r = runTasmerig({"--mode", "test-segment-writer", "--out", dir.path().string(), "--source", "system",
                              "--canonical-rate", "48000", "--duration-sec", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto report = eventsOfType(r.errEvents(), "test_segment_written").at(0);
  EXPECT_EQ(report["canonical_channels"], 2);
  EXPECT_EQ(report["canonical_rate"], 48000.0);
  // One second at 48000 Hz is 48000 frames; with 2 channels of 2 bytes that is 96000 sample bytes.
  EXPECT_EQ(report["frames"], 48000);
  const fs::path segment = dir / "system" / "000001.caf";
  EXPECT_EQ(report["bytes"], 68 + 96000);
  EXPECT_EQ(bytesAt(segment, 20, 8), std::string("\x40\xE7\x70\0\0\0\0\0", 8));
  EXPECT_EQ(bytesAt(segment, 56, 8), std::string(8, '\xFF'));
  expectSidecarMatches(segment, 1);
}

TEST(SegmentWriterMode, ASecondRunInTheSameDirectoryKeepsTheFirstRunsSegment) {
  testsupport::TempDir dir;
  const std::vector<std::string> args = {"--mode", "test-segment-writer", "--out", dir.path().string(), "--source",
                                         "mic",    "--duration-sec",      "1"};
  ASSERT_EQ(runTasmerig(args).exitCode, 0);
  const std::string first = testsupport::readFile(dir / "mic" / "000001.caf");
  const auto again = runTasmerig(args);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // The first run left `000001.caf`, so the second run opens index 2 instead of overwriting it.
  EXPECT_EQ(eventsOfType(again.errEvents(), "segment_opened").at(0)["index"], 2);
  EXPECT_EQ(eventsOfType(again.errEvents(), "test_segment_written").at(0)["path"],
            (fs::canonical(dir.path()) / "mic" / "000002.caf").string());
  EXPECT_EQ(testsupport::readFile(dir / "mic" / "000001.caf"), first);
  expectSidecarMatches(dir / "mic" / "000001.caf", 1);
}

// Checks exit code 1 and that the final event is exactly this `fatal_error`; the `ASSERT_FALSE`
// returns from this helper only, not from the calling test.
void expectFatalLast(const testsupport::RunResult& r, const std::string& reason, const std::string& ctx) {
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto events = r.errEvents();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (nlohmann::json{{"type", "fatal_error"}, {"reason", reason}, {"ctx", ctx}}));
}

TEST(SegmentWriterMode, FailuresEndTheRunWithAFatalError) {
  testsupport::TempDir dir;
  // Nothing written: nothing to seal.
  auto zero = runTasmerig(
      {"--mode", "test-segment-writer", "--out", dir.path().string(), "--source", "mic", "--duration-sec", "0"});
  // Even with nothing written, the segment is opened first, and the run still ends in a fatal
  // error.
  expectFatalLast(zero, "writer_failed", "sealFinal produced no segment");
  EXPECT_EQ(typesOf(zero.errEvents()).front(), "segment_opened");

  // No channels make no format: refused before the output directory is made.
  auto noChannels = runTasmerig({"--mode", "test-segment-writer", "--out", (dir / "b").string(), "--source", "system",
                                 "--canonical-system-channels", "0"});
  // An argument refusal exits 2, unlike the runtime failures here, which exit 1, and it emits
  // exactly one event.
  EXPECT_EQ(noChannels.exitCode, 2) << noChannels.err;
  const nlohmann::json refusal = {
      {"type", "fatal_error"}, {"reason", "bad_args"}, {"ctx", "--canonical-system-channels must be between 1 and 64"}};
  EXPECT_EQ(noChannels.errEvents(), std::vector<nlohmann::json>{refusal});
  EXPECT_FALSE(fs::exists(dir / "b"));

  // An output "directory" that is a file: the writer cannot open its segment.
  testsupport::writeFile(dir / "plain", "x");
  auto blocked = runTasmerig({"--mode", "test-segment-writer", "--out", (dir / "plain").string(), "--source", "mic"});
  expectFatalLast(blocked, "writer_failed", "sealFinal produced no segment");
  const auto warnings = eventsOfType(blocked.errEvents(), "warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["code"], "writer_open_failed");
}

}  // namespace
