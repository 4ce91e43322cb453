#pragma once
// What the finalisation reads of the host's manifest.jsonl: the expected
// length of each segment, the intervals in which the system source was
// really recording, and whether a route recovery happened.
//
// The host appends the manifest while a session runs, so a torn last line
// is ordinary: every line is read on its own, and a line that is not UTF-8
// or not JSON is passed over like any record this program does not use. A
// missing manifest reads as an empty one; one that is a symbolic link (to
// another session's, say) fails to read.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "recorder/recovery/io_error.h"

namespace recorder::exporter {

inline constexpr const char* kManifestFileName = "manifest.jsonl";
// A longer manifest line is passed over as unparsable.
inline constexpr std::size_t kMaxManifestLineBytes = 1024 * 1024;

// Segment index -> expected length of that segment in frames at the export rate.
using SlotMap = std::map<std::uint64_t, std::uint64_t>;

// A segment_closed record's length as written: frames at a rate, or
// milliseconds of wall time (rate 0). Slots convert it; a warning quotes it.
struct RecordedLength {
  std::uint64_t value = 0;
  std::uint64_t frames_rate = 0;
  // A record in frames also states its wall duration ("wall_clock_ms", else
  // "duration_ms"): a second claim the frames must agree with.
  std::optional<std::uint64_t> duration_ms = std::nullopt;
  bool operator==(const RecordedLength&) const = default;
};

// Segment index -> the length its record gives, as written.
using RecordedLengths = std::map<std::uint64_t, RecordedLength>;

// Milliseconds from the start of the session; start_ms < end_ms.
struct SourceRecordingInterval {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SourceRecordingInterval&) const = default;
};

struct SystemRecordingIntervals {
  std::vector<SourceRecordingInterval> intervals;  // in the order found
  bool seen = false;                               // at least one valid system recording-state record
};

// The system source's recording-state records as read: the intervals their
// stops closed, and the start of one no stop closed.
struct SystemRecordingStates {
  std::vector<SourceRecordingInterval> closed;  // in the order found
  std::optional<std::uint64_t> open_since;
  bool seen = false;  // at least one valid record

  // The intervals, the open one ending at end_ms (the end of the timeline)
  // when that lies beyond its start.
  SystemRecordingIntervals until(std::uint64_t end_ms) const;
};

// Where one segment lay on a clock that runs through pauses (the host clock,
// a sidecar's wall time), in nanoseconds; start_ns <= end_ns.
struct RecordedSpan {
  std::uint64_t start_ns = 0;
  std::uint64_t end_ns = 0;
  bool operator==(const RecordedSpan&) const = default;
};
// A source's segment spans by index.
using RecordedSpans = std::map<std::uint64_t, RecordedSpan>;

// How long the spans say the source recorded, in milliseconds (truncated):
// each span's own length, and between two spans whose indices are not
// neighbours the whole time between them (what the missing indices took,
// with any pause around them). The time between neighbours is a pause (or
// nothing, at a rotation), never recording time.
std::uint64_t recorded_ms(const RecordedSpans& spans);

// How long the manifest's records say the session ran.
struct SessionTimes {
  std::optional<std::uint64_t> latest_elapsed_ms;  // of the recording-state records
  RecordedSpans mic_spans;                         // of the closed segments' host clock stamps
  RecordedSpans system_spans;

  // The longest of them, the spans as recorded_ms counts them; nothing when
  // no record gives a time.
  std::optional<std::uint64_t> span_ms() const;
};

// One segment_closed record as written: what it gives its index, and
// where it lies on the host clock and in the manifest (its record line,
// counted from 1 among the lines that are records).
struct ClosedRecord {
  std::uint64_t index = 0;
  std::uint64_t slot_frames = 0;  // at the export rate
  RecordedLength length;
  std::optional<RecordedSpan> span;
  std::size_t line = 0;
  bool operator==(const ClosedRecord&) const = default;
};

// What the finalisation takes from the manifest, gathered in one pass.
struct SessionManifest {
  SlotMap mic_slots;
  SlotMap system_slots;
  // What the records behind those slots wrote (a later record of an index replaces an earlier).
  RecordedLengths mic_records;
  RecordedLengths system_records;
  // Every record of each source in file order, two of one index included
  // (another session's lines may have been appended): the placement judges
  // which are this session's.
  std::vector<ClosedRecord> mic_closed;
  std::vector<ClosedRecord> system_closed;
  SystemRecordingStates system_states;
  bool route_recovery = false;
  SessionTimes times;
};

// The whole manifest in one read: the records the functions below read, each
// taken as they take it.
IoResult<SessionManifest> read_manifest(const std::filesystem::path& session_dir);

// The slot map of one source ("mic" or "system") from its segment_closed
// records: index from "seq" (else "index"); length from "canonical_frames"
// (else "frames") at "canonical_rate" (else the export rate), and only in a
// record without frames from "wall_clock_ms" (else "duration_ms"; 0 gives
// none). A later record for an index replaces an earlier one.
IoResult<SlotMap> read_manifest_entries(const std::filesystem::path& session_dir, std::string_view source);

// The system source's recording intervals from its source_recording_state
// records. An interval still open after the last record ends at end_ms
// (the end of the timeline) when that lies beyond its start.
IoResult<SystemRecordingIntervals> read_system_recording_intervals(const std::filesystem::path& session_dir,
                                                                   std::uint64_t end_ms);

// True when the manifest records a route recovery: source_recovered, a
// recoverable source_failed, or a route_trace at a recovery stage.
IoResult<bool> read_manifest_stage(const std::filesystem::path& session_dir);

}  // namespace recorder::exporter
