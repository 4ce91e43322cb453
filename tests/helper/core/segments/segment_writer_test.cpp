/*
 * Exercises SegmentWriter, which turns float PCM buffers into numbered CAF segment files under the
 * session's mic or system directory, each with a 68-byte header and 2 bytes per written frame,
 * plus a JSON checkpoint sidecar. Tests drive it either through SegmentWriterTestAccess::open and
 * write, which return the events emitted, or through the public open, write, beginRun, endRun and
 * sealFinal calls that place audio on a host-time clock. A FakeClock supplies wall time so that
 * rotation, level spacing and checkpoint times are deterministic, and FileSizeLimit forces short
 * and failed writes. Expected sizes assume 24000 Hz mono, that is 24 frames per millisecond.
 */
#include "helper/core/segments/segment_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "helper/core/segments/caf_segment.h"
#include "helper/selftest/segment_writer_test_access.h"
#include "tests/support/temp_dir.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::PCMBuffer;

// Nanoseconds per millisecond; kStartNs puts the clock 5 s in, so timestamps are nonzero.
constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kStartNs = 5'000 * kMs;
// Signed copies of the segment limits for comparison with JSON integers; the checks below imply a
// full segment of 720000 frames (30 s at 24000 Hz) and a checkpoint every 120000 frames (5 s).
constexpr auto kFullSegment = static_cast<int64_t>(segment_format::kFramesPerSegment);
constexpr auto kCheckpointInterval = static_cast<int64_t>(segment_format::kCheckpointIntervalFrames);

// Wall clock handed to the writer. It is atomic so it can be read from any thread, and it must
// outlive every writer built with fn(), whose lambda holds this.
struct FakeClock {
  std::atomic<uint64_t> now{kStartNs};
  SegmentWriter::Clock fn() {
    return [this] { return now.load(); };
  }
  void advanceMs(uint64_t ms) { now += ms * kMs; }
};

// Builds a 24000 Hz mono float32 buffer of frames samples, all equal to value, with the frame
// length already set so the writer sees every sample.
std::unique_ptr<PCMBuffer> monoBuffer(uint32_t frames, float value = 0.25f) {
  auto b = PCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFloat32, 24000, 1, true), frames);
  b->setFrameLength(frames);
  for (uint32_t i = 0; i < frames; ++i) static_cast<float*>(b->block(0).data)[i] = value;
  return b;
}

// Copies the given samples, 4 bytes each, over a mono buffer of the same length.
std::unique_ptr<PCMBuffer> samplesBuffer(const std::vector<float>& samples) {
  auto b = monoBuffer(static_cast<uint32_t>(samples.size()));
  std::memcpy(b->block(0).data, samples.data(), samples.size() * 4);
  return b;
}

// Reduces events to their types, spelling warnings as warning:<code> so tests can tell them apart;
// withLevels false drops level events, whose timing depends on the clock.
std::vector<std::string> typesOf(const std::vector<Event>& events, bool withLevels = true) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string t =
        e["type"] == "warning" ? "warning:" + e["code"].get<std::string>() : e["type"].get<std::string>();
    if (withLevels || t != "level") out.push_back(t);
  }
  return out;
}

nlohmann::json sidecar(const fs::path& p) { return nlohmann::json::parse(testsupport::readFile(p)); }

// Expected segment bytes: each sample is clipped by saturateToInt16 and stored as little-endian
// int16, 2 bytes per frame.
std::string encoded(const std::vector<float>& samples) {
  std::string out;
  for (float x : samples) {
    const auto v = static_cast<uint16_t>(saturateToInt16(x));
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out;
}

class SegmentWriterTest : public ::testing::Test {
 protected:
  // Every writer built here records 24000 Hz mono into the fixture directory, starting at kStartNs
  // on the fake clock.
  std::unique_ptr<SegmentWriter> make(const std::string& source = "mic", int64_t segmentSeconds = 30) {
    return std::make_unique<SegmentWriter>(source, dir.path().string(), 24000.0, 1, segmentSeconds, kStartNs,
                                           clock.fn());
  }
  fs::path mic(const std::string& name) const { return dir / "mic" / name; }

  testsupport::TempDir dir;
  FakeClock clock;
};

// seq() is 0 until the first open, which creates 000001.caf holding only the header and reports
// its canonical path; no sidecar exists before a checkpoint or seal.
TEST_F(SegmentWriterTest, FirstOpenEmitsSegmentOpenedForAFreshHeaderOnlyFile) {
  auto w = make();
  EXPECT_EQ(w->seq(), 0);
  const auto events = SegmentWriterTestAccess::open(*w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Event{{"type", "segment_opened"},
                              {"source", "mic"},
                              {"index", 1},
                              {"path", fs::canonical(dir.path()).string() + "/mic/000001.caf"},
                              {"sample_rate", 24000},
                              {"channels", 1}}));
  const auto header = buildCafHeader(24000.0);
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")), std::string(header.begin(), header.end()));
  EXPECT_FALSE(fs::exists(mic("000001.checkpoint")));
}

TEST_F(SegmentWriterTest, ASourceOtherThanExactlyMicWritesIntoSystem) {
  // "Mic" differs in case from "mic", so the segment goes to system.
  auto w = make("Mic");
  SegmentWriterTestAccess::open(*w);
  EXPECT_TRUE(fs::exists(dir / "system" / "000001.caf"));
}

TEST_F(SegmentWriterTest, RotatesAtAFullSegmentClosingBeforeOpening) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  auto b = monoBuffer(2400);
  // 299 buffers of 2400 frames, 100 ms apart, keep pace with real time and bring the segment to
  // 717600 frames; apart from levels, only the first write emits anything.
  for (int i = 1; i < 300; ++i) {
    clock.advanceMs(100);
    const auto events = SegmentWriterTestAccess::write(*w, *b);
    for (const auto& t : typesOf(events, false)) ASSERT_EQ(t, i == 1 ? "capture_started" : "") << "buffer " << i;
  }
  EXPECT_EQ(w->checkpointsWritten(), 5);  // every checkpoint interval, silently
  // The 300th buffer brings exactly 720000 frames, so this write closes segment 1 and opens
  // segment 2; the checkpoint count restarts at zero for the new segment.
  clock.advanceMs(100);
  const auto events = SegmentWriterTestAccess::write(*w, *b);
  EXPECT_EQ(typesOf(events, false), (std::vector<std::string>{"segment_closed", "segment_opened"}));
  const auto closed = std::find_if(events.begin(), events.end(), [](auto& e) { return e["type"] == "segment_closed"; });
  EXPECT_EQ((*closed)["index"], 1);
  EXPECT_EQ((*closed)["frames"], kFullSegment);
  EXPECT_EQ((*closed)["duration_ms"], 30000);
  EXPECT_EQ(events.back()["index"], 2);
  EXPECT_EQ(w->seq(), 2);
  EXPECT_EQ(w->checkpointsWritten(), 0);

  // 720000 frames at 2 bytes each plus the 68-byte header, and the sealed sidecar's byte_offset
  // matches that size.
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 2 * kFullSegment);
  const auto s = sidecar(mic("000001.checkpoint"));
  EXPECT_EQ(s["frames_written"], kFullSegment);
  EXPECT_EQ(s["byte_offset"], 1440068);
  EXPECT_EQ(fs::file_size(mic("000002.caf")), 68u);
}

TEST_F(SegmentWriterTest, NineteenNinetyNineFramesShortOfTheLimitDoNotRotate) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  clock.advanceMs(30000);  // real time, so no duration warning
  auto big = monoBuffer(239999);
  for (int i = 0; i < 3; ++i) SegmentWriterTestAccess::write(*w, *big);  // 719997 frames
  // Two more frames make 719999, still below the limit; the next two are kept whole in segment 1,
  // making 720001 frames, before it rotates.
  auto two = monoBuffer(2);
  EXPECT_EQ(typesOf(SegmentWriterTestAccess::write(*w, *two), false), std::vector<std::string>{});  // 719999
  EXPECT_EQ(w->seq(), 1);
  EXPECT_EQ(typesOf(SegmentWriterTestAccess::write(*w, *two), false),
            (std::vector<std::string>{"segment_closed", "segment_opened"}));
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 2 * 720001);
}

// Readers hold a segment to what one write can add past a full segment.
TEST_F(SegmentWriterTest, ABufferLongerThanOneWriteIsCutWhereTheSegmentFills) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  clock.advanceMs(31900);  // real time for what the first segment will hold
  auto most = monoBuffer(700000);
  SegmentWriterTestAccess::write(*w, *most);
  ASSERT_EQ(w->seq(), 1);
  auto big = monoBuffer(200000);
  // The 700000 frames already written plus these 200000 go well past a full segment, so the buffer
  // is cut: segment 1 ends with between kFramesPerSegment and kMaxSegmentFrames frames, segment 2
  // takes the rest, 900000 in all, and segment 1's sidecar records exactly its share.
  const auto types = typesOf(SegmentWriterTestAccess::write(*w, *big), false);
  EXPECT_EQ(types, (std::vector<std::string>{"segment_closed", "segment_opened"}));
  const auto first = (fs::file_size(mic("000001.caf")) - 68) / 2;
  EXPECT_GE(first, segment_format::kFramesPerSegment);
  EXPECT_LE(first, segment_format::kMaxSegmentFrames);
  EXPECT_EQ(first + (fs::file_size(mic("000002.caf")) - 68) / 2, 900000u);
  EXPECT_EQ(sidecar(mic("000001.checkpoint"))["frames_written"], first);
}

TEST_F(SegmentWriterTest, TimeBackstopRotatesASlowSourceAfterSegmentSecondsPlus30) {
  auto w = make("mic", 30);
  SegmentWriterTestAccess::open(*w);
  auto b = monoBuffer(1000);  // 1000 frames every 100 ms: well below real time
  // 599 buffers reach 59.9 s of wall time with only 599000 frames, short of a full segment, so
  // size never triggers rotation here.
  for (int i = 1; i < 600; ++i) {
    clock.advanceMs(100);
    ASSERT_EQ(w->seq(), 1);
    SegmentWriterTestAccess::write(*w, *b);
  }
  EXPECT_FALSE(w->shouldRotate());
  clock.advanceMs(100);  // 60.0 s after the open
  // At segmentSeconds plus 30, that is 60 s, the time backstop closes the segment with 600000
  // frames and warns that its audio length does not match its wall-clock length.
  const auto events = SegmentWriterTestAccess::write(*w, *b);
  EXPECT_EQ(typesOf(events, false),
            (std::vector<std::string>{"segment_closed", "warning:seg_duration_mismatch", "segment_opened"}));
  const auto& closed =
      *std::find_if(events.begin(), events.end(), [](auto& e) { return e["type"] == "segment_closed"; });
  EXPECT_EQ(closed["frames"], 600000);
  EXPECT_EQ(closed["wall_clock_ms"], 60000);
}

TEST_F(SegmentWriterTest, CaptureStartedOnceAndLevelsAtMostEvery125Ms) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // The first write after open emits capture_started once, then a level carrying this buffer's
  // peak and RMS, both 0.5 for samples of ±0.5, stamped with the clock time.
  auto first = SegmentWriterTestAccess::write(*w, *samplesBuffer({0.5f, -0.5f}));
  ASSERT_EQ(typesOf(first), (std::vector<std::string>{"capture_started", "level"}));
  EXPECT_EQ(first[0], (Event{{"type", "capture_started"}, {"source", "mic"}, {"sample_rate", 24000}, {"channels", 1}}));
  EXPECT_EQ(
      first[1],
      (Event{
          {"type", "level"}, {"source", "mic"}, {"peak", 0.5}, {"rms", 0.5}, {"ts", static_cast<int64_t>(kStartNs)}}));
  // Levels are spaced by at least 125 ms of clock: at 10 ms and at 124 ms after the last level
  // nothing is emitted; at 125 ms a level appears.
  clock.advanceMs(10);
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(10)).empty());
  clock.advanceMs(114);
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(10)).empty());
  clock.advanceMs(1);
  const auto later = SegmentWriterTestAccess::write(*w, *samplesBuffer({0.1f, 0.1f}));
  ASSERT_EQ(typesOf(later), std::vector<std::string>{"level"});
  EXPECT_EQ(later[0]["peak"], 0.1);  // this buffer's figures, not the interval's
  // The spacing survives a new segment; capture_started is not repeated.
  SegmentWriterTestAccess::open(*w);
  clock.advanceMs(125);
  EXPECT_EQ(typesOf(SegmentWriterTestAccess::write(*w, *monoBuffer(1))), std::vector<std::string>{"level"});
}

TEST_F(SegmentWriterTest, EmptyBuffersAndPausedWritesChangeNothing) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // A buffer with frame length zero writes nothing and emits nothing.
  auto empty = monoBuffer(4);
  empty->setFrameLength(0);
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *empty).empty());
  // While paused, writes are dropped without events and do not count toward rotation, so the file
  // stays header-only.
  w->setPaused(true);
  EXPECT_TRUE(w->paused());
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(500)).empty());
  EXPECT_FALSE(w->shouldRotate());
  w->setPaused(false);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u);
  EXPECT_EQ(w->sealFinal(), std::nullopt);  // no frames arrived
}

TEST_F(SegmentWriterTest, ReopeningAnEmptySegmentRemovesIt) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // A second open with no frames written deletes 000001.caf, warns, and opens index 2, so the
  // empty file does not remain.
  const auto events = SegmentWriterTestAccess::open(*w);
  EXPECT_EQ(typesOf(events), (std::vector<std::string>{"warning:writer_reopened_empty_segment", "segment_opened"}));
  EXPECT_EQ(events[0]["ctx"], "mic seg 1: open called before frames arrived; removed empty segment before reopening");
  EXPECT_EQ(events[1]["index"], 2);
  EXPECT_FALSE(fs::exists(mic("000001.caf")));
  EXPECT_TRUE(fs::exists(mic("000002.caf")));
}

TEST_F(SegmentWriterTest, ReopeningAnActiveSegmentSealsAndReportsIt) {
  auto w = make();
  // Native rate and channels set before open become the segment's start values; a rate changed
  // after open becomes its end value.
  w->setNativeRateNow(48000);
  w->setNativeChannelsNow(2);
  SegmentWriterTestAccess::open(*w);
  w->setNativeRateNow(44100);
  SegmentWriterTestAccess::write(*w, *monoBuffer(240, 0.5f));
  clock.advanceMs(10);
  // Opening over a segment that holds frames warns, then seals it with a segment_closed event and
  // a sidecar of 240 frames (68 + 480 bytes) before opening index 2.
  const auto events = SegmentWriterTestAccess::open(*w);
  EXPECT_EQ(typesOf(events),
            (std::vector<std::string>{"warning:writer_reopened_active_segment", "segment_closed", "segment_opened"}));
  EXPECT_EQ(events[0]["ctx"], "mic seg 1: open called while segment had 240 frames; sealed before reopening");
  EXPECT_EQ(events[1]["frames"], 240);
  EXPECT_EQ(events[1]["native_rate_start"], 48000);
  EXPECT_EQ(events[1]["native_rate_end"], 44100);
  EXPECT_EQ(events[1]["native_channels_start"], 2);
  EXPECT_EQ(events[2]["index"], 2);
  EXPECT_EQ(sidecar(mic("000001.checkpoint"))["frames_written"], 240);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 480);
  // Sealing folds the segment into the writer's health, so the snapshot shows its peak and no
  // silence.
  const auto health = w->snapshotHealth(false);
  EXPECT_EQ(health.peak, 0.5f);
  EXPECT_EQ(health.silenceRatio, 0.0);
  // nativeRateAtOpen now reports the rate that was current at the reopen, 44100.
  EXPECT_EQ(w->nativeRateAtOpen(), 44100);
}

TEST_F(SegmentWriterTest, SealFinalWithoutFramesKeepsTheHeaderAndAZeroSidecar) {
  // sealFinal on a writer that was never opened returns nullopt and creates no file.
  auto never = make();
  EXPECT_EQ(never->sealFinal(), std::nullopt);
  EXPECT_FALSE(fs::exists(mic("000001.caf")));

  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // An opened but empty segment is not reported as sealed, yet its header stays and a sidecar
  // records zero frames at byte offset 68; sealing a second time also gives nullopt.
  EXPECT_EQ(w->sealFinal(), std::nullopt);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u);
  const auto s = sidecar(mic("000001.checkpoint"));
  EXPECT_EQ(s["frames_written"], 0);
  EXPECT_EQ(s["byte_offset"], 68);
  EXPECT_EQ(w->sealFinal(), std::nullopt);
  EXPECT_EQ(w->snapshotHealth(false).silenceRatio, 1.0);  // nothing folded
}

TEST_F(SegmentWriterTest, SealFinalDescribesTheSegmentAndFoldsItsHealth) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  SegmentWriterTestAccess::write(*w, *samplesBuffer({0.5f, -0.5f, 0.5f, -0.5f}));
  clock.advanceMs(1000);
  // The sealed description carries the canonical path, the segment's sequence number, frame count,
  // peak, RMS, start time and rate; seq() stays 1 because no new segment is opened.
  const auto sealed = w->sealFinal();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->segmentPath, fs::canonical(mic("000001.caf")).string());
  EXPECT_EQ(sealed->source, "mic");
  EXPECT_EQ(sealed->seq, 1);
  EXPECT_EQ(sealed->frames, 4);
  EXPECT_EQ(sealed->peak, 0.5f);
  EXPECT_EQ(sealed->rms, 0.5f);
  EXPECT_EQ(sealed->startNs, kStartNs);
  EXPECT_EQ(sealed->rate, 24000);
  EXPECT_EQ(w->seq(), 1);
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(4)).empty());  // idle after the seal
  // The four samples follow the header as int16.
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")).substr(68), encoded({0.5f, -0.5f, 0.5f, -0.5f}));
  const auto h = w->snapshotHealth(false);
  EXPECT_EQ(h.peak, 0.5f);
  EXPECT_FLOAT_EQ(h.rms, 0.5f);
}

TEST_F(SegmentWriterTest, CheckpointAfterAnIntervalOfFramesMatchesTheFile) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // A ramp of exactly one checkpoint interval, 120000 frames, rising from -0.5 and repeating every
  // 2000 samples, lets the check compare the file byte for byte.
  std::vector<float> ramp(kCheckpointInterval);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 2000) / 2000.0f - 0.5f;
  clock.advanceMs(7000);
  // Reaching the interval writes the sidecar without emitting any event other than capture_started
  // and levels.
  EXPECT_TRUE(typesOf(SegmentWriterTestAccess::write(*w, *samplesBuffer(ramp)), false) ==
              std::vector<std::string>{"capture_started"});
  const auto s = sidecar(mic("000001.checkpoint"));
  EXPECT_EQ(s["schema_version"], 1);
  EXPECT_EQ(s["segment_index"], 1);
  EXPECT_EQ(s["frames_written"], kCheckpointInterval);
  EXPECT_EQ(s["byte_offset"], 240068);
  // Audio time is 120000 frames / 24 = 5000 ms; wall time is the 7000 ms the fake clock advanced
  // since the open.
  EXPECT_EQ(s["audio_time_ms_at_checkpoint"], 5000);
  EXPECT_EQ(s["wall_time_ms_at_checkpoint"], 7000);
  // The UTC stamp is 24 characters long, with T at index 10 and a trailing Z, and the sidecar has
  // exactly seven keys.
  EXPECT_TRUE(s["checkpoint_at_utc"].get<std::string>().size() == 24 &&
              s["checkpoint_at_utc"].get<std::string>()[10] == 'T' &&
              s["checkpoint_at_utc"].get<std::string>().back() == 'Z');
  EXPECT_EQ(s.size(), 7u);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 240068u);
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")).substr(68), encoded(ramp));
  // The sidecar goes through a .tmp file, which is gone afterwards.
  EXPECT_FALSE(fs::exists(mic("000001.checkpoint.tmp")));
  EXPECT_EQ(w->checkpointsWritten(), 1);
}

TEST_F(SegmentWriterTest, AFailedCheckpointWarnsAndWritingGoesOn) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  fs::create_directories(mic("000001.checkpoint") / "blocker");  // the rename cannot replace a directory
  // 120000 frames reach the checkpoint interval, so a sidecar write is attempted and fails; the
  // warning's context begins with the source and segment.
  const auto events = SegmentWriterTestAccess::write(*w, *monoBuffer(120000));
  ASSERT_EQ(typesOf(events, false), (std::vector<std::string>{"capture_started", "warning:checkpoint_write_failed"}));
  EXPECT_EQ(events.back()["ctx"].get<std::string>().rfind("mic seg 1: ", 0), 0u);
  EXPECT_EQ(w->checkpointsWritten(), 0);
  // The failed checkpoint is not counted, and later writes still append: 120010 frames are on
  // disk.
  SegmentWriterTestAccess::write(*w, *monoBuffer(10));
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 2 * 120010);
}

TEST_F(SegmentWriterTest, StereoWritesTheLeftChannelButMeasuresBoth) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  // Frames are read as interleaved pairs, so the left channel is 0.5, 0.25 and the right -1.0,
  // 0.0; only the left is stored, but the level peak of 1.0 comes from the right.
  auto b = PCMBuffer::make(*AudioFormat::make(CommonFormat::pcmFloat32, 24000, 2, true), 2);
  b->setFrameLength(2);
  const float in[] = {0.5f, -1.0f, 0.25f, 0.0f};
  std::memcpy(b->block(0).data, in, sizeof in);
  const auto events = SegmentWriterTestAccess::write(*w, *b);
  EXPECT_EQ(events.back()["peak"], 1.0);
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")).substr(68), encoded({0.5f, 0.25f}));
}

// Samples that are not finite numbers: the file stores them by the
// clipping rules, and every figure the writer reports stays a JSON number.
TEST_F(SegmentWriterTest, NonFiniteSamplesKeepEveryFigureFinite) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  const float inf = std::numeric_limits<float>::infinity();
  // NaN, both infinities and a huge value go through saturateToInt16 into the file, while peak and
  // RMS must stay finite floats, because a non-finite double would serialize as null.
  const std::vector<float> in = {std::numeric_limits<float>::quiet_NaN(), inf, -inf, 1e30f, 0.5f};
  const auto events = SegmentWriterTestAccess::write(*w, *samplesBuffer(in));
  const auto& level = events.back();
  ASSERT_EQ(level["type"], "level");
  EXPECT_TRUE(level["peak"].is_number_float() && std::isfinite(level["peak"].get<double>()));
  EXPECT_TRUE(level["rms"].is_number_float() && std::isfinite(level["rms"].get<double>()));
  EXPECT_EQ(EventBus::serializeLine(level).find("null"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")).substr(68), encoded(in));

  const auto sealed = w->sealFinal();
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(std::isfinite(sealed->peak) && std::isfinite(sealed->rms));
  // The closed-segment events built from the seal must also serialize without null.
  for (const auto& e : buildSegClosedEventsAt(*sealed, kStartNs)) {
    EXPECT_EQ(EventBus::serializeLine(e).find("null"), std::string::npos) << e.dump();
  }
  const auto h = w->snapshotHealth(false);
  EXPECT_TRUE(std::isfinite(h.peak) && std::isfinite(h.rms));
}

// A helper started again in a session directory must not truncate what an
// earlier run recorded there.
TEST_F(SegmentWriterTest, ARestartedWriterNumbersOnAndNeverReplacesASegment) {
  {
    // The first run writes 100 frames into segment 1, reopens, and seals segment 2 with 50.
    auto first = make();
    SegmentWriterTestAccess::open(*first);
    SegmentWriterTestAccess::write(*first, *monoBuffer(100, 0.5f));
    SegmentWriterTestAccess::open(*first);
    SegmentWriterTestAccess::write(*first, *monoBuffer(50, 0.5f));
    ASSERT_TRUE(first->sealFinal());
  }
  const std::string before = testsupport::readFile(mic("000001.caf"));
  ASSERT_EQ(before.size(), 68u + 200);

  // A new writer in the same directory starts seq() at the highest existing segment, 2, and its
  // first open creates 3, leaving 000001.caf byte for byte as it was.
  auto again = make();
  EXPECT_EQ(again->seq(), 2);
  const auto events = SegmentWriterTestAccess::open(*again);
  ASSERT_EQ(typesOf(events), std::vector<std::string>{"segment_opened"});
  EXPECT_EQ(events[0]["index"], 3);
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")), before);
  EXPECT_EQ(fs::file_size(mic("000002.caf")), 68u + 100);

  // A segment that appears after the directory was read is skipped too.
  testsupport::writeFile(mic("000004.caf"), "not ours");
  SegmentWriterTestAccess::write(*again, *monoBuffer(10));
  // The open after segment 3 finds 000004.caf already present, skips it without touching its
  // content, and creates 5.
  const auto next = SegmentWriterTestAccess::open(*again);
  EXPECT_EQ(next.back()["index"], 5);
  EXPECT_EQ(testsupport::readFile(mic("000004.caf")), "not ours");

  // A fresh directory still starts at 1.
  testsupport::TempDir other;
  // A writer in an empty directory, here with source system and two channels, starts at index 1.
  SegmentWriter fresh("system", other.path().string(), 24000.0, 2, 30, kStartNs, clock.fn());
  EXPECT_EQ(SegmentWriterTestAccess::open(fresh).back()["index"], 1);
}

// Only a regular "<digits>.caf" file is a segment to number on from.
TEST_F(SegmentWriterTest, AFreshSessionStartsAtOneWhateverElseTheDirectoryHolds) {
  // A directory named like a segment, a leftover .tmp directory and a stray sidecar do not count,
  // so numbering starts at 1.
  fs::create_directories(mic("000001.checkpoint.tmp"));
  fs::create_directories(mic("000007.caf"));
  testsupport::writeFile(mic("000009.checkpoint"), "{}");
  auto w = make();
  EXPECT_EQ(w->seq(), 0);
  const auto events = SegmentWriterTestAccess::open(*w);
  ASSERT_EQ(typesOf(events), std::vector<std::string>{"segment_opened"});
  EXPECT_EQ(events[0]["index"], 1);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u);
}

TEST_F(SegmentWriterTest, AnUncreatableSegmentLeavesTheWriterWithoutAFile) {
  // A file occupies the path where the mic directory would be created, so creating the segment
  // fails.
  testsupport::writeFile(dir / "mic", "a file where the directory should be");
  auto w = make();
  const auto events = SegmentWriterTestAccess::open(*w);
  ASSERT_EQ(typesOf(events), std::vector<std::string>{"warning:writer_open_failed"});
  EXPECT_EQ(events[0]["ctx"],
            "mic seg 1: cannot create file at " + fs::canonical(dir.path()).string() + "/mic/000001.caf");
  // With no file open, writes are ignored and sealFinal has nothing to report; the blocking file
  // is left untouched.
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(10)).empty());
  EXPECT_EQ(w->sealFinal(), std::nullopt);
  EXPECT_EQ(testsupport::readFile(dir / "mic"), "a file where the directory should be");
  // Opened again, the same index is tried: no hole, no word of an empty
  // segment that never existed, and a failure already reported stays quiet.
  EXPECT_TRUE(SegmentWriterTestAccess::open(*w).empty());
  EXPECT_EQ(w->seq(), 1);
}

// Simulates a full file system: the process's file size limit makes
// writes past it come up short and then fail.
class FileSizeLimit {
 public:
  // Ignores SIGXFSZ, which would otherwise end the process when a write exceeds the limit, so
  // writes instead come up short or fail with EFBIG. Only the soft limit is lowered, and the
  // previous limit and handler are kept for the destructor.
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit l = previous_;
    l.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  // The limit is lifted before the previous SIGXFSZ disposition returns, so the signal cannot be
  // raised in between.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
};

TEST_F(SegmentWriterTest, AShortWriteCountsOnlyWholeFramesAndLeavesNoOddByte) {
  auto w = make();
  SegmentWriterTestAccess::open(*w);
  std::vector<float> a(1500), c = {0.1f, -0.2f, 0.3f, -0.4f, 0.5f};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i) / 10000.0f;
  std::vector<Event> events;
  {
    FileSizeLimit limit(68 + 2000 + 1);  // room for 1000 frames and half a frame
    // 1500 frames need 3000 bytes and only 2001 fit; the odd trailing byte is dropped, so the file
    // holds 1000 whole frames and the next frame starts aligned.
    events = SegmentWriterTestAccess::write(*w, *samplesBuffer(a));
    EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(10)).empty());  // fails again, reported later
  }
  // The write-failure warning comes first, ahead of capture_started and the level for the frames
  // that did land.
  ASSERT_EQ(typesOf(events), (std::vector<std::string>{"warning:writer_write_failed", "capture_started", "level"}));
  EXPECT_EQ(events[0]["ctx"], "mic seg 1: wrote 2001 of 3000 bytes: " + std::string(std::strerror(EFBIG)) + " (errno " +
                                  std::to_string(EFBIG) + "); kept 1000 of 1500 frames");
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 2000);

  // With the limit lifted, five frames append right after the 1000 that were kept.
  SegmentWriterTestAccess::write(*w, *samplesBuffer(c));
  // The second failed write was not reported when it happened; the reopen reports it, with 500
  // frames lost from the short write plus 10 from the failed one, 510 in all.
  const auto reopen = SegmentWriterTestAccess::open(*w);
  EXPECT_EQ(typesOf(reopen),
            (std::vector<std::string>{"warning:writer_write_failed", "warning:writer_reopened_active_segment",
                                      "segment_closed", "segment_opened"}));
  EXPECT_EQ(reopen[0]["ctx"], "mic seg 1: 1 further writes failed; 510 frames lost in this segment");
  // Segment 1 closes with 1000 + 5 = 1005 frames, and its sidecar offset is 68 + 2010.
  EXPECT_EQ(reopen[2]["frames"], 1005);

  // Every sample that follows the failure sits where it belongs.
  std::vector<float> kept(a.begin(), a.begin() + 1000);
  kept.insert(kept.end(), c.begin(), c.end());
  EXPECT_EQ(testsupport::readFile(mic("000001.caf")).substr(68), encoded(kept));
  EXPECT_EQ(sidecar(mic("000001.checkpoint"))["byte_offset"], 68 + 2 * 1005);
}

TEST_F(SegmentWriterTest, OnAFullDiskEveryLostFrameOfTheClockIsCountedOnce) {
  auto w = make();
  // at maps a millisecond offset to a host time on the session clock.
  const auto at = [](uint64_t ms) { return kStartNs + ms * kMs; };
  // beginRun starts a run at time 0 on that clock, and write with a timestamp places each buffer
  // at its capture time, with silence filling any gap.
  w->beginRun(at(0));
  w->open();
  EXPECT_EQ(w->write(*monoBuffer(2400), at(0)), 2400);
  {
    // Full from here on: each buffer's silence before it is retried.
    FileSizeLimit limit(68 + 2 * 2400);
    // Five 2400-frame buffers stamped 100 to 500 ms all fail. Since nothing advances, each later
    // buffer also faces the gap back to the last placed audio, yet the loss must be the 500 ms of
    // clock they cover, 5 × 2400 = 12000 frames, with no gap counted twice.
    for (uint64_t i = 1; i <= 5; ++i) EXPECT_EQ(w->write(*monoBuffer(2400), at(100 * i)), 0);
  }
  const auto reopen = SegmentWriterTestAccess::open(*w);
  ASSERT_FALSE(reopen.empty());
  EXPECT_EQ(reopen[0]["code"], "writer_write_failed");
  EXPECT_NE(reopen[0]["ctx"].get<std::string>().find("; 12000 frames lost in this segment"), std::string::npos)
      << reopen[0].dump();
}

TEST_F(SegmentWriterTest, APauseAfterALongOutageCutsWholeSegmentsAndNoSegmentLastsNoTime) {
  auto w = make();
  const auto at = [](uint64_t ms) { return kStartNs + ms * kMs; };
  w->beginRun(at(0));
  w->open();
  // 240 frames at time 0, then nothing more until endRun at 40 s.
  EXPECT_EQ(w->write(*monoBuffer(240), at(0)), 240);
  // Nothing more arrives; the pause at 40 s fills up to it.
  w->endRun(at(40000));
  w->setPaused(true);
  // The seal fills silence up to 40 s, 960000 frames in all: the first 720000 fill segment 1,
  // which is closed, and the remaining 240000 go into segment 2, which this seal describes.
  const auto sealed = w->sealFinal();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->seq, 2);
  EXPECT_EQ(sealed->frames, 40 * 24000 - 720000);
  EXPECT_EQ(fs::file_size(mic("000001.caf")), 68u + 2 * 720000);
  EXPECT_EQ(w->lastClosedIndex(), 2);

  // A resume and a pause within a millisecond: 20 frames, which last a
  // millisecond, not no time.
  w->beginRun(at(50000));
  w->open();
  w->setPaused(false);
  // 833334 ns is 20.000016 frames at 24 frames per ms, so 20 frames are placed.
  w->endRun(at(50000) + 833'334);
  w->setPaused(true);
  const auto brief = w->sealFinal();
  ASSERT_TRUE(brief);
  EXPECT_EQ(brief->frames, 20);
  // 20 frames last about 0.83 ms and are reported as 1 ms rather than 0.
  EXPECT_EQ(buildSegClosedEventsAt(*brief, at(50001))[0]["duration_ms"], 1);
}

TEST_F(SegmentWriterTest, AHeaderThatCannotBeWrittenLeavesNoSegmentBehind) {
  auto w = make();
  std::vector<Event> events;
  {
    // Ten bytes cannot hold the 68-byte header, so the open fails and the partial file is removed.
    FileSizeLimit limit(10);
    events = SegmentWriterTestAccess::open(*w);
  }
  ASSERT_EQ(typesOf(events), std::vector<std::string>{"warning:writer_open_failed"});
  EXPECT_NE(events[0]["ctx"].get<std::string>().find("cannot write header to"), std::string::npos);
  EXPECT_FALSE(fs::exists(mic("000001.caf")));
  EXPECT_TRUE(SegmentWriterTestAccess::write(*w, *monoBuffer(10)).empty());
  EXPECT_EQ(w->sealFinal(), std::nullopt);
  // Once the limit is lifted, the same index 1 is opened, since no segment was left behind.
  const auto next = SegmentWriterTestAccess::open(*w);
  EXPECT_EQ(typesOf(next), std::vector<std::string>{"segment_opened"});
  EXPECT_EQ(next.back()["index"], 1);
}

TEST(SegmentWriterDurability, ScheduledSyncsRunAndIgnoreMissingFiles) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "a.caf", "x");
  // Syncs are queued by path; one of the files does not exist, and waiting for both leaves the
  // existing file's content unchanged.
  SegmentWriter::scheduleDurabilitySync((dir / "a.caf").string());
  SegmentWriter::scheduleDurabilitySync((dir / "missing.caf").string());
  SegmentWriter::waitForScheduledSyncs();
  EXPECT_EQ(testsupport::readFile(dir / "a.caf"), "x");
}

// A consumer thread writes while another thread pauses, reopens and reads
// the writer, as the command paths do during capture. Every segment left
// on disk ends where its last checkpoint says.
TEST(SegmentWriterThreads, WritesAndControlFromAnotherThreadKeepFilesAndSidecarsConsistent) {
  testsupport::TempDir dir;
  // Built without a clock argument, so this writer uses its default clock; the consumer thread
  // calls write with no timestamp in a loop.
  SegmentWriter w("mic", dir.path().string(), 24000.0, 1, 30, 0);
  w.open();
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    auto b = monoBuffer(480, 0.3f);
    while (!stop.load()) w.write(*b);
  });
  // The main thread pauses on one iteration in three, reopens on every 20th, and reads seq() and
  // health concurrently.
  for (int i = 0; i < 200; ++i) {
    w.setPaused(i % 3 == 0);
    (void)w.seq();
    (void)w.snapshotHealth(false);
    if (i % 20 == 0) w.open();
    std::this_thread::yield();
  }
  w.setPaused(false);
  stop.store(true);
  consumer.join();
  w.sealFinal();
  // After the final seal, each .caf must have a sidecar whose byte_offset equals the file size, so
  // no checkpoint lags or leads its file.
  for (const auto& entry : fs::directory_iterator(dir / "mic")) {
    if (entry.path().extension() != ".caf") continue;
    const auto side = fs::path(entry.path()).replace_extension(".checkpoint");
    ASSERT_TRUE(fs::exists(side)) << entry.path();
    EXPECT_EQ(sidecar(side)["byte_offset"].get<uint64_t>(), fs::file_size(entry.path())) << entry.path();
  }
}

TEST_F(SegmentWriterTest, WriteReportsTheFramesThatReachedTheSegment) {
  auto w = make();
  // write returns the frames that landed: 0 with no segment open, while paused and after a seal,
  // and on a short write only the whole frames that fit.
  EXPECT_EQ(w->write(*monoBuffer(240)), 0);  // nothing open
  SegmentWriterTestAccess::open(*w);
  EXPECT_EQ(w->write(*monoBuffer(240)), 240);
  w->setPaused(true);
  EXPECT_EQ(w->write(*monoBuffer(240)), 0);
  w->setPaused(false);
  {
    FileSizeLimit limit(68 + 480 + 2000 + 1);  // room for 1000 more frames and half a frame
    EXPECT_EQ(w->write(*monoBuffer(1500)), 1000);
  }
  w->sealFinal();
  EXPECT_EQ(w->write(*monoBuffer(240)), 0);
}

TEST_F(SegmentWriterTest, OnTheSessionClockWhatDidNotArriveIsSilenceAndARunEndsWhereItWasEnded) {
  auto w = make();
  const auto at = [](uint64_t ms) { return kStartNs + ms * kMs; };
  w->beginRun(at(0));
  w->open();
  // The first buffer lands where it was captured, 10 ms into the run; the
  // next follows on; one a second late has the second in silence before it.
  EXPECT_EQ(w->write(*monoBuffer(2400), at(10)), 2400);
  EXPECT_EQ(w->write(*monoBuffer(2400), at(110)), 2400);
  EXPECT_EQ(w->write(*monoBuffer(2400), at(1210)), 2400);
  EXPECT_EQ(w->write(*monoBuffer(12000), at(1310)), 12000);
  // Paused at 2 s: the seal fills the segment up to there.
  w->endRun(at(2000));
  clock.advanceMs(2100);
  const auto sealed = w->sealFinal();
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->frames, 48000);
  const auto closed = buildSegClosedEventsAt(*sealed, at(2100));
  EXPECT_EQ(typesOf(closed), std::vector<std::string>{"segment_closed"});
  EXPECT_EQ(closed[0]["duration_ms"], 2000);
  EXPECT_EQ(closed[0]["host_time_start_ns"], at(0));
  EXPECT_EQ(closed[0]["host_time_end_ns"], at(2000));
  // Injected silence is 240 + 24000 + 4560 = 28800 frames, which is 1200 ms.
  EXPECT_EQ(closed[0]["silence_injected_ms"], (240 + 24000 + 4560) / 24);
  const std::string data = testsupport::readFile(mic("000001.caf")).substr(68);
  ASSERT_EQ(data.size(), 2u * 48000);
  // The bytes are 480 zeros (240 frames), then 4800 frames of 0.25, then 24000 silent frames, and
  // the last 4560 frames, from frame 43440 on, are zero.
  EXPECT_EQ(data.substr(0, 480), std::string(480, '\0'));
  EXPECT_EQ(data.substr(480, 2 * 4800), encoded(std::vector<float>(4800, 0.25f)));
  EXPECT_EQ(data.substr(480 + 2 * 4800, 2 * 24000), std::string(2 * 24000, '\0'));
  EXPECT_EQ(data.substr(2 * 43440), std::string(2 * 4560, '\0'));

  // Resumed at 3 s: what was captured before that stays out, and so does
  // what was captured from the next pause on.
  w->beginRun(at(3000));
  w->open();
  // This buffer is stamped 50 ms before the run began, and the next is written after endRun at
  // 3100 ms, yet the segment ends with 2400 frames, exactly the 100 ms from 3000 to 3100.
  EXPECT_EQ(w->write(*monoBuffer(2400), at(2950)), 2400);
  w->endRun(at(3100));
  EXPECT_EQ(w->write(*monoBuffer(2400), at(3050)), 2400);
  ASSERT_TRUE(w->sealFinal());
  EXPECT_EQ(fs::file_size(mic("000002.caf")), 68u + 2 * 2400);
}

// A pause's instant may fall behind audio one source has already placed: a
// buffer captured after it, written before its run ended. Both sources
// then end where that audio reaches, and resume side by side; a source
// paused already keeps its end when the stop ends the others.
TEST_F(SegmentWriterTest, SourcesEndedTogetherEndWhereTheFurthestHasPlacedAudio) {
  const auto at = [](uint64_t ms) { return kStartNs + ms * kMs; };
  auto mic = make("mic");
  auto system = make("system");
  for (auto* w : {mic.get(), system.get()}) {
    w->beginRun(at(0));
    w->open();
    // Both sources place 200 ms of audio; system then adds 480 frames at 200 ms, reaching 220 ms.
    EXPECT_EQ(w->write(*monoBuffer(4800), at(0)), 4800);
  }
  EXPECT_EQ(system->write(*monoBuffer(480), at(200)), 480);
  // Ending both runs at 205 ms returns 220 ms, the furthest either source has placed, and both end
  // there: 220 × 24 = 5280 frames each.
  EXPECT_EQ(SegmentWriter::endRuns({mic.get(), system.get()}, at(205)), at(220));
  clock.advanceMs(300);
  std::vector<Event> closed;
  for (auto* w : {mic.get(), system.get()}) {
    const auto sealed = w->sealFinal();
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->frames, 5280) << sealed->source;
    closed.push_back(buildSegClosedEventsAt(*sealed, at(300))[0]);
  }
  EXPECT_EQ(closed[0]["host_time_end_ns"], at(220));
  EXPECT_EQ(closed[1]["host_time_end_ns"], at(220));

  for (auto* w : {mic.get(), system.get()}) {
    w->beginRun(at(1000));
    w->open();
    EXPECT_EQ(w->write(*monoBuffer(2400), at(1000)), 2400);
  }
  // mic is ended at 1100 ms on its own; the joint endRuns at 1500 ms then ends only system and
  // returns 1500, so mic keeps 2400 frames while system pads to 500 ms, 12000 frames.
  mic->endRun(at(1100));
  EXPECT_EQ(SegmentWriter::endRuns({mic.get(), system.get()}, at(1500)), at(1500));
  closed.clear();
  for (auto* w : {mic.get(), system.get()}) {
    const auto sealed = w->sealFinal();
    ASSERT_TRUE(sealed);
    closed.push_back(buildSegClosedEventsAt(*sealed, at(1600))[0]);
  }
  EXPECT_EQ(closed[0]["host_time_start_ns"], at(1000));
  EXPECT_EQ(closed[1]["host_time_start_ns"], at(1000));
  EXPECT_EQ(closed[0]["frames"], 2400);
  EXPECT_EQ(closed[1]["frames"], 12000);
}

// A rebuilt graph's first stamps may lie behind where the last graph's
// audio got to: the new stream's first buffer is then left out whole, and
// the next one still lands where it was captured, not 8 ms late.
TEST_F(SegmentWriterTest, AStretchBegunAtOnceLandsAtItsCaptureTimeThoughItsFirstBufferWasLeftOut) {
  auto w = make("system");
  const auto at = [](uint64_t ms) { return kStartNs + ms * kMs; };
  w->beginRun(at(0));
  w->open();
  // Audio now reaches 100 ms. The next write, passed 1.0 and true, is 120 frames stamped 85 to 90
  // ms, wholly behind that point, so it is left out whole.
  EXPECT_EQ(w->write(*monoBuffer(2400), at(0)), 2400);
  EXPECT_EQ(w->write(*monoBuffer(120, 0.5f), at(85), 1.0, true), 120);
  // 480 frames at 92 ms overlap the placed audio by 8 ms, so 192 frames are dropped and 288 land
  // at 100 ms; no clock offset is fixed yet.
  EXPECT_EQ(w->write(*monoBuffer(480, 0.5f), at(92)), 480);
  EXPECT_FALSE(w->clockOffsetSeconds());
  // 240 frames at 112 ms follow on exactly, with no 8 ms shift, and the clock offset is now set to
  // 0.
  EXPECT_EQ(w->write(*monoBuffer(240, 0.5f), at(112)), 240);
  EXPECT_EQ(w->clockOffsetSeconds(), 0.0);
  const auto sealed = w->sealFinal();
  ASSERT_TRUE(sealed);
  // The dropped overlap is (120 + 192) / 24 = 13 ms in integer division, and the frames kept are
  // 2400 + 288 + 240.
  EXPECT_EQ(sealed->overlapDroppedMs, (120 + 192) / 24);
  EXPECT_EQ(sealed->frames, 2400 + 288 + 240);
}

}  // namespace
}  // namespace helper
