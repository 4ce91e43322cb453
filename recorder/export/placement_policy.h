#pragma once
// Every tolerance the placement uses, and the one order of trust in which
// contradicting evidence gives way, each with the reason for its number.
// No other file of the placement writes a number of its own.
#include <array>
#include <cstdint>

namespace recorder::exporter::placement_detail {

// ---- Clocks ----

// Two writers checkpoint a moment apart: two sidecars' offsets from their
// wall clock to UTC (or their wall times of one index) this close agree.
inline constexpr std::uint64_t kWallToleranceMs = 1000;
// One instant on the session clock as two sources' sidecars, or two records'
// host clock stamps, give it: a seal is written at its audio's end or a
// moment later, on a loaded machine hundreds of milliseconds later.
inline constexpr std::uint64_t kClockToleranceMs = 400;
// Records stamp their audio's own first and last frame on the host clock:
// two stamps of one instant lie this close.
inline constexpr std::uint64_t kHostToleranceMs = 50;
// A pause leaves at least this much between two records of one source on
// the host clock; a rotation or a device change leaves nothing (the next
// segment starts at the very nanosecond the last one ended).
inline constexpr std::uint64_t kHostPauseMs = 10;
// A seal at a pause is written as the audio stops and before the host sees
// the fence and writes its journal line; a segment after it starts as soon
// as the audio does. A seal or a start this close to a journal line is that
// line's pause. Looser, and a short segment lost beside a pause could pass
// for the pause's own boundary.
inline constexpr std::uint64_t kCutToleranceMs = 150;
// Two sources' boundaries this close on a clock are one instant when no
// pause lies there: two seals at one cut are written a few milliseconds
// apart, while rotations meet this closely by chance only rarely.
inline constexpr std::uint64_t kCoincidentMs = 10;
// Two sources' seals at one pause, written by one pause path: a checkpoint
// this close to the other source's seal is a seal too (a periodic
// checkpoint meets a seal this closely by chance only rarely).
inline constexpr std::uint64_t kSealMeetMs = 20;
// One pause's two seals, of a source whose wall times show a gap too short
// to be a pause's by themselves: a loaded machine writes them up to some
// 200 ms apart, while a rotation meets the other source's seal this closely
// only where a device event cut both at once, as a pause does.
inline constexpr std::uint64_t kPauseSealsApartMs = 250;
// Both last seals are written by the one stop path, one after the other; a
// loaded machine spreads them by hundreds of milliseconds, while a source
// that failed or was cut short ended seconds earlier.
inline constexpr std::uint64_t kStopSealsApartMs = 1000;
// A wall gap between two neighbouring segments of one source this long is
// a pause where the other source shows one too: shorter gaps come from a
// seal written late.
inline constexpr std::uint64_t kWallPauseMs = kClockToleranceMs;
// A sidecar whose first segment starts this long after the other source's
// has both its clocks moved: both sources start with the session, and a
// seal written late after a device event moves a start a second or two.
inline constexpr std::uint64_t kFirstStartsApartMs = 5000;
// Two seals that place the session's first frame agree this closely; one
// seal alone may be late.
inline constexpr std::uint64_t kOriginAgreeMs = 10;
// Those two seals may both be late by as much on a loaded machine: a wall
// time read from that origin gives way to one this much later before it
// gives way at all.
inline constexpr std::uint64_t kOriginLagMs = 20;

// ---- Frames ----

// Two counts of one segment's frames at the export rate, each rounded up
// from its own rate, agree this closely.
inline constexpr std::uint64_t kFramesAgree = 2;
// The two sources at a cut both share (a pause, the stop) are cut at one
// instant of the session clock; a device buffer delivered around it may
// land on either side of it. Both sources' frames between two such cuts
// agree this closely; they are taken as equal where nothing contradicts it.
inline constexpr std::uint64_t kCutBufferFrames = 100 * 24;
// A slot whose bounds lie this close together is fixed by them: the
// journal's audio times round down a millisecond per segment, and each
// conversion of a length to the export rate rounds on its own.
inline constexpr std::uint64_t kFixedFrames = 3 * 24;
// The journal's audio time of a pause is the sum of whole milliseconds of
// the segments before it: each rounds down by up to a millisecond.
inline constexpr std::uint64_t kJournalRoundingFramesPerSegment = 24;

// A record's frames and the duration or host clock span it states agree
// within the host clock's tolerance and this share of the longer: a
// device's clock runs a little off its nominal rate.
inline constexpr double kRecordAgreeShare = 0.02;
// A file longer than its record's milliseconds by more than this share is
// read at another rate than its header's (a torn file is shorter, never longer).
inline constexpr double kOutlastsRecordShare = 0.02;
// A sidecar's audio time shorter than this gives no rate worth judging a header by.
inline constexpr std::int64_t kMinRateAudioMs = 100;
// Rates a recording is made at; a rate the evidence gives is one of these,
// or one the session's own headers and records use, within 2 %.
inline constexpr std::array<std::uint32_t, 11> kCommonRates{8000,  11025, 12000, 16000, 22050, 24000,
                                                            32000, 44100, 48000, 88200, 96000};

// ---- Indices ----

// Indices between two that the session names are filled in up to this many;
// a wider jump comes from a file name, not a recording, and stays unknown.
inline constexpr std::uint64_t kMaxFilledRun = 1000;

// ---- Trust ----

// Which piece of evidence gives way where the evidence contradicts itself:
// the least trusted piece on the contradiction, first in this order from
// most to least trusted. Physical bounds never give way.
enum class Trust : int {
  Physical = 0,    // lengths are never negative; a segment holds no more than it can
  ConfirmedFile,   // a whole file its final sidecar or its record confirms
  Checkpoint,      // a checkpoint: at least that much was written
  CutRecords,      // a pause or the stop both sources' records show on the host clock
  CutJournal,      // a pause of the journal that a seal, a start or the files place
  Record,          // a manifest record its host clock stamps confirm
  JournalAudio,    // the journal's audio time of a pause it places
  CutStop,         // the stop both last seals show: one path writes both, where a pause's gap may be a late seal
  CutClock,        // a pause or one instant both sources' sidecars show
  SealMeet,        // a checkpoint written with the other source's seal at a pause
  CheckpointSeal,  // a checkpoint its file neither outlasts nor falls short of is its segment's last
  FileSize,        // an unusable file's size
  FileCeiling,     // a file holds all that was written: a crash leaves its last write in it
  FileFloor,       // a file holds no more than was written, but for bytes appended to it
  CutOneClock,     // a pause one source's sidecars alone show (a seal written late shows one too)
  RecordDuration,  // a record of a wall duration only
  CheckpointLast,  // a checkpoint its file outlasts or is torn short of is its last where nothing says more
  Wall,            // a sidecar's wall time, or a journal line's: the audio was no later
};

}  // namespace recorder::exporter::placement_detail
