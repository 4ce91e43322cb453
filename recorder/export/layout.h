#pragma once
// Where a source's segments go on the session clock when file names are all
// that places them: the session's own evidence of how long it ran (the other
// source's segments, the sidecars' wall times, the manifest's and journal's
// times, the host's duration) bounds what a missing index may take, and a
// segment that would lie beyond all of it is a stray, left out.
//
// Pure functions of their inputs; the finalisation gathers the inputs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "recorder/export/manifest.h"
#include "recorder/export/timeline.h"
#include "recorder/recovery/plan.h"

namespace recorder::exporter {

// What the session says of its length, in milliseconds unless named.
struct SessionEvidence {
  // Each source's timeline up to its first index that nothing places
  // (frames at the export rate): audio no file name can have moved.
  std::uint64_t mic_anchored_frames = 0;
  std::uint64_t system_anchored_frames = 0;
  std::optional<std::uint64_t> sidecar_recorded_ms;  // recorded_ms of the sidecars that count, the longer source
  std::optional<std::uint64_t> manifest_span_ms;     // SessionTimes::span_ms
  std::optional<std::uint64_t> journal_span_ms;      // the recording's journal lines, first to last
  std::optional<std::uint64_t> host_duration_ms;     // the duration the host gave
};

// The end of the evidence for one source's placement, in frames at the
// export rate: the latest of everything above. Nothing when only that
// source's own segments speak (then file names alone place them).
std::optional<std::uint64_t> evidence_end_frames(const SessionEvidence& evidence, recovery::SegmentSource source);

// A source's timeline up to (not including) its first segment that some
// index nothing places precedes: the part of its own evidence that file
// names cannot stretch.
std::uint64_t anchored_frames(const std::vector<recovery::SegmentRecovery>& segments, const SlotMap& slots);

// The index of a source's first segment that some index nothing places
// precedes: from there on, file names alone place the segments, so what
// their own files say (a sidecar's wall time) is no evidence. Nothing when
// every segment is placed.
std::optional<std::uint64_t> first_unplaced_index(const std::vector<recovery::SegmentRecovery>& segments,
                                                  const SlotMap& slots);

// The rate of a source at an index: that of its nearest segment at or
// before it, else of its first; the export rate without segments.
std::uint32_t rate_at(const std::vector<recovery::SegmentRecovery>& segments, std::uint64_t index);

// The span a sidecar gives its segment on the session's wall clock, which
// runs through pauses: from its wall time less its audio time (else its
// frames at `rate`) to its wall time. Nothing without a wall time.
std::optional<RecordedSpan> sidecar_span(const recovery::CheckpointSidecar& sidecar, std::uint32_t rate);

// The spans of a source's sidecars that tell of the session's length: those
// before its first index that nothing places (`first_unplaced`; all without
// one), and those the other source's sidecar of the same index, within a
// second of it, confirms. A lone file's own sidecar vouches for nothing.
RecordedSpans counted_spans(const RecordedSpans& own, const RecordedSpans& other,
                            std::optional<std::uint64_t> first_unplaced);

// A manifest record that claims more than a segment can hold.
struct BoundedRecord {
  std::uint64_t index = 0;
  std::uint64_t claimed_frames = 0;
  std::optional<std::uint64_t> kept_frames;  // what the index keeps: its file's length; none without one
  bool operator==(const BoundedRecord&) const = default;
};

// Bounds one source's manifest slots by the segments they record: a slot
// beyond both a full segment at the source's rate there and what the
// index's file gives (`own`: the length of each index with a file, usable or
// not, as far as it tells) is corrupt. It gives way to that file's length,
// or, for an index without one, to nothing.
std::vector<BoundedRecord> bound_manifest_slots(SlotMap& slots, const SlotMap& own,
                                                const std::vector<recovery::SegmentRecovery>& segments);

// A segment left out because it lies beyond the evidence.
struct StraySegment {
  std::uint64_t index = 0;
  std::filesystem::path path;
  std::uint64_t at_frames = 0;        // where it would start, with no time for the unplaced indices
  std::uint64_t evidence_frames = 0;  // where the evidence ends (the longest timeline without evidence)
  bool evidence = true;               // false: no evidence, only the longest timeline bounded it
  // Missing indices, fewer than precede the stray, whose time within the
  // evidence it would take: a jump over many indices marks a stray, a lost
  // file's place does not. None when it lies beyond the evidence.
  std::optional<std::uint64_t> displaced_first = std::nullopt;
  std::uint64_t displaced_last = 0;
  bool operator==(const StraySegment&) const = default;
};

// Indices nothing places, before one segment, and the frames they took.
struct DefaultSlot {
  std::uint64_t first_index = 0;
  std::uint64_t last_index = 0;
  std::uint64_t count = 0;        // indices without a slot among them
  std::uint64_t frames = 0;       // what they took
  std::uint64_t full_frames = 0;  // what full default slots would have been
  bool operator==(const DefaultSlot&) const = default;
};

struct SourceLayout {
  std::vector<recovery::SegmentRecovery> segments;  // the kept ones, ascending
  GapSlots gaps;
  std::vector<StraySegment> strays;
  std::vector<DefaultSlot> defaults;  // in index order
};

// Lays out one source. `slots` are the lengths known per index (the
// manifest's, an unusable segment's own); `first_index` an index before the
// first segment where the source starts (an unusable segment whose length
// nothing tells). With evidence, a segment some unplaced index precedes is a
// stray when it would start at or beyond the evidence's end even with no
// time for those indices, or when it would take time the evidence leaves an
// earlier gap of fewer unplaced indices than its own; the unplaced indices
// share what the evidence leaves (earlier ones first, each at most a full
// segment). Without it,
// they take full segments, and the longest timeline bounds them as the
// evidence would.
SourceLayout lay_out_source(const std::vector<recovery::SegmentRecovery>& segments, const SlotMap& slots,
                            std::optional<std::uint64_t> first_index, std::optional<std::uint64_t> evidence_frames);

}  // namespace recorder::exporter
