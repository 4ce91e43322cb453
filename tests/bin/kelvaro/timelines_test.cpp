// How the segments and the manifest shape the rebuilt timelines.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/bin/kelvaro/damage_checks.h"
#include "tests/bin/kelvaro/kelvaro_session.h"

namespace kelvarotest {
namespace {

using Lines = std::vector<std::string>;

// Builds one segment_closed manifest line with only source, seq, duration_ms and a fixed format,
// ending in a newline so records can be concatenated; for example, segment_closed("mic", 2, 500)
// records 500 ms for mic seq 2.
std::string segment_closed(const char* source, int seq, int duration_ms) {
  return std::string("{\"type\":\"segment_closed\",\"source\":\"") + source + "\",\"seq\":" + std::to_string(seq) +
         ",\"duration_ms\":" + std::to_string(duration_ms) + ",\"format\":\"caf_pcm_s16le\"}\n";
}

// Builds one source_recording_state line, always for the system source. A true state opens a
// recording interval at elapsed_ms and a false one closes it, as the masking tests use them.
std::string recording_state(bool recording, int elapsed_ms) {
  return std::string("{\"type\":\"source_recording_state\",\"source\":\"system\",\"recording\":") +
         (recording ? "true" : "false") + ",\"elapsed_ms\":" + std::to_string(elapsed_ms) + "}\n";
}

// Appends each part in the order given, so an expected timeline can be written as consecutive runs
// of constant or tone samples.
Samples concat(std::initializer_list<Samples> parts) {
  Samples out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A checkpoint sidecar as the capture helper writes it, beside `segment`.
void sidecar(const fs::path& segment, std::uint64_t frames, std::uint64_t wall_ms) {
  // The sidecar takes the segment's name with its extension swapped for checkpoint, so it lands
  // beside the file. byte_offset is 68 plus two bytes per frame, so 72000 frames give 144068.
  // segment_index is always written as 0, whatever index the file has.
  testsupport::writeFile(fs::path(segment).replace_extension("checkpoint"),
                         "{\"schema_version\":1,\"segment_index\":0,\"frames_written\":" + std::to_string(frames) +
                             ",\"byte_offset\":" + std::to_string(68 + 2 * frames) +
                             ",\"wall_time_ms_at_checkpoint\":" + std::to_string(wall_ms) +
                             ",\"audio_time_ms_at_checkpoint\":0,\"checkpoint_at_utc\":\"x\"}");
}

// One journal line of the host's at a wall time in milliseconds.
std::string journal_line(std::int64_t wall_ms, const std::string& event) {
  // monotonic_ms is always 0. `event` must already be a run of JSON members without braces; it is
  // spliced in after wall_utc_ms, and the line ends in a newline so calls can be concatenated.
  return "{\"schema_version\":1,\"monotonic_ms\":0,\"wall_utc_ms\":" + std::to_string(wall_ms) + "," + event + "}\n";
}

// The segment file with the header's bytes at `offset` replaced by `bytes`.
std::string patched_caf(const Samples& samples, std::size_t offset, const std::string& bytes) {
  // caf_file builds the whole file. The replace then overwrites exactly bytes.size() bytes in
  // place, so the file keeps its length and only those header bytes differ.
  std::string file = caf_file(samples);
  file.replace(offset, bytes.size(), bytes);
  return file;
}

// A session as the capture helper records it with a pause ("all") after each
// of its first four segments: five segments per source, side by side, with
// sidecars whose wall times count the pauses and whose audio times do not,
// and (when asked) the host's manifest of them.
struct PausedSession {
  // Frames of the five segments, in order. At 24 frames per millisecond each runs about 1785 to
  // 1805 ms; for example, 43273 / 24 gives 1803 ms for the second, the figure several expected
  // warnings name.
  static constexpr std::array<std::size_t, 5> kFrames{42834, 43273, 43331, 43281, 43290};
  static constexpr std::int64_t kUtcAtSessionStart =
      1'797'100'000'000;                  // each checkpoint's UTC time is its wall time's
  std::array<std::int64_t, 5> wall_ms{};  // each segment's last checkpoint, into the session

  // Gives every segment its own constant value: mic segments hold 11 + k and system segments 21 +
  // k. A timeline then shows where each frame came from; for example, system segment k = 2 holds
  // 23.
  static std::int16_t value(const char* source, std::size_t k) {
    return static_cast<std::int16_t>((source[0] == 'm' ? 11 : 21) + k);
  }
  // k is 0-based, so segment(source, 0) is the audio the session writes under file index 1.
  static Samples segment(const char* source, std::size_t k) { return constant(kFrames[k], value(source, k)); }
  // The source's timeline with segment k (0-based) replaced by `middle`.
  static Samples timeline(const char* source, std::optional<std::size_t> k = std::nullopt, Samples middle = {}) {
    Samples out;
    for (std::size_t i = 0; i < kFrames.size(); ++i) {
      // When k names index i, `middle` is used instead of that segment. It may differ in length;
      // the tests pass zeros of the same length.
      const Samples part = k && *k == i ? middle : segment(source, i);
      out.insert(out.end(), part.begin(), part.end());
    }
    return out;
  }

  // Walks a simulated session clock. Each segment advances it by frames / 24 ms, then a pause
  // follows. Worked through: segment 0 starts at 22 ms and ends at 22 + 42834/24 = 1806.75 ms, and
  // the 1000 ms pause puts segment 1's start at 2806.75 ms.
  PausedSession(Session& s, bool manifest) {
    std::string records;
    double at_ms = 22;  // the helper starts its session clock before the first frame
    for (std::size_t k = 0; k < kFrames.size(); ++k) {
      const double start_ms = at_ms;
      at_ms += static_cast<double>(kFrames[k]) / 24.0;
      // Truncating to whole milliseconds gives 1806 for segment 0's last checkpoint, while the
      // manifest's nanosecond times below keep the fraction.
      wall_ms[k] = static_cast<std::int64_t>(at_ms);
      for (const char* source : {"mic", "system"}) {
        // Only the sidecars carry this 2 ms skew. Both sources' manifest records share the same
        // start_ms and at_ms.
        const int skew = source[0] == 'm' ? 0 : 2;  // the two writers checkpoint a moment apart
        // s.segment takes the 1-based file index, hence k + 1. The sidecar is written beside the
        // path it returns.
        const auto path = s.segment(source, k + 1, segment(source, k));
        // audio_time uses integer division of the frames (1803 for the second segment), while
        // wall_time includes every pause before it. The two therefore drift apart by the pauses'
        // running total.
        testsupport::writeFile(
            fs::path(path).replace_extension("checkpoint"),
            "{\"schema_version\":1,\"segment_index\":" + std::to_string(k + 1) + ",\"frames_written\":" +
                std::to_string(kFrames[k]) + ",\"byte_offset\":" + std::to_string(68 + 2 * kFrames[k]) +
                ",\"wall_time_ms_at_checkpoint\":" + std::to_string(wall_ms[k] + skew) +
                ",\"audio_time_ms_at_checkpoint\":" + std::to_string(kFrames[k] / 24) + ",\"checkpoint_at_utc\":\"" +
                iso_utc(kUtcAtSessionStart + wall_ms[k] + skew) + "\"}");
        // Host times are nanoseconds from a fixed base of 500 s, rounded from the millisecond
        // clock; for example, 1806.75 ms gives 501806750000.
        const auto ns = [](double ms) { return std::to_string(500'000'000'000LL + std::llround(ms * 1e6)); };
        // Each index gets one record per source, with the same index as seq and canonical frames
        // equal to frames at 24000 Hz. duration_ms is the truncated frames/24.
        records += std::string("{\"type\":\"segment_closed\",\"source\":\"") + source +
                   "\",\"seq\":" + std::to_string(k + 1) + ",\"index\":" + std::to_string(k + 1) +
                   ",\"frames\":" + std::to_string(kFrames[k]) + ",\"canonical_frames\":" + std::to_string(kFrames[k]) +
                   ",\"canonical_rate\":24000,\"duration_ms\":" + std::to_string(kFrames[k] / 24) +
                   ",\"host_time_start_ns\":" + ns(start_ms) + ",\"host_time_end_ns\":" + ns(at_ms) + "}\n";
      }
      // Pauses grow by 97 ms per segment: 1000, 1097, 1194 and 1291 ms follow segments 0 to 3. The
      // pause after the last segment moves the clock but precedes nothing.
      at_ms += 1000 + 97.0 * static_cast<double>(k);  // the pause
    }
    // Without the flag the session holds only segment files and sidecars, so cases can compare the
    // evidence of sidecars alone against sidecars plus manifest.
    if (manifest) s.manifest(records);
  }
};

TEST(KelvaroTimelines, ShortMaterialIsTrimmedUnlessARouteRecoveryKeepsTheGap) {
  Session s;
  // The warning below counts these 48000 frames as 2000 ms of material, one second short of the
  // requested 3000.
  s.segment("mic", 1, tone(48000, 440, 3000));
  auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // With no recovery record the short material is kept as it is: no padding, exactly 48000 frames
  // in the timeline.
  EXPECT_EQ(value_of(r, "warnings"), "[\"trimmed_trailing_silence: requested=3000ms material=2000ms\"]");
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf").size(), 48000U);

  // Removing the final directory makes the next run rebuild the timeline instead of finding the
  // earlier result.
  fs::remove_all(s.final_dir());
  // A route_trace record whose stage is a mic source_recovery_timeout is what turns trimming into
  // keeping the gap.
  s.manifest("{\"type\":\"route_trace\",\"stage\":\"source_recovery_timeout\",\"source\":\"mic\"}\n");
  r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value_of(r, "warnings"), "[\"preserved_route_recovery_gap: requested=3000ms material=2000ms\"]");
  // The missing second is now padded at the end: 24000 zero frames bring the timeline to 72000,
  // the requested 3000 ms.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), concat({tone(48000, 440, 3000), constant(24000, 0)}));
  EXPECT_NEAR(std::stoll(value_of(r, "duration_ms")), 3000, 500);
}

TEST(KelvaroTimelines, HostDurationShorterThanTheMaterialCutsIt) {
  Session s;
  // 72000 frames are 3000 ms of material, 1000 ms more than the requested 2000.
  s.segment("mic", 1, tone(72000, 440, 3000));
  auto r = run_kelvaro({s.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The host's duration caps the upload; the recorded audio it cuts is named.
  EXPECT_EQ(value_of(r, "warnings"), "[\"trimmed_recorded_audio: requested=2000ms material=3000ms cut_audio=1000ms\"]");
  // Only the first 48000 frames survive, the requested 2000 ms at 24 frames per millisecond.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), tone(48000, 440, 3000));

  // Seconds given where milliseconds are meant.
  fs::remove_all(s.final_dir());
  // A requested "3" is taken at face value as 3 ms, so the warning reports 3000 - 3 = 2997 ms of
  // audio cut.
  r = run_kelvaro({s.dir().string(), "3"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value_of(r, "warnings"), "[\"trimmed_recorded_audio: requested=3ms material=3000ms cut_audio=2997ms\"]");
  // 3 ms at 24 frames per millisecond leaves 72 frames of the tone.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), tone(72, 440, 3000));

  // What lies beyond is the silence of a torn segment's rest: no audio is cut.
  Session torn;
  // The sidecar vouches for 72000 frames (3000 ms), but the file holds 48000. The segment's third
  // second is therefore silence its writer never filled, and cutting at 2000 ms removes only that.
  sidecar(torn.segment("mic", 1, tone(48000, 440, 3000)), 72000, 3000);
  r = run_kelvaro({torn.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value_of(r, "warnings").find("trimmed_recorded_audio"), std::string::npos) << r.err;
  // The kept 48000 frames are the whole tone that was recorded.
  EXPECT_EQ(caf_samples(torn.dir() / "mic_timeline.caf"), tone(48000, 440, 3000));
}

TEST(KelvaroTimelines, GapsAreFilledWithTheManifestDurations) {
  Session s;
  s.segment("mic", 1, constant(24000, 11));
  s.segment("mic", 3, constant(12000, 33));
  s.segment("system", 1, constant(12000, 5));
  // The manifest records mic 1 and the absent mic 2, but not mic 3. The helper_event line has a
  // type the reader does not use and must not disturb the rest.
  s.manifest(segment_closed("mic", 1, 1000) + segment_closed("mic", 2, 500) + segment_closed("system", 1, 1000) +
             "{\"type\":\"helper_event\",\"detail\":\"ignored\"}\n");
  // The requested 2000 ms matches the timeline below: 24000 + 12000 + 12000 mic frames at 24 per
  // millisecond.
  const auto r = run_kelvaro({s.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Mic: one missing index and one short non-final segment.
  EXPECT_EQ(r.errLines().front(), "recovery plan: mic_segments=2 system_segments=1 gaps=2 warnings=1 expected_ms=2000");
  // The lost index is named with the length its record gives. The mic's
  // indices 2 and 3 are no loss of the system's: a source rotates alone at a
  // device change, and nothing says the system had them.
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"segment_missing: mic segment 2: its file and sidecar are gone; its place keeps 500ms of silence, as "
            "its manifest record gives\"]");
  // Segment 1 fills its 1000 ms record exactly. The lost segment 2 becomes 12000 zero frames (its
  // 500 ms record), and segment 3 follows with its own 12000 frames.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"),
            concat({constant(24000, 11), constant(12000, 0), constant(12000, 33)}));
  // The system source's last segment is not padded to its slot, but the timeline is as long as the mic's.
  EXPECT_EQ(caf_samples(s.dir() / "system_timeline.caf"), concat({constant(12000, 5), constant(36000, 0)}));
}

TEST(KelvaroTimelines, SegmentAt48000HzIsResampled) {
  Session s;
  // A ramp that wraps every 20000 samples, so any dropped, repeated or shifted sample breaks the
  // comparison below.
  Samples ramp(96000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i % 20000);
  // Two seconds written at 48000 Hz, while the system segment keeps the session's default rate.
  // The differing rates produce the cross-source mismatch warning.
  s.segment("mic", 1, ramp, 48000);
  s.segment("system", 1, constant(48000, 3));
  const auto r = run_kelvaro({s.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"cross_source_sample_rate_mismatch: mic=48000Hz, system=24000Hz\", "
            "\"resampled_segment: mic segment 1 from 48000Hz to 24000Hz\"]");
  const auto mic = caf_samples(s.dir() / "mic_timeline.caf");
  ASSERT_EQ(mic.size(), 48000U);
  // Output frame i must equal input frame 2i. Halving the rate on this ramp keeps exactly every
  // other sample.
  for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_EQ(mic[i], ramp[2 * i]) << i;
  // The report file in the session must carry the same two warnings that the output printed.
  EXPECT_EQ(s.report().at("warnings").size(), 2U);
}

TEST(KelvaroTimelines, SystemAudioOutsideItsRecordingIntervalsIsMuted) {
  Session s;
  // Both sources hold 96000 frames, 4 s at 24 frames per millisecond.
  s.segment("mic", 1, constant(96000, 1));
  s.segment("system", 1, constant(96000, 9));
  // The system records from 1000 ms to 3000 ms only. The mask keeps that interval and mutes the
  // rest.
  s.manifest(recording_state(true, 1000) + recording_state(false, 3000));
  const auto r = run_kelvaro({s.dir().string(), "4000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Muted frames: 24000 before 1000 ms plus 24000 after 3000 ms.
  EXPECT_EQ(value_of(r, "warnings"), "[\"system_source_interval_mask_applied: muted_frames=48000\"]");
  EXPECT_EQ(caf_samples(s.dir() / "system_timeline.caf"),
            concat({constant(24000, 0), constant(48000, 9), constant(24000, 0)}));
  // The system's recording states leave the mic untouched.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), constant(96000, 1));
}

TEST(KelvaroTimelines, OpenRecordingIntervalRunsToTheEndOfTheTimeline) {
  Session s;
  s.segment("system", 1, constant(72000, 9));
  // The interval opens at 1000 ms, and no record closes it.
  s.manifest(recording_state(true, 1000));
  // The host knows no duration (0): the interval still open at the end must not mute the rest.
  const auto r = run_kelvaro({s.dir().string(), "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Only the first second is muted: 24000 frames. The 48000 frames after 1000 ms stay as recorded.
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"recovered_duration_from_source_segments: stop duration was unavailable\", "
            "\"system_source_interval_mask_applied: muted_frames=24000\"]");
  EXPECT_EQ(caf_samples(s.dir() / "system_timeline.caf"), concat({constant(24000, 0), constant(48000, 9)}));
}

TEST(KelvaroTimelines, EstimatedDurationKeepsTheGapSlotsAndTheEndOfTheRecording) {
  Session s;
  s.segment("mic", 1, constant(24000, 11));
  s.segment("mic", 3, constant(24000, 33));
  // Records of 1000 ms each for mic 1 and the absent mic 2. There is no record for mic 3.
  s.manifest(segment_closed("mic", 1, 1000) + segment_closed("mic", 2, 1000));
  // No duration from the host: the plan estimates 2000 ms from the segments' contents.
  const auto r = run_kelvaro({s.dir().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.errLines().front(), "recovery plan: mic_segments=2 system_segments=0 gaps=2 warnings=1 expected_ms=2000");
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"segment_missing: mic segment 2: its file and sidecar are gone; its place keeps 1000ms of silence, as "
            "its manifest record gives\"]");
  // The lost segment 2 keeps 24000 zero frames, the 1000 ms of its record. The result is 3000 ms
  // even though the plan expected only 2000.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"),
            concat({constant(24000, 11), constant(24000, 0), constant(24000, 33)}));
  EXPECT_NEAR(std::stoll(value_of(r, "duration_ms")), 3000, 500);
  // A later run without a duration reuses the file it made.
  const auto journal_lines = s.journal().size();
  const auto again = run_kelvaro({s.dir().string()});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  // Equal hashes show the second run yields the same upload as the first.
  EXPECT_EQ(value_of(again, "sha256"), value_of(r, "sha256"));
  // An unchanged count shows the reusing run appends nothing to the journal.
  EXPECT_EQ(s.journal().size(), journal_lines);
}

TEST(KelvaroTimelines, MissingSegmentSlotFollowsTheSegmentRate) {
  Session s;
  // At 48000 Hz the helper rotates every 15 s: the missing segment 2 fills 15 s.
  s.segment("mic", 1, constant(4800, 7), 48000);
  s.segment("mic", 3, constant(4800, 8), 48000);
  const auto r = run_kelvaro({s.dir().string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto mic = caf_samples(s.dir() / "mic_timeline.caf");
  // Segment 1 exists and takes its own length; only the missing 2 takes a slot.
  EXPECT_EQ(mic, concat({constant(2400, 7), constant(360000, 0), constant(2400, 8)}));
}

TEST(KelvaroTimelines, ManifestWithATornCharacterIsStillRead) {
  Session s;
  s.segment("mic", 1, constant(12000, 11));
  s.segment("mic", 2, constant(12000, 22));
  // The second record breaks off after a lone UTF-8 lead byte, with no closing quote, brace or
  // newline.
  s.manifest(segment_closed("mic", 1, 1000) +
             "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"duration_ms\":1000,\"device\":\"Caf\xC3");
  // 1500 ms matches the 36000 frames expected below.
  const auto r = run_kelvaro({s.dir().string(), "1500"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Mic 1's record gives 1000 ms, but its file holds 12000 frames (500 ms). The 12000 zeros after
  // it therefore show that the first record was read despite the torn line after it.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"),
            concat({constant(12000, 11), constant(12000, 0), constant(12000, 22)}));
}

TEST(KelvaroTimelines, TimelineBeyondADayIsRefused) {
  Session s;
  s.segment("mic", 1, constant(100, 1));
  // Indices 1 and 4000 leave 3998 indices between them that nothing records.
  s.segment("mic", 4000, constant(100, 1));
  // A route recovery keeps the host's 25 hours, gap and all.
  s.manifest("{\"type\":\"source_recovered\",\"source\":\"mic\"}\n");
  // 90000000 ms is 25 hours.
  const auto r = run_kelvaro({s.dir().string(), "90000000"});
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.errLines().size(), 3U);
  // What the gap was given comes first, then the failure line.
  EXPECT_EQ(r.errLines()[1].rfind("warnings=[\"default_segment_slot: mic segments 2-3999: ", 0), 0U) << r.err;
  // 25 h × 3600 s × 24000 frames give the 2160000000 frames the failure names.
  EXPECT_EQ(r.errLines()[2], "finalize failed: IO error: timeline too long: 2160000000 frames");
  // The failed run writes no timeline, and the journal gains only the export's start.
  EXPECT_FALSE(fs::exists(s.dir() / "mic_timeline.caf"));
  EXPECT_EQ(s.journal_types(), (Lines{"export_started"}));
}

// Sessions as a crashed recorder and a careless host leave them: everything
// whole is finalised in its place, and what was left out is named.
// The helper cuts a segment after the write that fills it, so a full segment
// holds a little more than 30 s (722392 frames at 24 kHz, as measured); its
// record and sidecar are evidence like any other, at every rate.
TEST(KelvaroTimelines, AFullSegmentsRecordAndSidecarPlaceWhatFollows) {
  // One rate and how many frames a full first segment holds at it, plus which way the mic's copy
  // of that segment is damaged.
  struct Case {
    std::uint32_t rate;
    std::size_t full;  // frames of segment 1 at `rate`
    bool emptied;      // mic segment 1 holds only its header, else half its frames
  };
  // Each case pairs a rate with its own full length: 724600 frames at 48000 Hz are about 15.1 s,
  // and 728295 at 96000 Hz about 7.6 s.
  for (const Case c :
       {Case{24000, 722392, true}, Case{24000, 722392, false}, Case{48000, 724600, false}, Case{96000, 728295, true}}) {
    // Labels each iteration so a failure names its rate and its damage.
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + (c.emptied ? "emptied" : "cut in half"));
    Session s;
    // Builds a record whose frames and canonical_frames agree, with duration and end time derived
    // from frames at the case's rate; for example, 48000 frames at 48000 Hz give 1000000000 ns and
    // duration_ms 1000.
    const auto record = [&](const char* source, int seq, std::size_t frames, std::uint64_t start_ns) {
      // The largest product here, 728295 × 10^9, still fits in 64 bits.
      const std::uint64_t ns = frames * 1'000'000'000ULL / c.rate;
      return std::string("{\"type\":\"segment_closed\",\"source\":\"") + source + "\",\"seq\":" + std::to_string(seq) +
             ",\"frames\":" + std::to_string(frames) + ",\"canonical_frames\":" + std::to_string(frames) +
             ",\"canonical_rate\":" + std::to_string(c.rate) + ",\"duration_ms\":" + std::to_string(ns / 1'000'000) +
             ",\"host_time_start_ns\":" + std::to_string(start_ns) +
             ",\"host_time_end_ns\":" + std::to_string(start_ns + ns) + "}\n";
    };
    const std::size_t second = c.rate;  // one second
    const double r = c.rate;
    // The mic's first segment is damaged: it is either empty or holds half of `full`, while its
    // record below still claims all of them.
    s.segment("mic", 1, c.emptied ? Samples{} : constant(c.full / 2, 11), r);
    s.segment("mic", 2, constant(second, 12), r);
    // The system's first segment is whole and has a sidecar of `full` frames, with wall time full
    // × 1000 / rate ms; for example, 722392 × 1000 / 24000 = 30099 ms.
    sidecar(s.segment("system", 1, constant(c.full, 21), r), c.full, c.full * 1000 / c.rate);
    s.segment("system", 2, constant(second, 22), r);
    const std::uint64_t t0 = 7'000'000'000;
    const std::uint64_t full_ns = c.full * 1'000'000'000ULL / c.rate;
    // Each source's segment 2 record starts where segment 1 ends, at t0 plus the full segment's
    // span.
    s.manifest(record("mic", 1, c.full, t0) + record("system", 1, c.full, t0) + record("mic", 2, second, t0 + full_ns) +
               record("system", 2, second, t0 + full_ns));
    auto run = run_kelvaro({s.dir().string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string warnings = value_of(run, "warnings");
    // Neither the full segment's sidecar nor its record may be rejected as longer than a segment
    // can hold.
    EXPECT_EQ(warnings.find("sidecar_left_out"), std::string::npos) << warnings;
    EXPECT_EQ(warnings.find("manifest_record_bounded"), std::string::npos) << warnings;
    // Mic segment 2 starts where the full segment before it ends.
    const std::size_t at = (c.full * 24000 + c.rate - 1) / c.rate;
    const Samples mic = caf_samples(s.dir() / "mic_timeline.caf");
    ASSERT_GE(mic.size(), at + 24000);
    // The frame just before is silence, whether mic segment 1 was emptied or kept only half.
    EXPECT_EQ(mic[at - 1], 0);
    // Two points inside the 24000 frames of segment 2 must hold its value 12.
    EXPECT_EQ(mic[at + 100], 12);
    EXPECT_EQ(mic[at + 23000], 12);
  }
}

TEST(KelvaroTimelines, DamagedSessionsKeepWhatIsWholeAndNameWhatIsLeftOut) {
  // One damage scenario. `make` builds the session, and the other fields give the run's arguments
  // and what it must print and write. A non-empty `failure` makes the case expect exit code 1
  // instead of a timeline.
  struct Case {
    std::string name;
    std::function<void(Session&)> make;
    std::string expected_ms;            // the second argument; empty for none
    std::string plan_line;              // empty: not checked
    std::vector<std::string> warnings;  // (parts of) warnings that must be there
    std::string source;                 // the timeline checked
    Samples timeline;
    std::string failure;                             // the failure line, for a run that must fail
    std::string failure_warnings = {};               // the warnings line printed before it, when one must be
    bool journal_denied = false;                     // run by a user who may not append to the journal
    std::function<void(const Session&)> check = {};  // what else must hold
  };
  // Files outside every session, which links planted in one may reach.
  const testsupport::TempDir outside;
  // Three 1 s segments per source, the middle mic one made by `middle` (none when it does nothing).
  const auto three_with_middle = [](std::function<void(Session&, const fs::path&)> middle) {
    // Mic 1 and 3 hold 11 and 33, and system 1 to 3 hold 5, 6 and 7. The mic directory is created
    // explicitly so `middle` can plant its entry at mic/000002.caf.
    return [middle](Session& s) {
      s.segment("mic", 1, constant(24000, 11));
      s.segment("mic", 3, constant(24000, 33));
      for (int i = 1; i <= 3; ++i) s.segment("system", i, constant(24000, static_cast<std::int16_t>(4 + i)));
      fs::create_directories(s.dir() / "mic");
      middle(s, s.dir() / "mic" / "000002.caf");
    };
  };
  // The timeline most cases expect: the middle mic second is silent, whatever was planted there.
  const Samples mic_with_silent_middle = concat({constant(24000, 11), constant(24000, 0), constant(24000, 33)});
  // Writes 24000 frames of 22 under a header claiming the given rate and channel count, for the
  // cases testing implausible header values.
  const auto header = [](double rate, std::uint32_t channels) {
    return [rate, channels](Session&, const fs::path& path) {
      testsupport::writeFile(path, caf_file(constant(24000, 22), rate, channels));
    };
  };
  // A silent middle segment, and `plant` in the session's file `name`.
  const auto silent_middle_and = [&](const char* name, std::function<void(const fs::path&)> plant) {
    // The middle mic segment is a valid file of 24000 zero frames, so the expected mic timeline
    // holds however `plant` damages the session's named file.
    return three_with_middle([name, plant](Session& s, const fs::path& p) {
      testsupport::writeFile(p, caf_file(constant(24000, 0)));
      plant(s.dir() / name);
    });
  };
  // Makes the entry a directory, so a manifest or journal path can be tested as the wrong kind of
  // entry.
  const auto directory = [](const fs::path& p) { fs::create_directories(p); };
  // A session recorded with pauses, then damaged by `damage`.
  const auto paused = [](bool manifest, std::function<void(Session&)> damage) {
    // The whole paused session is recorded first, then damaged, so each case starts from five
    // segments per source with sidecars.
    return [manifest, damage](Session& s) {
      PausedSession recorded(s, manifest);
      damage(s);
    };
  };
  // Each removal is asserted, so a misspelt name fails the case instead of silently removing
  // nothing.
  const auto remove = [](std::vector<std::string> names) {
    return [names](Session& s) {
      for (const auto& name : names) ASSERT_TRUE(fs::remove(s.dir() / name)) << name;
    };
  };
  // Mic segment 3's header claims 1000 Hz over its 24 kHz samples.
  const auto header_of_1000_hz = [](Session& s) {
    // PausedSession::segment("mic", 2) is the third segment's audio because k is 0-based. It
    // matches file 000003 and its sidecar, and only the header's rate is false.
    testsupport::writeFile(s.dir() / "mic" / "000003.caf", caf_file(PausedSession::segment("mic", 2), 1000));
  };
  // The paused timelines with file index 2 (k = 1) replaced by 43273 zero frames, its 1803 ms.
  const auto mic_with_silent_second = PausedSession::timeline("mic", 1, constant(PausedSession::kFrames[1], 0));
  const auto system_with_silent_second = PausedSession::timeline("system", 1, constant(PausedSession::kFrames[1], 0));
  // The FIFO must be created, or the case would test a missing entry instead.
  const auto fifo = [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); };
  // Fields are given in Case's order. Omitted trailing fields keep their defaults: no failure
  // warnings, journal allowed, no extra check.
  const std::vector<Case> cases{
      {"zero-filled segment",
       [](Session& s) {
         s.segment("mic", 1, constant(24000, 11));
         // 2068 zero bytes, which the expected warning says is not a CAF file.
         testsupport::writeFile(s.dir() / "mic" / "000002.caf", std::string(68 + 2000, '\0'));
         s.segment("mic", 3, constant(24000, 33));
         s.segment("system", 1, constant(72000, 5));
         // Only mic 2 has a record. Its 1000 ms sizes the 24000-frame silent slot.
         s.manifest(segment_closed("mic", 2, 1000));
       },
       "3000",
       // The mic's indices 2 and 3 are no loss of the system's: nothing says it had them.
       "recovery plan: mic_segments=2 system_segments=1 gaps=2 warnings=1 expected_ms=3000",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): not a CAF file"},
       "mic",
       concat({constant(24000, 11), constant(24000, 0), constant(24000, 33)}),
       ""},
      {"stereo segment",
       [](Session& s) {
         s.segment("mic", 1, constant(72000, 11));
         s.segment("system", 1, constant(24000, 5));
         // The stereo file carries 48000 samples at 24000 Hz over 2 channels. It is left out, and
         // its 1000 ms record fills the slot with silence.
         testsupport::writeFile(s.dir() / "system" / "000002.caf", caf_file(constant(48000, 9), 24000, 2));
         s.segment("system", 3, constant(24000, 7));
         s.manifest(segment_closed("system", 2, 1000));
       },
       "3000",
       "",
       {"unusable_segment_left_out: system segment 2 (@system/000002.caf): expected mono CAF, got 2 channels"},
       "system",
       concat({constant(24000, 5), constant(24000, 0), constant(24000, 7)}),
       ""},
      {"rate of 1 Hz",
       [](Session& s) {
         s.segment("mic", 1, constant(24000, 11));
         // 100000 frames claimed at 1 Hz. As the source's last segment it is dropped entirely, so
         // the mic timeline ends after segment 1.
         s.segment("mic", 2, constant(100000, 22), 1);
         s.segment("system", 1, constant(24000, 5));
       },
       "",
       // The mic's index 2 is no loss of the system's: nothing says it had it.
       "recovery plan: mic_segments=1 system_segments=1 gaps=0 warnings=1 expected_ms=1000",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): implausible sample rate: 1Hz"},
       "mic",
       constant(24000, 11),
       ""},
      {"rate of 0.5 Hz",
       [](Session& s) {
         s.segment("mic", 1, constant(24000, 11));
         // A rate of 0.5 Hz, which the expected warning prints as 0Hz.
         s.segment("mic", 2, constant(10, 22), 0.5);
         s.segment("system", 1, constant(24000, 5));
       },
       "",
       "recovery plan: mic_segments=1 system_segments=1 gaps=0 warnings=1 expected_ms=1000",
       {"implausible sample rate: 0Hz"},
       "mic",
       constant(24000, 11),
       ""},
      {"stray index",
       [](Session& s) {
         s.segment("mic", 1, constant(24000, 11));
         s.segment("mic", 2, constant(24000, 12));
         // Index 3000 lies far beyond index 2, with nothing recording the indices between.
         s.segment("mic", 3000, constant(100, 1));
       },
       "",
       "",
       {"stray_segment_left_out: mic segment 3000 (@mic/003000.caf)"},
       "mic",
       concat({constant(24000, 11), constant(24000, 12)}),
       ""},
      // A segment that exists but cannot be read keeps its own length.
      {"zero-filled middle segment without a manifest",
       three_with_middle([](Session&, const fs::path& p) { testsupport::writeFile(p, std::string(68 + 48000, '\0')); }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): not a CAF file; its place keeps 1000ms"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"zero-filled first segment without a manifest",
       [](Session& s) {
         // With the first file unusable, the mic timeline begins with 24000 zero frames before
         // segment 2.
         testsupport::writeFile(s.dir() / "mic" / "000001.caf", std::string(68 + 48000, '\0'));
         s.segment("mic", 2, constant(24000, 22));
         s.segment("system", 1, constant(48000, 5));
       },
       "",
       "",
       {"unusable_segment_left_out: mic segment 1"},
       "mic",
       concat({constant(24000, 0), constant(24000, 22)}),
       ""},
      {"middle segment claiming 1 Hz, its sidecar telling its length",
       three_with_middle([](Session&, const fs::path& p) {
         // 30000 frames under a 1 Hz header. The sidecar's 24000 frames, not the file's 30000,
         // give the 1000 ms silent slot.
         testsupport::writeFile(p, caf_file(constant(30000, 22), 1));
         // byte_offset 48068 equals 68 + 2 × 24000, matching the frames_written the sidecar
         // claims.
         testsupport::writeFile(fs::path(p).replace_extension("checkpoint"),
                                "{\"schema_version\":1,\"segment_index\":2,\"frames_written\":24000,"
                                "\"byte_offset\":48068,\"wall_time_ms_at_checkpoint\":2000,"
                                "\"audio_time_ms_at_checkpoint\":1000,\"checkpoint_at_utc\":\"x\"}");
       }),
       "",
       "",
       {"implausible sample rate: 1Hz"},
       "mic",
       mic_with_silent_middle,
       ""},
      // Strays are judged by the session's evidence, here the other source.
      {"strays beyond one segment per source",
       [](Session& s) {
         s.segment("mic", 1, constant(24000, 11));
         s.segment("system", 1, constant(24000, 5));
         // Only one segment per source before them, so stray 50 would start at 1000 ms, right
         // after mic 1.
         s.segment("mic", 50, constant(2400, 1));
         s.segment("mic", 51, constant(2400, 1));
       },
       "",
       "",
       {"stray_segment_left_out: mic segment 50 (@mic/000050.caf) would start at 1000ms",
        "stray_segment_left_out: mic segment 51 (@mic/000051.caf)"},
       "mic",
       constant(24000, 11),
       ""},
      {"strays beyond two segments per source",
       [](Session& s) {
         for (int i = 1; i <= 2; ++i) {
           s.segment("mic", i, constant(24000, static_cast<std::int16_t>(10 + i)));
           s.segment("system", i, constant(24000, 5));
         }
         // Three strays, 3000 to 3002, after two segments per source; the first and the last are
         // checked by name.
         for (int i = 3000; i <= 3002; ++i) s.segment("mic", i, constant(2400, 1));
       },
       "",
       "",
       {"stray_segment_left_out: mic segment 3000", "stray_segment_left_out: mic segment 3002"},
       "mic",
       concat({constant(24000, 11), constant(24000, 12)}),
       ""},
      {"only an unusable segment",
       [](Session& s) { testsupport::writeFile(s.dir() / "mic" / "000001.caf", std::string(68 + 48000, '\0')); },
       "",
       "",
       {},
       "",
       {},
       "finalize failed: no source segments found",
       "warnings=[\"unusable_segment_left_out: mic segment 1 (@mic/000001.caf): not a CAF file; the source's audio "
       "ends before it, so nothing of it is kept\"]"},
      // A missing index takes the other source's slot of it, and says so.
      {"missing index without a manifest",
       three_with_middle([](Session&, const fs::path&) {}),
       "",
       "",
       // No clock tells whether the system's segment 2 covers the mic's
       // stretch: the session's evidence bounds the slot.
       {"segment_missing: mic segment 2: its file and sidecar are gone; nothing records its length",
        "default_segment_slot: mic segment 2: 1000ms of silence for 1 index nothing records"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"FIFO for a segment",
       three_with_middle([](Session&, const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): not a regular file"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"directory for a segment",
       three_with_middle([](Session&, const fs::path& p) { fs::create_directories(p); }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"dangling link for a segment",
       three_with_middle([](Session& s, const fs::path& p) { fs::create_symlink(s.dir() / "gone.caf", p); }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): No such file or directory"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"link loop for a segment",
       three_with_middle([](Session&, const fs::path& p) { fs::create_symlink(p, p); }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"rate of 0 Hz",
       three_with_middle(header(0, 1)),
       "",
       "",
       {"unreasonable sample rate: 0"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"rate that is not a number",
       three_with_middle(header(std::nan(""), 1)),
       "",
       "",
       {"unreasonable sample rate: NaN"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"negative rate",
       three_with_middle(header(-24000, 1)),
       "",
       "",
       {"unreasonable sample rate: -24000"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"rate of a million",
       three_with_middle(header(1e6, 1)),
       "",
       "",
       {"unreasonable sample rate: 1000000"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"no channel",
       three_with_middle(header(24000, 0)),
       "",
       "",
       {"unreasonable channel count: 0"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"nine channels",
       three_with_middle(header(24000, 9)),
       "",
       "",
       {"unreasonable channel count: 9"},
       "mic",
       mic_with_silent_middle,
       ""},
      // A torn segment keeps the length its sidecar vouches for; only what its
      // header says is the helper's own PCM is read as audio.
      {"middle segment torn to half",
       three_with_middle([](Session&, const fs::path& p) {
         // The file holds 12000 frames (500 ms), while its sidecar vouches for 24000 (1000 ms).
         // The missing 500 ms become silence right after them.
         testsupport::writeFile(p, caf_file(constant(12000, 22)));
         sidecar(p, 24000, 2000);
       }),
       "",
       "",
       {"segment_shorter_than_checkpoint: mic segment 2 (@mic/000002.caf) holds 500ms of the 1000ms its sidecar "
        "vouches for; the rest of its place is silence"},
       "mic",
       concat({constant(24000, 11), constant(12000, 22), constant(12000, 0), constant(24000, 33)}),
       ""},
      {"middle segment torn to nothing",
       three_with_middle([](Session&, const fs::path& p) {
         // An empty data section, while the sidecar vouches for 24000 frames, so the whole 1000 ms
         // slot is silence.
         testsupport::writeFile(p, caf_file({}));
         sidecar(p, 24000, 2000);
       }),
       "3000",
       "",
       {"segment_shorter_than_checkpoint: mic segment 2 (@mic/000002.caf) holds 0ms of the 1000ms"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"header of another format",
       three_with_middle([](Session&, const fs::path& p) {
         // Overwrites four bytes at offset 28 with "ulaw", which the expected warning reads back
         // as the format.
         testsupport::writeFile(p, patched_caf(constant(24000, 22), 28, "ulaw"));
       }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): expected linear PCM, got format ulaw; its "
        "place keeps 1000ms"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"header of 8-bit samples",
       three_with_middle([](Session&, const fs::path& p) {
         // One byte at offset 51 becomes 8, which the warning reads as the sample width.
         testsupport::writeFile(p, patched_caf(constant(24000, 22), 51, "\x08"));
       }),
       "",
       "",
       {"expected 16-bit samples, got 8 bits"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"header without its data chunk",
       three_with_middle([](Session&, const fs::path& p) {
         // Four bytes at offset 52 become "free", which the warning reads where the data chunk's
         // type is expected.
         testsupport::writeFile(p, patched_caf(constant(24000, 22), 52, "free"));
       }),
       "",
       "",
       {"expected data chunk, got free"},
       "mic",
       mic_with_silent_middle,
       ""},
      // Only the recording's own evidence places what file names alone place.
      // The middle mic segment is missing: the stray 896 indices on must not take its place.
      {"journal lines after the recording",
       three_with_middle([](Session& s, const fs::path&) {
         // Stray mic 900, while the middle mic file is absent.
         s.segment("mic", 900, constant(2400, 1));
         // Journal times count from t. Mic 3's record at t + 2900 and the helper's exit at t +
         // 3000 bound the recording at 3000 ms. The expected warnings keep that bound despite the
         // later lines, 600 s and 12 h on.
         const std::int64_t t = 1'700'000'000'000;
         s.journal_lines(journal_line(t,
                                      "\"type\":\"session_created\",\"session_id\":\"damaged\",\"mic_requested\":true,"
                                      "\"system_requested\":true") +
                         journal_line(t + 2900,
                                      "\"type\":\"segment_closed\",\"source\":\"mic\",\"index\":3,\"frames\":24000,"
                                      "\"duration_ms\":1000,\"bytes\":48068") +
                         journal_line(t + 3000, "\"type\":\"helper_exited\",\"code\":0") +
                         journal_line(t + 600'000, "\"type\":\"recovery_started\"") +
                         journal_line(t + 43'200'000,
                                      "\"type\":\"upload_failed\",\"reason\":\"offline\",\"attempt\":1,"
                                      "\"recoverable\":true") +
                         journal_line(t + 43'300'000, "\"type\":\"source_cleanup_completed\""));
       }),
       "",
       "",
       {"stray_segment_left_out: mic segment 900 (@mic/000900.caf) would start at 2000ms, in the time the session's "
        "evidence of 3000ms leaves for the missing mic segment 2",
        "segment_missing: mic segments 4-899: their files and sidecars are gone; nothing records their length",
        "default_segment_slot: mic segment 2: 1000ms of silence"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"stray vouching for itself",
       three_with_middle([](Session& s, const fs::path& p) {
         // Here the middle is whole: 24000 frames of 22.
         testsupport::writeFile(p, caf_file(constant(24000, 22)));
         // The stray brings its own sidecar claiming 27000000 ms of wall time. The expected
         // warning still bounds the session's evidence at 3000 ms.
         sidecar(s.segment("mic", 900, constant(2400, 1)), 2400, 27'000'000);
       }),
       "",
       "",
       {"stray_segment_left_out: mic segment 900 (@mic/000900.caf) would start at 3000ms, beyond the session's "
        "evidence of 3000ms"},
       "mic",
       concat({constant(24000, 11), constant(24000, 22), constant(24000, 33)}),
       ""},
      // A manifest record is bounded by the segment it records.
      {"manifest record of 10^9 frames",
       three_with_middle([](Session& s, const fs::path& p) {
         // The file holds 24000 frames while the record claims 10^9. The file's 1000 ms is kept.
         testsupport::writeFile(p, caf_file(constant(24000, 22)));
         s.manifest("{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"frames\":1000000000}\n");
       }),
       "3000",
       "",
       {"manifest_record_bounded: mic segment 2: its manifest record claims 1000000000 frames, more than a segment "
        "holds; "
        "its place keeps the 1000ms its file gives"},
       "mic",
       concat({constant(24000, 11), constant(24000, 22), constant(24000, 33)}),
       ""},
      {"manifest record of 10^15 frames",
       three_with_middle([](Session& s, const fs::path& p) {
         testsupport::writeFile(p, caf_file(constant(24000, 22)));
         // 10^15 frames in the record, bounded the same way by the file's 1000 ms.
         s.manifest("{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"frames\":1000000000000000}\n");
       }),
       "",
       "",
       {"manifest_record_bounded: mic segment 2"},
       "mic",
       concat({constant(24000, 11), constant(24000, 22), constant(24000, 33)}),
       ""},
      // Inputs that are links to another session's files are not this session's.
      {"linked folders and manifest",
       [](Session& s) {
         // The twin holds its own mic segments of value 44 and a manifest claiming 5000 ms for
         // system 2.
         const auto twin = s.dir() / "twin";
         for (int i = 1; i <= 3; ++i) {
           testsupport::writeFile(twin / "mic" / ("00000" + std::to_string(i) + ".caf"), caf_file(constant(24000, 44)));
           s.segment("system", i, constant(24000, static_cast<std::int16_t>(4 + i)));
         }
         testsupport::writeFile(twin / "manifest.jsonl", segment_closed("system", 2, 5000));
         // The session's mic directory and manifest are links into the twin. The plan finds no mic
         // segment, and the system keeps its own three seconds instead of the twin's 5000 ms.
         fs::create_directory_symlink(twin / "mic", s.dir() / "mic");
         fs::create_symlink(twin / "manifest.jsonl", s.dir() / "manifest.jsonl");
       },
       "",
       "recovery plan: mic_segments=0 system_segments=3 gaps=2 warnings=1 expected_ms=3000",
       {"symbolic_link_left_out: mic (@mic) is a symbolic link; that source has no segments",
        "manifest_left_out: manifest.jsonl (@manifest.jsonl): a symbolic link"},
       "system",
       concat({constant(24000, 5), constant(24000, 6), constant(24000, 7)}),
       ""},
      {"linked segment and sidecar",
       three_with_middle([](Session& s, const fs::path& p) {
         const auto twin = s.dir() / "twin";
         // A twin segment of 48000 frames with its own sidecar is linked in as mic 2, and that
         // sidecar is linked in as mic 3's.
         testsupport::writeFile(twin / "000002.caf", caf_file(constant(48000, 44)));
         sidecar(twin / "000002.caf", 48000, 2000);
         fs::create_symlink(twin / "000002.caf", p);
         fs::create_symlink(twin / "000002.checkpoint", s.dir() / "mic" / "000003.checkpoint");
       }),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): a symbolic link",
        "symbolic_link_left_out: mic segment 3's sidecar (@mic/000003.checkpoint) is a symbolic link; the segment "
        "is read without it"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"manifest that is a directory",
       silent_middle_and("manifest.jsonl", directory),
       "",
       "",
       {"manifest_left_out: manifest.jsonl (@manifest.jsonl)"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"manifest that is a FIFO",
       silent_middle_and("manifest.jsonl", fifo),
       "",
       "",
       {"manifest_left_out"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"journal that is a directory",
       silent_middle_and("journal.jsonl", directory),
       "",
       "",
       {"journal_left_out: journal.jsonl (@journal.jsonl) is a directory"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"journal that is a FIFO",
       silent_middle_and("journal.jsonl", fifo),
       "",
       "",
       {"journal_left_out: journal.jsonl (@journal.jsonl) is a FIFO"},
       "mic",
       mic_with_silent_middle,
       ""},
      // Segments under a millisecond keep their frames, not a whole millisecond.
      {"sub-millisecond segments in the manifest",
       [](Session& s) {
         // Each of the first two segments holds 12 frames, half a millisecond. The records give
         // duration_ms 1 but frames 12, and exactly 12 frames each are kept.
         s.segment("mic", 1, constant(12, 11));
         s.segment("mic", 2, constant(12, 12));
         s.segment("mic", 3, constant(24000, 33));
         s.manifest(std::string("{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":1,") +
                    "\"wall_clock_ms\":1,\"frames\":12,\"canonical_frames\":12,\"canonical_rate\":24000}\n" +
                    "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"duration_ms\":1,\"frames\":12}\n");
       },
       "",
       "",
       {},
       "mic",
       concat({constant(12, 11), constant(12, 12), constant(24000, 33)}),
       ""},
      {"missing leading segments",
       [](Session& s) {
         // Mic starts at index 3. The 1000 ms records of the absent 1 and 2 put 48000 zeros before
         // it.
         s.segment("mic", 3, constant(24000, 33));
         for (int i = 1; i <= 3; ++i) s.segment("system", i, constant(24000, static_cast<std::int16_t>(4 + i)));
         s.manifest(segment_closed("mic", 1, 1000) + segment_closed("mic", 2, 1000));
       },
       "3000",
       "",
       {},
       "mic",
       concat({constant(48000, 0), constant(24000, 33)}),
       ""},
      {"short segments without their manifest lines",
       [](Session& s) {
         // With no records, short segments are joined without padding: 12000 + 12000 frames.
         s.segment("mic", 1, constant(12000, 11));
         s.segment("mic", 2, constant(12000, 22));
         s.segment("system", 1, constant(24000, 5));
       },
       "",
       "",
       {},
       "mic",
       concat({constant(12000, 11), constant(12000, 22)}),
       ""},
      {"only empty segments, with a duration",
       [](Session& s) {
         // Only empty segments: the run fails even with a duration given.
         s.segment("mic", 1, {});
         s.segment("system", 1, {});
       },
       "3000",
       "",
       {},
       "",
       {},
       "finalize failed: no source segments found"},
      // What is not this session's own is neither changed nor taken for it.
      {"journal of another user",
       silent_middle_and("journal.jsonl", [](const fs::path& p) { testsupport::writeFile(p, "host line\n"); }),
       "",
       "",
       {"journal_not_written: journal.jsonl (@journal.jsonl): Permission denied (os error 13); the finalisation "
        "appends nothing to it"},
       "mic",
       mic_with_silent_middle,
       "",
       "",
       true},
      {"journal hard-linked to a file outside the session",
       silent_middle_and("journal.jsonl",
                         [&outside](const fs::path& p) {
                           // The journal is a hard link to a file outside the session. The inputs
                           // snapshot also checks that file for changes.
                           testsupport::writeFile(outside / "linked.jsonl", "host line\n");
                           fs::create_hard_link(outside / "linked.jsonl", p);
                         }),
       "",
       "",
       {"journal_not_written: journal.jsonl (@journal.jsonl): it has other hard links"},
       "mic",
       mic_with_silent_middle,
       ""},
      {"final directory copied in from a same-named session",
       [&](Session& s) {
         // The session's own middle mic file is 24000 zero frames.
         three_with_middle(
             [](Session&, const fs::path& p) { testsupport::writeFile(p, caf_file(constant(24000, 0))); })(s);
         // Same name, same length, other audio.
         Session twin("damaged");
         for (int i = 1; i <= 3; ++i) {
           twin.segment("mic", i, constant(24000, 40));
           twin.segment("system", i, constant(24000, 50));
         }
         // Finalising the twin first leaves a final directory for a same-named session.
         ASSERT_EQ(run_kelvaro({twin.dir().string()}).exitCode, 0);
         // That final directory is copied over this session's, so the run finds a report naming an
         // upload made from other segments.
         fs::copy(twin.final_dir(), s.final_dir(), fs::copy_options::recursive);
       },
       "",
       "",
       {"final_file_not_reused: final/upload.m4a is the file final/export-report.json names for this session, made "
        "from other segments than the session's as they stand; the session's journal does not record it being hashed "
        "here; it is kept as @final/upload.m4a.set-aside and rebuilt from what is left"},
       "mic",
       mic_with_silent_middle,
       ""},
      // Sessions recorded with pauses: every whole segment stays at its place.
      {"paused: a lost segment of both sources, its sidecars left",
       paused(false, remove({"mic/000002.caf", "system/000002.caf"})),
       "",
       "",
       {"unusable_segment_left_out: mic segment 2 (@mic/000002.caf): its file is missing; its place keeps 1803ms of "
        "silence"},
       "mic",
       mic_with_silent_second,
       ""},
      {"paused: a lost segment of both sources, its sidecars left, with the host's echo-risk line",
       paused(false,
              [&](Session& s) {
                // Both segment 2 files are removed before the echo-risk line is added; the
                // expected warning then names the system's missing file.
                remove({"mic/000002.caf", "system/000002.caf"})(s);
                s.echo_risk();
              }),
       "",
       "",
       {"unusable_segment_left_out: system segment 2 (@system/000002.caf): its file is missing"},
       "system",
       system_with_silent_second,
       ""},
      {"paused: a lost segment of both sources with its sidecars",
       paused(false,
              remove({"mic/000002.caf", "mic/000002.checkpoint", "system/000002.caf", "system/000002.checkpoint"})),
       "",
       "",
       // Both sources' segments 1 end, and both segments 3 start, at one
       // instant: both slots take the wall time between (the pauses around
       // segment 2 are nowhere recorded, so they are in it).
       {"segment_missing: mic segment 2: its file and sidecar are gone; its place keeps 3900ms of silence, as the "
        "wall times of the cuts both sources share leave",
        "segment_missing: system segment 2: its file and sidecar are gone; its place keeps 3900ms of silence"},
       "",
       {},
       "",
       "",
       false,
       [](const Session& s) {
         // Nothing says how long the lost one was: whatever it takes, every
         // other segment is there, and both sources keep them side by side.
         const auto mic = caf_samples(s.dir() / "mic_timeline.caf");
         const auto system = caf_samples(s.dir() / "system_timeline.caf");
         ASSERT_EQ(mic.size(), system.size());
         const std::size_t first = PausedSession::kFrames[0];
         const std::size_t rest = PausedSession::kFrames[2] + PausedSession::kFrames[3] + PausedSession::kFrames[4];
         ASSERT_GE(mic.size(), first + rest);
         // Whatever the slot took: only the other four segments' frames are fixed.
         const std::size_t lost = mic.size() - first - rest;
         // 4000 ms at 24 frames per millisecond is 96000 frames.
         EXPECT_LE(lost, 24U * 4000);  // at most the wall time between its neighbours
         for (const char* source : {"mic", "system"}) {
           // Expected for each source: its first segment, `lost` zeros, then its last three
           // segments, so the two sources stay aligned frame for frame.
           const auto full = PausedSession::timeline(source);
           Samples expected(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(first));
           expected.resize(first + lost, 0);
           expected.insert(expected.end(), full.end() - static_cast<std::ptrdiff_t>(rest), full.end());
           EXPECT_EQ(caf_samples(s.dir() / (std::string(source) + "_timeline.caf")), expected) << source;
         }
       }},
      {"paused: a lost mic segment with its sidecar, the system's beside it",
       paused(false, remove({"mic/000002.caf", "mic/000002.checkpoint"})),
       "",
       "",
       {"segment_slot_from_other_source: mic segment 2: 1803ms of silence, the length of system segment 2, "
        "recorded beside it"},
       "mic",
       mic_with_silent_second,
       ""},
      {"paused: a mic segment emptied",
       paused(false, [](Session& s) { testsupport::writeFile(s.dir() / "mic" / "000002.caf", ""); }),
       "",
       "",
       {"segment_shorter_than_checkpoint: mic segment 2 (@mic/000002.caf) holds 0ms of the 1803ms its sidecar "
        "vouches for"},
       "mic",
       mic_with_silent_second,
       ""},
      {"paused: a mic segment emptied, its sidecar lost, with the manifest",
       paused(true,
              [](Session& s) {
                // With the sidecar removed, the manifest record's 1803 ms is the only remaining
                // length.
                testsupport::writeFile(s.dir() / "mic" / "000002.caf", "");
                fs::remove(s.dir() / "mic" / "000002.checkpoint");
              }),
       "",
       "",
       {"segment_shorter_than_checkpoint: mic segment 2 (@mic/000002.caf) holds 0ms of the 1803ms its manifest "
        "record gives"},
       "mic",
       mic_with_silent_second,
       ""},
      {"paused: a mic segment cut inside its header",
       paused(false, [](Session& s) { fs::resize_file(s.dir() / "mic" / "000002.caf", 30); }),
       "",
       "",
       {"segment_shorter_than_checkpoint: mic segment 2 (@mic/000002.caf) holds 0ms"},
       "mic",
       mic_with_silent_second,
       ""},
      {"paused: a copy of a segment under a later index, its sidecar renamed, with the whole manifest",
       paused(true,
              [](Session& s) {
                // A byte copy of mic 3 at index 9, with a sidecar whose segment_index is changed
                // to 9 to match the file name.
                fs::copy_file(s.dir() / "mic" / "000003.caf", s.dir() / "mic" / "000009.caf");
                auto sidecar = testsupport::readFile(s.dir() / "mic" / "000003.checkpoint");
                // 17 is the length of the quoted key, colon and digit. The replacement has the
                // same length, so the rest of the sidecar is untouched.
                sidecar.replace(sidecar.find("\"segment_index\":3"), 17, "\"segment_index\":9");
                testsupport::writeFile(s.dir() / "mic" / "000009.checkpoint", sidecar);
              }),
       "",
       "",
       {"stray_segment_left_out: mic segment 9 (@mic/000009.caf) would start at 9000ms, beyond the session's "
        "evidence of 9000ms"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"paused: a copy of a segment under a later index, with the whole manifest",
       paused(true, [](Session& s) { fs::copy_file(s.dir() / "mic" / "000003.caf", s.dir() / "mic" / "000009.caf"); }),
       "",
       "",
       {"stray_segment_left_out: mic segment 9 (@mic/000009.caf)"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"paused: copies under other spellings of an index",
       paused(true,
              [](Session& s) {
                // Three names that look like indices 4 or 3: a leading plus, excess zeros and an
                // uppercase extension. Each holds a copy of mic 2; all must be left out, and the
                // timeline stays as recorded.
                for (const char* name : {"+000004.caf", "00000000000000000000003.caf", "000003.CAF"}) {
                  fs::copy_file(s.dir() / "mic" / "000002.caf", s.dir() / "mic" / name);
                }
              }),
       "",
       "",
       {"segment_file_left_out: @mic/+000004.caf: segment 4 is @mic/000004.caf; left out",
        "segment_file_left_out: @mic/00000000000000000000003.caf: segment 3 is @mic/000003.caf; left out",
        "segment_file_left_out: @mic/000003.CAF: a segment's name ends in .caf; left out"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"paused: a sidecar that is not UTF-8",
       paused(false,
              [](Session& s) { testsupport::writeFile(s.dir() / "mic" / "000003.checkpoint", "{\"frames\xff\":1}"); }),
       "",
       "",
       {"sidecar_left_out: mic segment 3's sidecar (@mic/000003.checkpoint) is no checkpoint that can be read; the "
        "segment is read without it"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"paused: a header claiming 1000 Hz, with the manifest",
       paused(true, header_of_1000_hz),
       "",
       "",
       {"segment_header_rate_contradicted: mic segment 3 (@mic/000003.caf): its header says 1000Hz, its sidecar "
        "and the source's other segments 24000Hz; read at 24000Hz"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"paused: a header claiming 1000 Hz",
       paused(false, header_of_1000_hz),
       "",
       "",
       {"segment_header_rate_contradicted: mic segment 3"},
       "mic",
       PausedSession::timeline("mic"),
       ""},
      {"only empty segments, without a duration",
       [](Session& s) { s.segment("mic", 1, {}); },
       "",
       "",
       {},
       "",
       {},
       "finalize failed: no source segments found"},
  };
  // The sources' entries with their kinds and the regular files' contents,
  // and the files outside the session.
  const auto inputs = [&outside](const Session& s) {
    // Maps each path to its contents if it is a regular file, or else to the number of its file
    // type. Any change to an entry or its kind then shows in the comparison.
    std::map<std::string, std::string> found;
    // Files outside the session are included to catch writes made through planted links.
    for (const auto& e : fs::recursive_directory_iterator(outside.path())) {
      found[e.path().string()] = testsupport::readFile(e.path());
    }
    for (const char* source : {"mic", "system"}) {
      // Using symlink_status, a source directory that is itself a link is skipped rather than
      // followed.
      if (!fs::is_directory(fs::symlink_status(s.dir() / source))) continue;
      for (const auto& e : fs::recursive_directory_iterator(s.dir() / source)) {
        // symlink_status records a link as a link, not as its target's kind.
        const auto kind = e.symlink_status().type();
        found[e.path().string()] = kind == fs::file_type::regular ? testsupport::readFile(e.path())
                                                                  : "kind " + std::to_string(static_cast<int>(kind));
      }
    }
    return found;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every session is named "damaged", the name the final-directory case's twin shares.
    Session s("damaged");
    c.make(s);
    std::vector<std::string> args{s.dir().string()};
    // An empty expected_ms passes no duration argument.
    if (!c.expected_ms.empty()) args.push_back(c.expected_ms);
    // The snapshot is taken after `make` and before the run, so only the run's own writes show.
    const auto before = inputs(s);
    std::optional<testsupport::RunResult> run;
    if (c.journal_denied) {
      // This returns no result where the harness cannot arrange such a user. The case is then
      // reported as skipped rather than failed.
      run = run_kelvaro_denied_journal(s, args);
      if (!run) {
        std::cout << "[  SKIPPED ] " << c.name << ": no way to run kelvaro as a user who may not append to it\n";
        continue;
      }
    } else {
      run = run_kelvaro(args);
    }
    const auto& r = *run;
    // No input changes, and nothing is written beside the session.
    EXPECT_EQ(inputs(s), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(s.tmp()), fs::directory_iterator()), 1);
    // A run may print nothing on stderr; the plan line is then empty.
    const std::string plan_line = r.errLines().empty() ? "" : r.errLines().front();
    if (!c.plan_line.empty()) {
      EXPECT_EQ(plan_line, c.plan_line);
    }
    // Expands each '@' to the session directory with a trailing separator, so "@mic/000002.caf"
    // becomes that directory's mic/000002.caf.
    const auto at_session = [&s](std::string text) {
      for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, (s.dir() / "").string());
      }
      return text;
    };
    if (!c.failure.empty()) {
      EXPECT_EQ(r.exitCode, 1);
      // A failing run prints exactly the plan line, then the warnings line if the case names one,
      // then the failure line.
      Lines expected{plan_line};
      if (!c.failure_warnings.empty()) expected.push_back(at_session(c.failure_warnings));
      expected.push_back(c.failure);
      EXPECT_EQ(r.errLines(), expected);
      // A failed run must leave no upload.
      EXPECT_FALSE(fs::exists(s.upload()));
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A run that already failed is not searched for warnings or timelines.
    if (r.exitCode != 0) continue;
    const std::string warnings = value_of(r, "warnings");
    // Each expected warning need only appear as a substring, so many cases list just its opening
    // words.
    for (const std::string& warning : c.warnings) {
      const std::string expected = at_session(warning);
      EXPECT_NE(warnings.find(expected), std::string::npos) << expected << "\n in " << warnings;
    }
    if (!c.source.empty()) {
      EXPECT_EQ(caf_samples(s.dir() / (c.source + "_timeline.caf")), c.timeline);
    }
    // Runs the case's extra check last, after the common checks.
    if (c.check) c.check(s);
  }
}

// A corrupt manifest record is quoted as it was written: converted, a
// figure that large would saturate and name a length no record gave.
TEST(KelvaroTimelines, BoundedManifestRecordIsQuotedAsWritten) {
  Session s;
  // Three 1 s mic segments holding 10, 20 and 30.
  for (int i = 1; i <= 3; ++i) s.segment("mic", i, constant(24000, static_cast<std::int16_t>(10 * i)));
  // Each record claims too much in a different field: 10^15 frames; 96000000 frames at 48000 Hz
  // (2000 s); and a wall_clock_ms equal to the largest 64-bit unsigned value.
  s.manifest(
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"frames\":1000000000000000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"canonical_frames\":96000000,"
      "\"canonical_rate\":48000}\n"
      "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":3,\"wall_clock_ms\":18446744073709551615}\n");
  const auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Each warning ends with the same clause: the file's own 1000 ms is kept.
  const std::string keeps = ", more than a segment holds; its place keeps the 1000ms its file gives\"";
  // Each figure is quoted digit for digit as written, and the rate is quoted beside the canonical
  // frames.
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"manifest_record_bounded: mic segment 1: its manifest record claims 1000000000000000 frames" + keeps +
                ", \"manifest_record_bounded: mic segment 2: its manifest record claims 96000000 frames at 48000 Hz" +
                keeps +
                ", \"manifest_record_bounded: mic segment 3: its manifest record claims 18446744073709551615ms" +
                keeps + "]");
  // Each segment keeps its own 24000 frames despite its record.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"),
            concat({constant(24000, 10), constant(24000, 20), constant(24000, 30)}));
}

}  // namespace
}  // namespace kelvarotest
