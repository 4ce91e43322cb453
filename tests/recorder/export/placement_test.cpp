#include "recorder/export/placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

namespace recorder::exporter {
namespace {

using recovery::CheckpointSidecar;
using recovery::RecoveryWarning;
using recovery::SegmentRecovery;
using recovery::SegmentSource;
using recovery::UnusableSegment;
using Segments = std::vector<SegmentRecovery>;

constexpr std::int64_t kUtcOrigin = 1'765'555'200'000;  // 2025-12-12T16:00:00Z

// A sidecar as the helper writes it at a segment's end: `start_ms` into the
// session, `frames` at `rate`.
CheckpointSidecar sidecar(std::uint64_t index, std::uint64_t frames, std::uint32_t rate, std::int64_t start_ms) {
  CheckpointSidecar s;
  s.schema_version = 1;
  s.segment_index = index;
  s.frames_written = frames;
  s.byte_offset = 68 + 2 * frames;
  s.audio_time_ms_at_checkpoint = static_cast<std::int64_t>(frames * 1000 / rate);
  s.wall_time_ms_at_checkpoint = start_ms + s.audio_time_ms_at_checkpoint;
  const std::int64_t utc = kUtcOrigin + s.wall_time_ms_at_checkpoint;
  char text[64];
  std::snprintf(text, sizeof text, "2025-12-12T16:%02lld:%02lld.%03lldZ", static_cast<long long>(utc / 60000 % 60),
                static_cast<long long>(utc / 1000 % 60), static_cast<long long>(utc % 1000));
  s.checkpoint_at_utc = text;
  return s;
}

SegmentRecovery segment(const char* source, std::uint64_t index, std::uint64_t frames, std::uint32_t rate,
                        std::optional<CheckpointSidecar> side = std::nullopt) {
  SegmentRecovery r;
  r.path = std::string("/s/") + source + "/" + std::to_string(index) + ".caf";
  r.index = index;
  r.frames = frames;
  r.bytes = frames == 0 ? 0 : 68 + 2 * frames;
  r.sample_rate = rate;
  r.sidecar = std::move(side);
  return r;
}

// A session of five 1 s slots per source (24 kHz) with pauses of 1, 2, 3 and
// 4 s between them; `keep` says which segments (and sidecars) are left.
struct Recording {
  static constexpr std::array<std::int64_t, 5> kStartMs{0, 2000, 5000, 9000, 14000};
  Segments mic, system;
  journal::JournalTimes journal{kUtcOrigin, kUtcOrigin + 15000, {}, {}};

  Recording(const std::vector<std::uint64_t>& mic_kept, const std::vector<std::uint64_t>& system_kept) {
    for (std::uint64_t k = 1; k <= 5; ++k) {
      const auto side = sidecar(k, 24000, 24000, kStartMs[k - 1]);
      if (std::count(mic_kept.begin(), mic_kept.end(), k)) mic.push_back(segment("mic", k, 24000, 24000, side));
      if (std::count(system_kept.begin(), system_kept.end(), k)) {
        system.push_back(segment("system", k, 24000, 24000, side));
      }
      if (k < 5) journal.pauses.push_back({kUtcOrigin + kStartMs[k - 1] + 1000, kUtcOrigin + kStartMs[k]});
    }
  }
};

std::optional<std::uint64_t> slot(const SourcePlacement& placed, std::uint64_t index) {
  const auto it = placed.slots.find(index);
  return it == placed.slots.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
}

bool names(const SessionPlacement& placed, const std::string& text) {
  return std::any_of(placed.findings.begin(), placed.findings.end(),
                     [&](const std::string& f) { return f.find(text) != std::string::npos; });
}

const std::vector<RecoveryWarning> kNoWarnings;

// The manifest as read_manifest gives it: besides the maps a test fills,
// every record listed in the file's order.
const SessionManifest* listed(SessionManifest& m) {
  std::size_t line = 0;
  for (auto [slots, lengths, spans, closed] :
       {std::tuple{&m.mic_slots, &m.mic_records, &m.times.mic_spans, &m.mic_closed},
        std::tuple{&m.system_slots, &m.system_records, &m.times.system_spans, &m.system_closed}}) {
    closed->clear();
    for (const auto& [index, frames] : *slots) {
      ClosedRecord record;
      record.index = index;
      record.slot_frames = frames;
      if (const auto it = lengths->find(index); it != lengths->end()) record.length = it->second;
      if (const auto it = spans->find(index); it != spans->end()) record.span = it->second;
      record.line = ++line;
      closed->push_back(record);
    }
  }
  return &m;
}

TEST(Placement, ALostFirstSegmentTakesTheOtherSourcesSlotAndIsNamed) {
  const Recording r({2, 3, 4, 5}, {1, 2, 3, 4, 5});
  const auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.mic, 1), 24000U);
  EXPECT_TRUE(names(placed, "segment_slot_from_other_source: mic segment 1: 1000ms"));
  EXPECT_EQ(plan_warning_count(kNoWarnings, placed), 1U);
}

TEST(Placement, EachLostSlotIsBoundedByItsOwnNeighboursLessTheJournalsPauses) {
  const Recording r({1, 3, 5}, {1, 3, 5});
  // With the journal's pause epochs each lost slot is its own second.
  auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &r.journal, true, true});
  for (const auto* side : {&placed.mic, &placed.system}) {
    EXPECT_EQ(slot(*side, 2), 24000U);
    EXPECT_EQ(slot(*side, 4), 24000U);
  }
  EXPECT_TRUE(names(placed, "segment_missing: mic segment 2: its file and sidecar are gone; its place keeps 1000ms"));
  // A pause the journal invents within segment 3's recording is said and changes nothing.
  auto invented = r.journal;
  invented.pauses.push_back({kUtcOrigin + 5450, kUtcOrigin + 5550, 9});
  placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &invented, true, true});
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  EXPECT_TRUE(names(placed, "journal_pause_left_out: journal.jsonl: pause epoch 9 lies within mic segment 3's"));
  // Without it, the pauses around each: never two gaps in one.
  placed = place_session({r.mic, r.system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.mic, 2), 24U * (5000 - 1000));
  EXPECT_EQ(slot(placed.mic, 4), 24U * (14000 - 6000));
  EXPECT_EQ(slot(placed.system, 2), slot(placed.mic, 2));
}

TEST(Placement, BytesPastASidecarThePausesAudioTimeConfirmsAreLeftOut) {
  // One source; segment 1 holds 500 frames more than its sidecar, and
  // segment 2's sidecar is lost: the pause between them began at 1000 ms of audio.
  Recording r({1, 2}, {});
  r.mic[0].frames = 24500;
  r.mic[1].sidecar.reset();
  r.journal.pauses.resize(1);
  r.journal.pauses[0] = {kUtcOrigin + 1000, kUtcOrigin + 2000, 1, 1000};
  auto placed = place_session({r.mic, {}, kNoWarnings, nullptr, &r.journal, true, false});
  EXPECT_EQ(placed.mic.segments[0].frames, 24000U);
  // (Its sidecar fixes the slot alone once the file's extra bytes give way.)
  EXPECT_TRUE(names(placed,
                    "segment_trailing_data_left_out: mic segment 1 (/s/mic/1.caf) holds 20ms more than its sidecar "
                    "says was written"));
  // A pause that began at another audio time confirms neither.
  r.journal.pauses[0].logical_ms = 1020;
  placed = place_session({r.mic, {}, kNoWarnings, nullptr, &r.journal, true, false});
  EXPECT_EQ(placed.mic.segments[0].frames, 24500U);
}

TEST(Placement, ALostSlotBeforeAPauseFillsTheAudioTimeTheJournalGivesThePause) {
  Recording r({2, 3, 4, 5}, {1, 2, 3, 4, 5});
  // The helper resumed 100 ms after the pause ended: the wall times leave 1100 ms.
  r.journal.pauses[0] = {kUtcOrigin + 1000, kUtcOrigin + 1900, 1, 1000};
  auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &r.journal, true, true});
  EXPECT_EQ(slot(placed.mic, 1), 24000U);
  EXPECT_TRUE(names(placed,
                    "segment_missing: mic segment 1: its file and sidecar are gone; its place keeps 1000ms of "
                    "silence, as the journal's pause after it leaves"));
  // With index 1 lost in both sources, the line's end meets index 2's
  // start: it is this pause's, and its audio time is where the pause lies.
  Recording both_lost({2, 3, 4, 5}, {2, 3, 4, 5});
  both_lost.journal.pauses[0] = r.journal.pauses[0];
  placed = place_session({both_lost.mic, both_lost.system, kNoWarnings, nullptr, &both_lost.journal, true, true});
  EXPECT_EQ(slot(placed.mic, 1), 24000U);
  EXPECT_EQ(slot(placed.system, 1), 24000U);
  EXPECT_TRUE(names(placed, "the journal's pause after it leaves"));
  // A line that no seal or start meets moves nothing: the walls alone bound the slots.
  const auto by_walls = place_session({both_lost.mic, both_lost.system, kNoWarnings, nullptr, nullptr, true, true});
  both_lost.journal.pauses[0] = {kUtcOrigin + 600, kUtcOrigin + 1500, 1, 600};
  placed = place_session({both_lost.mic, both_lost.system, kNoWarnings, nullptr, &both_lost.journal, true, true});
  EXPECT_EQ(slot(placed.mic, 1), slot(by_walls.mic, 1));
  EXPECT_EQ(slot(by_walls.mic, 1), 48000U);  // up to index 2's start
  EXPECT_EQ(slot(placed.system, 1), slot(by_walls.system, 1));
  // An early checkpoint copied over a later one keeps the later one's UTC
  // time: the clock the other sidecars agree on holds.
  auto& stale = *r.mic[0].sidecar;
  stale.frames_written = 12000;
  stale.byte_offset = 68 + 2 * 12000;
  stale.audio_time_ms_at_checkpoint = 500;
  stale.wall_time_ms_at_checkpoint = 2500;
  placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &r.journal, true, true});
  EXPECT_EQ(slot(placed.mic, 1), 24000U);
}

TEST(Placement, ATornFileWhoseCheckpointAndRecordAgreeOutweighsAPauseLineInventedOverARealOne) {
  Recording r({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5});
  SessionManifest manifest;
  constexpr std::uint64_t kHostBase = 7'000'000'000;
  for (std::uint64_t k = 1; k <= 5; ++k) {
    if (k < 5)
      r.journal.pauses[k - 1] = {r.journal.pauses[k - 1].start_utc_ms, r.journal.pauses[k - 1].end_utc_ms, k, 1000 * k};
    const std::uint64_t start_ns = kHostBase + static_cast<std::uint64_t>(Recording::kStartMs[k - 1]) * 1'000'000;
    for (auto [slots, records, spans] :
         {std::tuple{&manifest.mic_slots, &manifest.mic_records, &manifest.times.mic_spans},
          std::tuple{&manifest.system_slots, &manifest.system_records, &manifest.times.system_spans}}) {
      (*slots)[k] = 24000;
      (*records)[k] = {24000, 24000, 1000};
      (*spans)[k] = {start_ns, start_ns + 1'000'000'000};
    }
  }
  // The system's 2 torn to 0.1 s, its sidecar and record whole; the mic's 2
  // emptied, its record claiming six times its frames.
  r.system[1].frames = 2400;
  r.system[1].bytes = 68 + 2 * 2400;
  r.mic[1].frames = 0;
  r.mic[1].bytes = 68;
  manifest.mic_slots[2] = 144000;
  manifest.mic_records[2] = {144000, 24000, 6000};
  manifest.times.mic_spans[2] = {kHostBase + 2'000'000'000, kHostBase + 8'000'000'000};
  // A line of a pause that never was, over the real one after index 2, at
  // an audio time 1.5 s past it.
  r.journal.pauses.insert(r.journal.pauses.begin() + 1, {kUtcOrigin + 2900, kUtcOrigin + 4100, 9, 3500});
  const auto placed = place_session({r.mic, r.system, kNoWarnings, listed(manifest), &r.journal, true, true});
  EXPECT_EQ(slot(placed.system, 2), 24000U);
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
}

TEST(Placement, ASealThatGaveWayBeforeAnInventedPauseLineDidHoldsAgain) {
  // Index 2 of the mic lost with its sidecar; the system's 2 torn, its
  // sealed sidecar whole. A line of a pause that never was, within the real
  // one after index 2, gives 500 ms more audio there: the seal gives way to
  // it first, then it to the real line, and the seal holds again.
  Recording r({1, 3, 4, 5}, {1, 2, 3, 4, 5});
  for (std::uint64_t k = 1; k < 5; ++k)
    r.journal.pauses[k - 1].epoch = k, r.journal.pauses[k - 1].logical_ms = 1000 * k;
  r.system[1].frames = 2400;
  r.system[1].bytes = 68 + 2 * 2400;
  r.journal.pauses.push_back({kUtcOrigin + 3100, kUtcOrigin + 4900, 9, 2500});
  const auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &r.journal, true, true});
  EXPECT_EQ(slot(placed.system, 2), 24000U);
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
}

TEST(Placement, AnInventedPauseLineGivesWayToTheRealLinesAndTheSidecarItContradicts) {
  // A system-only session whose first file is lost, its sidecar kept. A
  // line of a pause that never was comes first in the journal, over the
  // real first one, 250 ms of audio past it: it alone contradicts the
  // sidecar and every real line after it, and it gives way, not they.
  Recording r({}, {2, 3, 4, 5});
  for (std::uint64_t k = 1; k < 5; ++k)
    r.journal.pauses[k - 1].epoch = k, r.journal.pauses[k - 1].logical_ms = 1000 * k;
  r.journal.pauses.insert(r.journal.pauses.begin(), {kUtcOrigin + 950, kUtcOrigin + 1700, 9, 1250});
  const std::vector<RecoveryWarning> warnings{UnusableSegment{"/s/system/1.caf", 1, SegmentSource::System,
                                                              "its file is missing", 24000, std::nullopt,
                                                              sidecar(1, 24000, 24000, 0)}};
  const auto placed = place_session({r.mic, r.system, warnings, nullptr, &r.journal, false, true});
  EXPECT_EQ(slot(placed.system, 1), 24000U);
  EXPECT_TRUE(names(placed, "pause epoch 9 gives an audio time the segments contradict"));
  EXPECT_FALSE(names(placed, "pause epoch 2 gives"));
}

// A 32 kHz segment as a recording under load left it, sealed at `wall_ms`.
SegmentRecovery sealed_at(const char* source, std::uint64_t index, std::uint64_t frames, std::int64_t wall_ms,
                          std::uint32_t rate = 32000) {
  return segment(source, index, frames, rate,
                 sidecar(index, frames, rate, wall_ms - static_cast<std::int64_t>(frames * 1000 / rate)));
}

TEST(Placement, AStartInsideAPauseNearerItsBeginningThanTheSealBeforeItOpenedAtTheResume) {
  // A recording's sidecars, index 6 of both lost. The mic's 4 is sealed at
  // the pause (5962 ms); its 5 was sealed late by an input switch, so the
  // mic's gap runs to 7559 ms. The system's 5 was sealed 242 ms before the
  // mic's 4 by an output switch, and its 7 starts 117 ms into the mic's gap:
  // it opened at the resume, and the lost 6 (39 ms) lies before the pause,
  // where the mic's frames fix it.
  const Segments mic{sealed_at("mic", 1, 32409, 1163), sealed_at("mic", 2, 29582, 2262),
                     sealed_at("mic", 3, 39685, 3764), sealed_at("mic", 4, 62272, 5962),
                     sealed_at("mic", 5, 2775, 7645)};
  const Segments system{sealed_at("system", 1, 32409, 1165), sealed_at("system", 2, 29582, 2270),
                        sealed_at("system", 3, 6052, 2630),  sealed_at("system", 4, 33633, 3769),
                        sealed_at("system", 5, 61009, 5720), sealed_at("system", 7, 159351, 11058)};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  ASSERT_TRUE(slot(placed.system, 6));
  EXPECT_NEAR(static_cast<double>(*slot(placed.system, 6)), 1263.0 * 24 / 32, 3.0);
}

TEST(Placement, ASegmentStartingNearerTheOthersSealThanItsOwnSealOpenedAtTheResume) {
  // A recording's sidecars, index 5 of both lost with the manifest and
  // journal. The mic's 4 is sealed at the last pause (5598 ms). The
  // system's 6 starts 42 ms after that seal and an output switch sealed it
  // 153 ms after: it opened at the resume, and the lost 5 fills the stretch
  // to the pause as the mic's 4 does.
  const Segments mic{sealed_at("mic", 1, 25645, 985), sealed_at("mic", 2, 29369, 2101),
                     sealed_at("mic", 3, 40157, 3584), sealed_at("mic", 4, 61435, 5598),
                     sealed_at("mic", 6, 150363, 10876)};
  const Segments system{sealed_at("system", 1, 25645, 1044), sealed_at("system", 2, 29369, 2105),
                        sealed_at("system", 3, 12165, 2652), sealed_at("system", 4, 27992, 3592),
                        sealed_at("system", 6, 3552, 5751),  sealed_at("system", 7, 161574, 10881)};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  ASSERT_TRUE(slot(placed.system, 5));
  EXPECT_NEAR(static_cast<double>(*slot(placed.system, 5)), 61435.0 * 24 / 32, 3.0);
}

TEST(Placement, AShortSegmentMeetingBothEndsOfAPauseLineLiesOnTheSideItMeetsNearer) {
  // A recording's sidecars and journal, index 5 of both lost with the
  // manifest. The system's 6 (63 ms) is sealed 6 ms before the last line
  // starts and starts 72 ms before it ends: the pause sealed it, and the
  // lost 5 and it fill the stretch the mic's 4 fills.
  const Segments mic{sealed_at("mic", 1, 33727, 1174), sealed_at("mic", 2, 29262, 2269),
                     sealed_at("mic", 3, 39803, 3767), sealed_at("mic", 4, 62285, 5970),
                     sealed_at("mic", 6, 157262, 11066)};
  const Segments system{sealed_at("system", 1, 33727, 1284), sealed_at("system", 2, 29262, 2338),
                        sealed_at("system", 3, 5295, 2633),  sealed_at("system", 4, 34508, 3817),
                        sealed_at("system", 6, 2022, 6022),  sealed_at("system", 7, 158506, 11070)};
  journal::JournalTimes journal{kUtcOrigin - 349, kUtcOrigin + 11169, {}, {}};
  for (const auto& [start, end, epoch, audio] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t, std::uint64_t>>{
           {1302, 1314, 1, 1053}, {2349, 2458, 2, 1967}, {3825, 3841, 3, 3210}, {6028, 6031, 4, 5156}}) {
    journal.pauses.push_back({kUtcOrigin + start, kUtcOrigin + end, epoch, audio});
  }
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  ASSERT_TRUE(slot(placed.system, 5));
  // Within the buffers at the cuts around it; after the pause it would take the 6's 63 ms more.
  EXPECT_NEAR(static_cast<double>(*slot(placed.system, 5)), 60263.0 * 24 / 32, 10.0 * 24);
}

TEST(Placement, OfTwoFilesAlikeTheOneOutlastingItsOwnCheckpointGivesWay) {
  // A recording's sidecars and journal, the manifest lost: the system's 2
  // holds 49 ms past its checkpoint, its 3 has no sidecar, the mic's 2 has
  // its wall time moved, and the journal's second pause lost its start
  // line. The journal's third pause leaves room for one of the two files
  // whole; the 2's own checkpoint says its rest was never written.
  const Segments mic{sealed_at("mic", 1, 83425, 2754), sealed_at("mic", 2, 34802, 4853 + 28219),
                     sealed_at("mic", 3, 70454, 7153), sealed_at("mic", 4, 96531, 10966)};
  Segments system{sealed_at("system", 1, 83425, 2756), sealed_at("system", 2, 34802, 4856),
                  segment("system", 3, 70454, 32000), sealed_at("system", 4, 96531, 11089)};
  system[1].frames += 1570;
  system[1].bytes += 2 * 1570;
  journal::JournalTimes journal{kUtcOrigin - 29, kUtcOrigin + 11165, {}, {}};
  journal.pauses.push_back({kUtcOrigin + 2773, kUtcOrigin + 3702, 1, 2607});
  journal.pauses.push_back({kUtcOrigin + 7161, kUtcOrigin + 7846, 3, 5895});
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  ASSERT_TRUE(slot(placed.system, 2) && slot(placed.system, 3));
  EXPECT_NEAR(static_cast<double>(*slot(placed.system, 2)), 34802.0 * 24 / 32, 1.0);
  EXPECT_NEAR(static_cast<double>(*slot(placed.system, 3)), 70454.0 * 24 / 32, 1.0);
  EXPECT_TRUE(names(placed, "segment_trailing_data_left_out: system segment 2"));
}

TEST(Placement, BytesPastACheckpointOfNoFramesAreLeftOut) {
  // The system's 2 closed empty at a resume; its file holds 6 ms appended
  // after its seal, which is the only checkpoint of no frames there is.
  Segments system{sealed_at("system", 1, 39691, 1331), sealed_at("system", 2, 0, 16351),
                  sealed_at("system", 3, 35471, 17500)};
  system[1].frames = 189;
  system[1].bytes = 68 + 2 * 189;
  const auto placed = place_session({{}, system, kNoWarnings, nullptr, nullptr, false, true});
  EXPECT_EQ(slot(placed.system, 2), 0U);
  EXPECT_TRUE(names(placed, "segment_trailing_data_left_out: system segment 2"));
}

TEST(Placement, AnEarlyCheckpointOfAnEmptiedFileCutsNothingOfTheOtherSourcesWholeFile) {
  // Index 3 between two pauses: the mic's file whole beside an early
  // checkpoint, the system's emptied beside one of half its frames.
  Recording r({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5});
  r.mic[2].sidecar = sidecar(3, 2400, 24000, 5000);
  r.system[2].frames = 0;
  r.system[2].bytes = 68;
  r.system[2].sidecar = sidecar(3, 12000, 24000, 5000);
  const auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, &r.journal, true, true});
  EXPECT_EQ(placed.mic.segments[2].frames, 24000U);
  EXPECT_EQ(slot(placed.mic, 3), 24000U);
  EXPECT_EQ(slot(placed.system, 3), 24000U);
  EXPECT_FALSE(names(placed, "segment_trailing_data_left_out: mic segment 3"));
}

TEST(Placement, AShortSegmentSealedLateAtAResumeStaysAfterThePause) {
  // A recording's sidecars and journal, the mic's 4 lost with the manifest.
  // The mic's 5 (84 ms) opened at the last resume and was sealed 1.2 s
  // later by an input switch, so its wall time is set aside as out of
  // order; its 6 starts 117 ms after the journal's line ends. The boundary
  // may lie before the 5 as well as after it, and the lost 4 fills the
  // stretch to the pause.
  const Segments mic{sealed_at("mic", 1, 32932, 1164), sealed_at("mic", 2, 29146, 2269),
                     sealed_at("mic", 3, 39735, 3762), sealed_at("mic", 5, 2713, 7657),
                     sealed_at("mic", 6, 156268, 10972)};
  const Segments system{sealed_at("system", 1, 32932, 1173),  sealed_at("system", 2, 29146, 2279),
                        sealed_at("system", 3, 7131, 2664),   sealed_at("system", 4, 32604, 3773),
                        sealed_at("system", 5, 61292, 5738),  sealed_at("system", 6, 1667, 5966),
                        sealed_at("system", 7, 158981, 10983)};
  journal::JournalTimes journal{kUtcOrigin - 366, kUtcOrigin + 11014, {}, {}};
  for (const auto& [start, end, epoch, audio] :
       std::vector<std::tuple<std::int64_t, std::int64_t, std::uint64_t, std::uint64_t>>{
           {1183, 1277, 1, 1029}, {2292, 2432, 2, 1939}, {3784, 3803, 3, 3180}, {5971, 5972, 4, 5147}}) {
    journal.pauses.push_back({kUtcOrigin + start, kUtcOrigin + end, epoch, audio});
  }
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  ASSERT_TRUE(slot(placed.mic, 4));
  EXPECT_NEAR(static_cast<double>(*slot(placed.mic, 4)), 62959.0 * 24 / 32, 3.0);
}

TEST(Placement, AtTheStopTheSourceTheRecordsShowEndingLaterLiesThatMuchPast) {
  // A recording at 22.05 kHz, the mic's 1 lost with its sidecar, the
  // manifest and journal kept. At the stop the records show the mic's audio ending
  // 26 ms after the system's: its 1 keeps its record's length, not 26 ms less.
  const Segments mic{sealed_at("mic", 2, 73401, 3849, 22050)};
  const Segments system{sealed_at("system", 1, 1496, 458, 22050), sealed_at("system", 2, 26290, 1671, 22050),
                        sealed_at("system", 3, 46528, 3780, 22050)};
  SessionManifest manifest;
  constexpr std::uint64_t kMs = 1'000'000;
  for (const auto& [slots, records, spans, index, frames, start, end] : std::vector<
           std::tuple<std::map<std::uint64_t, std::uint64_t>*, decltype(manifest.mic_records)*,
                      decltype(manifest.times.mic_spans)*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>>{
           {&manifest.mic_slots, &manifest.mic_records, &manifest.times.mic_spans, 1, 1496, 35958993, 35959060},
           {&manifest.mic_slots, &manifest.mic_records, &manifest.times.mic_spans, 2, 73401, 35959122, 35962451},
           {&manifest.system_slots, &manifest.system_records, &manifest.times.system_spans, 1, 1496, 35958993,
            35959060},
           {&manifest.system_slots, &manifest.system_records, &manifest.times.system_spans, 2, 26290, 35959122,
            35960315},
           {&manifest.system_slots, &manifest.system_records, &manifest.times.system_spans, 3, 46528, 35960315,
            35962425}}) {
    (*slots)[index] = frames;
    (*records)[index] = {frames, 22050, end - start};
    (*spans)[index] = {start * kMs, end * kMs};
  }
  journal::JournalTimes journal{kUtcOrigin, kUtcOrigin + 3900, {}, {}};
  journal.pauses.push_back({kUtcOrigin + 470, kUtcOrigin + 487, 1, 67});
  const auto placed = place_session({mic, system, kNoWarnings, listed(manifest), &journal, true, true});
  ASSERT_TRUE(slot(placed.mic, 1));
  // (The stamps here are whole milliseconds: within one.)
  EXPECT_NEAR(static_cast<double>(*slot(placed.mic, 1)), 1496.0 * 24000 / 22050, 24.0);
}

TEST(Placement, AJournalLineASealLiesNearOnlyAsNearAsASealLagsPlacesACutExactAllTheSame) {
  // A recording under load, index 2 lost in both sources with the manifest,
  // the mic's 3 sidecar's wall time moved 20 s off the clock. The system's
  // 3 starts 156 ms after the journal's second line ends (its seal written
  // late at the stop): no nearer than a seal may lag, yet the cuts around
  // that line fix each source's boundary at it, and its audio time fixes
  // the lost slots.
  auto moved = sealed_at("mic", 3, 346183, 17314, 48000);
  moved.sidecar->wall_time_ms_at_checkpoint += 20000;
  const Segments mic{sealed_at("mic", 1, 144680, 3310, 48000), moved};
  const Segments system{sealed_at("system", 1, 144680, 3408, 48000), sealed_at("system", 3, 346183, 17372, 48000)};
  journal::JournalTimes journal{kUtcOrigin - 1822, kUtcOrigin + 17421, {}, {}};
  journal.pauses.push_back({kUtcOrigin + 3437, kUtcOrigin + 4404, 1, 3014});
  journal.pauses.push_back({kUtcOrigin + 9321, kUtcOrigin + 10004, 2, 7827});
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  for (const auto* side : {&placed.mic, &placed.system}) {
    ASSERT_TRUE(slot(*side, 2));
    EXPECT_NEAR(static_cast<double>(*slot(*side, 2)), 24.0 * (7827 - 3014), 72.0);
  }
}

TEST(Placement, AStartAnotherLineMeetsConfirmsNoInventedLineNearIt) {
  // A recording, index 2 lost in both sources with the manifest. A line of a
  // pause that never was lies inside the lost slots, ending 329 ms before
  // the mic's 3 starts; the real line after them ends 64 ms before it. That
  // start is the real line's: the invented one is met by nothing, and the
  // sources stay together.
  const Segments mic{sealed_at("mic", 1, 216080, 4677, 48000), sealed_at("mic", 3, 345999, 18694, 48000)};
  const Segments system{sealed_at("system", 1, 216080, 4686, 48000), sealed_at("system", 3, 345999, 18868, 48000)};
  journal::JournalTimes journal{kUtcOrigin - 398, kUtcOrigin + 18960, {}, {}};
  journal.pauses.push_back({kUtcOrigin + 4701, kUtcOrigin + 5822, 1, 4501});
  journal.pauses.push_back({kUtcOrigin + 10200, kUtcOrigin + 11157, 4, 8829});
  journal.pauses.push_back({kUtcOrigin + 10692, kUtcOrigin + 11422, 2, 9306});
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  for (const auto* side : {&placed.mic, &placed.system}) {
    ASSERT_TRUE(slot(*side, 2));
    EXPECT_NEAR(static_cast<double>(*slot(*side, 2)), 24.0 * (9306 - 4501), 72.0);
  }
}

TEST(Placement, ASidecarBeyondAllTheOtherSourceHoldsBoundsOnlyWhereItsClockRunsOn) {
  // The mic's 3 lies beyond the system's last index. Its clock runs on from
  // the session's: it bounds the slot it follows, pauses included (it may
  // land late, never early).
  Recording r({1, 3}, {1});
  auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.mic, 2), 24U * (5000 - 1000));
  // A copy of segment 1 with its sidecar, named 3, starts back where segment 1 lay: it bounds nothing.
  r.mic[1].sidecar = sidecar(3, 24000, 24000, 0);
  placed = place_session({r.mic, r.system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_FALSE(slot(placed.mic, 2));
  // With one source its own sidecars bound what it lost, pauses included.
  r.mic[1].sidecar = sidecar(3, 24000, 24000, 5000);
  placed = place_session({r.mic, {}, kNoWarnings, nullptr, nullptr, true, false});
  EXPECT_EQ(slot(placed.mic, 2), 24U * (5000 - 1000));
  EXPECT_TRUE(placed.system.table.empty());
}

TEST(Placement, AnEmptiedSegmentKeepsItsSlotAtTheSessionsRate) {
  // Recorded at 48 kHz: the emptied segment's sidecar frames are 48 kHz frames.
  Segments mic{segment("mic", 1, 48000, 48000), segment("mic", 2, 0, 24000, sidecar(2, 96000, 48000, 3000)),
               segment("mic", 3, 48000, 48000)};
  auto placed = place_session({mic, {}, kNoWarnings, nullptr, nullptr, true, false});
  ASSERT_EQ(placed.mic.segments.size(), 3U);
  EXPECT_EQ(placed.mic.segments[1].sample_rate, 48000U);
  EXPECT_EQ(placed.mic.segments[1].checkpoint_frames, 96000U);
  EXPECT_TRUE(names(placed, "mic segment 2 (/s/mic/2.caf) holds 0ms of the 2000ms its sidecar vouches for"));
  // Without its sidecar, and with no clock to say whether the system's
  // segment 2 covers the same stretch, the other source lends it nothing.
  mic[1].sidecar.reset();
  Segments system{segment("system", 1, 48000, 48000), segment("system", 2, 96000, 48000),
                  segment("system", 3, 48000, 48000)};
  placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_FALSE(placed.mic.segments[1].checkpoint_frames);
  // Where the sidecars show both sources' segments 1 ending together, and
  // both segments 3 starting together, the system's segment 2 is its stretch.
  mic[0].sidecar = sidecar(1, 48000, 48000, 0);
  mic[2].sidecar = sidecar(3, 48000, 48000, 3000);
  for (std::uint64_t k = 1; k <= 3; ++k)
    system[k - 1].sidecar = sidecar(k, system[k - 1].frames, 48000, k == 1 ? 0 : 1000 * (2 * k - 3));
  placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(placed.mic.segments[1].checkpoint_frames, 96000U);
  EXPECT_TRUE(names(placed, "mic segment 2 (/s/mic/2.caf) holds 0ms of the 2000ms system segment 2, recorded beside"));
}

TEST(Placement, AHeaderTheManifestRecordContradictsIsReadAtTheRecordsRate) {
  const Segments mic{segment("mic", 1, 24000, 24000), segment("mic", 2, 24000, 12000)};
  SessionManifest manifest;
  for (std::uint64_t k = 1; k <= 2; ++k) {
    manifest.mic_slots[k] = 24000;
    manifest.mic_records[k] = {24000, 24000};
  }
  const auto placed = place_session({mic, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].sample_rate, 24000U);
  EXPECT_TRUE(names(placed,
                    "segment_header_rate_contradicted: mic segment 2 (/s/mic/2.caf): its header says "
                    "12000Hz, its manifest record 24000Hz; read at 24000Hz"));
}

TEST(Placement, AHeaderItsOwnSidecarConfirmsStandsAgainstTheRestOfTheSession) {
  // The system's first file emptied, its second's header says half its rate:
  // the one other header with audio must not outvote the mic's own sidecar.
  const Segments mic{segment("mic", 1, 73627, 24000, sidecar(1, 73627, 24000, 0))};
  Segments system{segment("system", 1, 0, 24000, sidecar(1, 73627, 24000, 0)), segment("system", 2, 100954, 12000)};
  system[0].bytes = 68;
  auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(placed.mic.segments[0].sample_rate, 24000U);
  EXPECT_EQ(placed.system.segments[1].sample_rate, 24000U);
  EXPECT_FALSE(names(placed, "mic segment 1 (/s/mic/1.caf): its header says"));
  // Nor where the other header's own record confirms it too.
  SessionManifest manifest;
  manifest.system_slots[2] = 201908;
  manifest.system_records[2] = {100954, 12000};
  placed = place_session({mic, system, kNoWarnings, listed(manifest), nullptr, true, true});
  EXPECT_EQ(placed.mic.segments[0].sample_rate, 24000U);
  EXPECT_EQ(placed.system.segments[1].sample_rate, 12000U);
}

TEST(Placement, AHeaderWithNothingOfItsOwnIsReadAtTheRateTheSessionConfirms) {
  // A recording killed just after the system's output switched: its short
  // last segment left no sidecar and no record, and its header says half
  // the rate the other headers, the sidecar and the record agree on.
  const Segments mic{segment("mic", 1, 103177, 24000)};
  const Segments system{segment("system", 1, 104440, 24000, sidecar(1, 104440, 24000, 0)),
                        segment("system", 2, 609, 12000)};
  SessionManifest manifest;
  manifest.system_slots[1] = 104440;
  manifest.system_records[1] = {104440, 24000, 4351};
  auto placed = place_session({mic, system, kNoWarnings, listed(manifest), nullptr, true, true});
  EXPECT_EQ(placed.system.segments[1].sample_rate, 24000U);
  EXPECT_TRUE(names(placed,
                    "segment_header_rate_contradicted: system segment 2 (/s/system/2.caf): its header says "
                    "12000Hz, the session's other segments 24000Hz; read at 24000Hz"));
  // A record of its own that gives its header's rate confirms the header.
  manifest.system_slots[2] = 1218;
  manifest.system_records[2] = {609, 12000, 50};
  placed = place_session({mic, system, kNoWarnings, listed(manifest), nullptr, true, true});
  EXPECT_EQ(placed.system.segments[1].sample_rate, 12000U);
}

TEST(Placement, ASidecarClaimingMoreThanASegmentIsSetAside) {
  CheckpointSidecar huge = sidecar(2, 1'000'000'000'000ULL, 24000, 2000);
  const Segments mic{segment("mic", 1, 24000, 24000), segment("mic", 2, 100, 24000, huge),
                     segment("mic", 3, 24000, 24000)};
  const auto placed = place_session({mic, {}, kNoWarnings, nullptr, nullptr, true, false});
  EXPECT_TRUE(names(placed, "sidecar_left_out: mic segment 2's sidecar"));
  EXPECT_EQ(placed.mic.segments[1].checkpoint_frames, std::nullopt);
  EXPECT_EQ(slot(placed.mic, 2), 100U);  // what its file holds
}

TEST(Placement, ARenamedSegmentIsPlacedAtItsSidecarsIndex) {
  Recording r({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5});
  r.mic[2].index = 9;  // 000003.caf and its sidecar renamed 000009
  r.mic[2].path = "/s/mic/9.caf";
  std::rotate(r.mic.begin() + 2, r.mic.begin() + 3, r.mic.end());
  const auto placed = place_session({r.mic, r.system, kNoWarnings, nullptr, nullptr, true, true});
  ASSERT_EQ(placed.mic.segments.size(), 5U);
  EXPECT_EQ(placed.mic.segments[2].index, 3U);
  EXPECT_TRUE(names(placed, "segment_placed_by_sidecar: mic segment 3 (/s/mic/9.caf)"));
}

TEST(Placement, ALostSegmentWhoseSidecarRemainsIsCountedOnce) {
  const Recording r({1, 3}, {1, 2, 3});
  const std::vector<RecoveryWarning> warnings{UnusableSegment{"/s/mic/2.caf", 2, SegmentSource::Mic,
                                                              "its file is missing", 24000, std::nullopt,
                                                              sidecar(2, 24000, 24000, 2000)}};
  const auto placed = place_session({r.mic, r.system, warnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  EXPECT_EQ(plan_warning_count(warnings, placed), 1U);
  EXPECT_TRUE(names(placed,
                    "unusable_segment_left_out: mic segment 2 (/s/mic/2.caf): its file is missing; its "
                    "place keeps 1000ms of silence"));
}

// A device change rotates one source alone: the same index of the two
// sources then covers different stretches of the session clock.
TEST(Placement, AnIndexTheOtherSourceRotatedAloneIsNoLossOfThisOne) {
  // The mic records 0-3 s in one segment; the system's output switched at 1 s.
  const Segments mic{segment("mic", 1, 72000, 24000, sidecar(1, 72000, 24000, 0))};
  const Segments system{segment("system", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                        segment("system", 2, 48000, 24000, sidecar(2, 48000, 24000, 1000))};
  auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(placed.mic.table.size(), 1U);
  EXPECT_TRUE(placed.findings.empty()) << placed.findings.front();
  // A mic that stopped at 1 s while the system ran on lost its end.
  const Segments short_mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0))};
  placed = place_session({short_mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_TRUE(names(placed, "segment_missing: mic segment 2"));
}

TEST(Placement, TheOtherSourcesSlotIsBorrowedOnlyWhereTheClockDoesNotSetThemApart) {
  // Mic 1 0-1 s, mic 2 (lost with its sidecar) 1-2 s, mic 3 2-3 s; the
  // system's output switched at 1.5 s, so its 2 covers 1-1.5 s only.
  const Segments mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                     segment("mic", 3, 24000, 24000, sidecar(3, 24000, 24000, 2000))};
  const Segments system{segment("system", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                        segment("system", 2, 12000, 24000, sidecar(2, 12000, 24000, 1000)),
                        segment("system", 3, 36000, 24000, sidecar(3, 36000, 24000, 1500))};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  EXPECT_TRUE(names(placed, "segment_missing: mic segment 2: its file and sidecar are gone; its place keeps 1000ms"));
}

TEST(Placement, APauseTheHostEndedAsItBeganIsACutWhereTheOtherSourcesSealMeetsItsOwn) {
  // Mic 1 0-1 s; the host paused and resumed at once at 1 s, the system's
  // seal written 170 ms after the mic's on a loaded machine; then a pause
  // from 2 s to 3 s. Mic 2 and the system's 1 (0.4 s, before an output
  // switch) are lost with their sidecars, and no host file is left.
  const Segments mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                     segment("mic", 3, 24000, 24000, sidecar(3, 24000, 24000, 3000))};
  const Segments system{segment("system", 2, 14400, 24000, sidecar(2, 14400, 24000, 570)),
                        segment("system", 3, 24000, 24000, sidecar(3, 24000, 24000, 1020)),
                        segment("system", 4, 24000, 24000, sidecar(4, 24000, 24000, 3000))};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.system, 1), 9600U);
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
}

TEST(Placement, ALastSidecarAfterASealWrittenLateStillEndsItsSourceAtTheStop) {
  // Index 1 of both lost with their sidecars, no host file. The system's 2
  // runs 1.8-5.8 s; the mic's 2, 2 s, was sealed by a device change 1.5 s
  // after its audio, overlapping its 3 (3.8-5.8 s), which is beyond the
  // system's last index: the stop still seals both.
  const Segments mic{segment("mic", 2, 48000, 24000, sidecar(2, 48000, 24000, 3500)),
                     segment("mic", 3, 48000, 24000, sidecar(3, 48000, 24000, 3800))};
  const Segments system{segment("system", 2, 96000, 24000, sidecar(2, 96000, 24000, 1800))};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  ASSERT_TRUE(slot(placed.mic, 1).has_value());
  EXPECT_EQ(slot(placed.mic, 1), slot(placed.system, 1));
}

TEST(Placement, APausesAudioTimeHoldsWhereOneSourceEndedBeforeIt) {
  // The system's 1 runs to the pause at 2002 ms of audio, sealed 300 ms
  // late; its 2, after the pause, is lost, and so is the mic's 2 before it.
  // The journal's audio time rounds down each of the mic's segments'
  // milliseconds.
  const Segments mic{segment("mic", 1, 24045, 24000, sidecar(1, 24045, 24000, 0)),
                     segment("mic", 3, 24000, 24000, sidecar(3, 24000, 24000, 3000))};
  const Segments system{segment("system", 1, 48090, 24000, sidecar(1, 48090, 24000, 300))};
  journal::JournalTimes journal{kUtcOrigin, kUtcOrigin + 4000, {{kUtcOrigin + 2002, kUtcOrigin + 3000, 1, 2002}}, {}};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, &journal, true, true});
  EXPECT_FALSE(names(placed, "journal_pause_left_out"));
  EXPECT_NEAR(static_cast<double>(slot(placed.mic, 2).value_or(0)), 24045.0, 2 * 24.0 + 2);
}

TEST(Placement, ASlotLostAtAResumeTakesTheFramesTheCutsAroundItLeave) {
  // Paused from 1 s to 2 s. The system's 2, opened at the resume, held 53
  // frames before its device was rebuilt; its 3 starts 2 ms after the mic's
  // 2, as near as a clock shows one instant.
  const Segments mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                     segment("mic", 2, 48000, 24000, sidecar(2, 48000, 24000, 2000))};
  const Segments system{segment("system", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                        segment("system", 3, 47947, 24000, sidecar(3, 47947, 24000, 2002))};
  const auto placed = place_session({mic, system, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(slot(placed.system, 2), 53U);
}

TEST(Placement, EvidenceThatOtherEvidenceContradictsIsLeftOut) {
  const Segments mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
                     segment("mic", 2, 24000, 24000, sidecar(2, 24000, 24000, 1000)), segment("mic", 3, 24000, 24000)};
  SessionManifest manifest;
  // Index 1 claims 1.3 times what its file and sidecar agree on; index 3's
  // frames disagree with its own duration.
  manifest.mic_slots = {{1, 31200}, {2, 24000}, {3, 48000}};
  manifest.mic_records = {{1, {31200, 24000, 1300}}, {2, {24000, 24000, 1000}}, {3, {48000, 24000, 1000}}};
  auto placed = place_session({mic, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(slot(placed.mic, 1), 24000U);  // what its file and sidecar hold
  EXPECT_EQ(placed.mic.segments[0].checkpoint_frames, std::nullopt);
  EXPECT_TRUE(names(placed,
                    "manifest_record_left_out: mic segment 1: its manifest record gives 1300ms, but its file "
                    "and its sidecar agree on 1000ms"));
  EXPECT_TRUE(names(placed, "manifest_record_left_out: mic segment 3: its manifest record gives 48000 frames"));
  EXPECT_EQ(slot(placed.mic, 3), 24000U);
  // A stale checkpoint of a lost file gives way to the record made as it closed.
  const Segments lost{mic[0], mic[2]};
  const std::vector<RecoveryWarning> warnings{UnusableSegment{"/s/mic/2.caf", 2, SegmentSource::Mic,
                                                              "its file is missing", 12000, std::nullopt,
                                                              sidecar(2, 12000, 24000, 1000)}};
  placed = place_session({lost, {}, warnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  // Nor does it to one whose frames claim more than a segment holds, where
  // its duration and its host clock stamps agree on its length.
  SessionManifest lying = manifest;
  lying.mic_slots[2] = 6 * 720000;
  lying.mic_records[2] = {6 * 720000, 24000, 1000};
  lying.times.mic_spans[2] = {7'000'000'000, 8'000'000'000};
  placed = place_session({lost, {}, warnings, listed(lying), nullptr, true, false});
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  EXPECT_TRUE(names(placed,
                    "manifest_record_bounded: mic segment 2: its manifest record claims 4320000 frames, more than a "
                    "segment holds; the index takes the 1000ms its duration and host clock stamps agree on"));
  // Bytes appended to a file whose sidecar and record agree are left out.
  Segments appended = mic;
  appended[1].frames = 25000;
  placed = place_session({appended, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].frames, 24000U);
  EXPECT_TRUE(names(placed, "segment_trailing_data_left_out: mic segment 2 (/s/mic/2.caf) holds 41ms more"));
  // So they are past a record its host clock stamps confirm, whose sidecar is an early checkpoint.
  appended[1].sidecar = sidecar(2, 12000, 24000, 1000);
  manifest.times.mic_spans[2] = {7'000'000'000, 8'000'000'000};
  placed = place_session({appended, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].frames, 24000U);
  // And past what a record's duration and host clock stamps agree on against its frames.
  appended[1].sidecar.reset();
  manifest.mic_slots[2] = 144000;
  manifest.mic_records[2] = {144000, 24000, 1000};
  placed = place_session({appended, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].frames, 24000U);
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
  // And past a final sidecar whose length the record's duration and stamps
  // confirm, though the record's frames lie.
  appended[1].sidecar = sidecar(2, 24000, 24000, 1000);
  manifest.mic_slots[2] = 31200;
  manifest.mic_records[2] = {31200, 24000, 1000};
  placed = place_session({appended, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].frames, 24000U);
  EXPECT_TRUE(names(placed, "segment_trailing_data_left_out: mic segment 2 (/s/mic/2.caf) holds 41ms more"));
  // Or, with no sidecar, by those alone.
  appended[1].sidecar.reset();
  placed = place_session({appended, {}, kNoWarnings, listed(manifest), nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[1].frames, 24000U);
  // With no record, so they are past a final sidecar the other source's segment of the same stretch confirms.
  Recording both({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5});
  both.system[1].frames = 25000;
  placed = place_session({both.mic, both.system, kNoWarnings, nullptr, &both.journal, true, true});
  EXPECT_EQ(placed.system.segments[1].frames, 24000U);
  EXPECT_TRUE(names(placed,
                    "segment_trailing_data_left_out: system segment 2 (/s/system/2.caf) holds 41ms more than its "
                    "sidecar and mic segment 2, recorded beside it, say was written"));
  // With no sidecar either, where pauses seal both sources' segments of the index at both ends.
  both.system[1].sidecar.reset();
  placed = place_session({both.mic, both.system, kNoWarnings, nullptr, &both.journal, true, true});
  EXPECT_EQ(placed.system.segments[1].frames, 24000U);
  EXPECT_TRUE(names(placed,
                    "segment_trailing_data_left_out: system segment 2 (/s/system/2.caf) holds 41ms more than mic "
                    "segment 2, recorded beside it between the same pauses, says was written"));
  // Not where the two sources rotate at their own instants, with no pause between.
  Segments rotated = both.system;
  for (auto* list : {&both.mic, &rotated}) {
    const std::int64_t own_instant = list == &rotated ? 300 : 0;
    for (auto& s : *list) {
      s.sidecar = sidecar(s.index, 24000, 24000, 1000 * static_cast<std::int64_t>(s.index - 1) + own_instant);
    }
  }
  rotated[1].sidecar.reset();
  // (The mic runs on past the system's stop: no cut both share ends the stretch.)
  Segments runs_on = both.mic;
  runs_on.push_back(segment("mic", 6, 24000, 24000, sidecar(6, 24000, 24000, 5000)));
  placed = place_session({runs_on, rotated, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(placed.system.segments[1].frames, 25000U);
  // Where both rotate at one instant, the cuts around the index hold 1000 frames fewer.
  for (auto& s : rotated) {
    if (s.sidecar) s.sidecar = sidecar(s.index, 24000, 24000, 1000 * static_cast<std::int64_t>(s.index - 1));
  }
  placed = place_session({both.mic, rotated, kNoWarnings, nullptr, nullptr, true, true});
  EXPECT_EQ(placed.system.segments[1].frames, 24000U);
  EXPECT_TRUE(names(placed, "segment_trailing_data_left_out: system segment 2 (/s/system/2.caf) holds 41ms more than"));
}

TEST(Placement, ASidecarsWallTimeMovedEarlierTakesNoRecordOfTheSessionForAnothers) {
  // Three 1 s segments with 1 s pauses on the host clock; index 2 lost with
  // its sidecar, index 3's sidecar wall time moved to the session's start.
  Segments mic{segment("mic", 1, 24000, 24000, sidecar(1, 24000, 24000, 0)),
               segment("mic", 3, 24000, 24000, sidecar(3, 24000, 24000, 4000))};
  mic[1].sidecar->wall_time_ms_at_checkpoint = 1;
  SessionManifest manifest;
  for (std::uint64_t k = 1; k <= 3; ++k) {
    manifest.mic_slots[k] = 24000;
    manifest.mic_records[k] = {24000, 24000, 1000};
    const std::uint64_t start_ns = 10'000'000'000 + (k - 1) * 2'000'000'000;
    manifest.times.mic_spans[k] = {start_ns, start_ns + 1'000'000'000};
  }
  const std::vector<RecoveryWarning> warnings{
      UnusableSegment{"/s/mic/2.caf", 2, SegmentSource::Mic, "its file is missing", 0, std::nullopt, std::nullopt}};
  const auto placed = place_session({mic, {}, warnings, listed(manifest), nullptr, true, false});
  EXPECT_FALSE(names(placed, "manifest_record_left_out: mic segment 2")) << testing::PrintToString(placed.findings);
  EXPECT_EQ(slot(placed.mic, 2), 24000U);
}

TEST(Placement, BytesPastARotationCheckpointAreLeftOutWithoutARecord) {
  // A sidecar of a full segment's frames was written as the segment rotated.
  Segments mic{segment("mic", 1, 722077, 96000, sidecar(1, 720752, 96000, 0)),
               segment("mic", 2, 96000, 96000, sidecar(2, 96000, 96000, 7508))};
  auto placed = place_session({mic, {}, kNoWarnings, nullptr, nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[0].frames, 720752U);
  EXPECT_EQ(slot(placed.mic, 1), 180188U);
  EXPECT_TRUE(names(placed,
                    "segment_trailing_data_left_out: mic segment 1 (/s/mic/1.caf) holds 13ms more than its "
                    "sidecar, written as it rotated"));
  // An earlier checkpoint says nothing of what followed it.
  mic[0].sidecar = sidecar(1, 600000, 96000, 0);
  placed = place_session({mic, {}, kNoWarnings, nullptr, nullptr, true, false});
  EXPECT_EQ(placed.mic.segments[0].frames, 722077U);
  EXPECT_TRUE(placed.findings.empty()) << placed.findings.front();
}

TEST(Placement, UtcTimesAreReadToTheMillisecond) {
  EXPECT_EQ(parse_utc_ms("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(parse_utc_ms("2025-12-12T16:00:00.000Z"), kUtcOrigin);
  EXPECT_EQ(parse_utc_ms("2025-12-12T16:00:00Z"), kUtcOrigin);
  for (const char* bad :
       {"", "2025-12-12 16:00:00Z", "2025-12-12T16:00:00.Z", "2025-13-12T16:00:00Z", "2025-12-12T16:00:00.000"}) {
    EXPECT_EQ(parse_utc_ms(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace recorder::exporter
