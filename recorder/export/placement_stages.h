#pragma once
// The placement's stages, each a pure function of what the ones before gave:
//   1. the table (placement_table.cpp and the passes it runs): what the
//      session says of every index of each source, its evidence weighed
//      (this session's records, header rates, the sidecars' clock, the
//      journal's pauses, appended bytes) before anything reads a length;
//   2. the resolution (placement_resolution.cpp): every slot's length:
//      its own evidence first, then what the cuts both sources share fix
//      (placement_cuts.cpp, placement_stretches.cpp), then the wall times;
//   3. each source's placement: its segments with their own lengths, and
//      its slots (place_source);
//   4. the layout of what nothing places (placement_layout.cpp);
//   5. the naming (placement_naming.cpp): one text per slot that is not
//      whole audio; it writes nothing.
// The session clock (placement_clock.cpp) answers, for the table and the
// resolution, where two indices lie against each other.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recorder/export/placement.h"
#include "recorder/recovery/numbers.h"

namespace recorder::exporter::placement_detail {

using recovery::SegmentSource;

// Two writers checkpoint a moment apart: wall times this close agree.
inline constexpr std::uint64_t kWallToleranceMs = 1000;
// One instant on the session clock as two sources' sidecars, or two records'
// host clock stamps, give it (the sidecars' wall time is the writer's, a
// moment after the audio).
inline constexpr std::uint64_t kClockToleranceMs = 400;
inline constexpr std::uint64_t kHostToleranceMs = 50;
// A seal at a pause is written within milliseconds of the audio's end, and
// the journal's lines as the host sees the fences; a segment after it starts
// as soon as the audio does. Looser, and a short segment lost beside a pause
// could pass for the pause's own boundary.
inline constexpr std::uint64_t kCutToleranceMs = 150;
// Two counts of one segment's frames at the export rate, each rounded up from its own rate.
inline constexpr std::uint64_t kFramesAgree = 2;

// How far apart two instants or counts lie.
inline constexpr std::uint64_t apart(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

inline constexpr int side_of(SegmentSource source) { return source == SegmentSource::Mic ? 0 : 1; }
inline constexpr SegmentSource other(SegmentSource source) {
  return source == SegmentSource::Mic ? SegmentSource::System : SegmentSource::Mic;
}
inline constexpr std::array<SegmentSource, 2> kSources{SegmentSource::Mic, SegmentSource::System};

std::string slot_name(SegmentSource source, std::uint64_t index);
std::string ms_text(std::uint64_t frames);
// Export frames at a rate, and back.
std::uint64_t to_export(std::uint64_t frames, std::uint32_t rate);
std::uint64_t from_export(std::uint64_t frames, std::uint32_t rate);
// The offset from a sidecar's wall clock to UTC, where it gives both.
inline std::optional<std::int64_t> utc_offset(const SidecarTimes& times) {
  if (times.end_ms == 0 || !times.end_utc_ms) return std::nullopt;
  return *times.end_utc_ms - static_cast<std::int64_t>(times.end_ms);
}
// The frames a span of `span_ns` holds at `rate`, to the nearest.
inline std::uint64_t frames_in(std::uint64_t span_ns, std::uint64_t rate) {
  return sat_add(sat_mul(span_ns, rate), 500'000'000) / 1'000'000'000;
}
// A segment whose file holds a header (and so a rate of its own).
bool has_header(const recovery::SegmentRecovery& segment);

// A text the placement adds to the run's warnings, in the order the run
// prints them: by index, mic before system, the journal's after every slot.
struct Finding {
  std::uint64_t index = 0;
  SegmentSource source = SegmentSource::Mic;
  std::string text;
};

// One source's table.
struct SourceTable {
  // Its usable segments: renamed files at their sidecar's index, headers
  // judged, appended bytes left out.
  std::vector<recovery::SegmentRecovery> segments;
  // Every index of its slots, ascending, with what the session says of it.
  std::map<std::uint64_t, SlotRecord> rows;
  // The manifest's records of this session (of two for one index, the one
  // it wrote), by index: what each wrote, its host clock stamps, its slot;
  // and those slots bounded and confirmed.
  RecordedLengths written;
  RecordedSpans stamps;
  SlotMap recorded;
  SlotMap records;
  // The unusable files (and lost files' sidecars) by index.
  std::map<std::uint64_t, const recovery::UnusableSegment*> unusable;
};

struct PlacementTable {
  const PlacementInput* input = nullptr;
  std::array<SourceTable, 2> sources;  // mic, system
  // How long the session's records say it ran (SessionTimes::span_ms of
  // this session's records).
  std::optional<std::uint64_t> records_span_ms;
  // Indices whose sidecars' wall times count as the session's clock.
  std::set<std::uint64_t> counted_walls;
  // The sidecars' wall clock to UTC.
  std::optional<std::int64_t> utc_offset_ms;
  // The journal's pauses (by position) its own lines or a segment's
  // recording contradict.
  std::set<std::size_t> pauses_left_out;
  // Of the rest, those a segment of the session starts or ends at: only
  // they are taken out of the wall time between two segments. A pause line
  // nothing confirms may be an invented one; leaving it in only lets a
  // lost slot land later.
  std::set<std::size_t> pauses_confirmed;
  // Evidence left out, and files placed by their sidecar.
  std::vector<Finding> findings;

  const SourceTable& of(SegmentSource source) const { return sources[side_of(source)]; }
  SourceTable& of(SegmentSource source) { return sources[side_of(source)]; }
};

// Stage 1.
PlacementTable build_placement_table(const PlacementInput& input);

// What the resolution gives each source.
struct SourceResolution {
  std::vector<ResolvedSlot> slots;  // one per table row, ascending
};
using PlacementResolution = std::array<SourceResolution, 2>;

// The length a source's own evidence fixes for a slot, in the order of
// trust: the file's audio (or what its sidecar vouches beyond it), the
// sidecar, the manifest record, an unusable file's size.
std::optional<ResolvedSlot> own_length(const SlotRecord& row);
// A slot whose length two pieces of its own evidence agree on: its file
// and its sidecar or record, or a lost file's sidecar and record.
bool final_length(const SlotRecord& row);

// Stage 2, and the placement it gives: each source's segments (with their
// own lengths), slots and first unknown index.
PlacementResolution resolve_slots(const PlacementTable& table);
SourcePlacement place_source(const PlacementTable& table, SegmentSource source, const SourceResolution& resolved);

// What nothing places, laid out by the session's evidence of its length.
std::array<SourceLayout, 2> lay_out(const PlacementInput& input, const PlacementTable& table,
                                    const SourcePlacement& mic, const SourcePlacement& system);

// Stage 3.
std::vector<Finding> name_slots(const PlacementTable& table, const PlacementResolution& resolved);
std::vector<std::string> name_layout(const SessionPlacement& placement);

// The rows of a source before its first segment that starts as a pause
// ends (`pause_end_ms` on the sidecars' wall clock): the slots the audio
// time the journal gives the pause's start fills. Nothing when no segment
// starts then, or an index before it has no row.
std::optional<std::vector<const SlotRecord*>> rows_before_resume(const PlacementTable& table, SegmentSource source,
                                                                 std::uint64_t pause_end_ms);

// The rows of a source up to its last segment that ends as a pause starts
// (`pause_start_ms`), that one included; nothing as above.
std::optional<std::vector<const SlotRecord*>> rows_through_pause(const PlacementTable& table, SegmentSource source,
                                                                 std::uint64_t pause_start_ms);

// An instant both sources were cut at: the session's start, a pause (which
// seals both and starts both again) or the stop. Between two of them both
// sources hold the same frames.
struct SharedCut {
  // Coincident: both sources' boundaries at one instant of a clock, with
  // no pause the clock shows (whatever cut them).
  enum class Kind { Start, Pause, Coincident, Stop };
  Kind kind = Kind::Start;
  // Per source (mic, system): the last index that ends at the cut, and the
  // last that lies within it (a later one where a segment opened and closed
  // in the pause, holding nothing).
  std::array<std::uint64_t, 2> before{};
  std::array<std::uint64_t, 2> after{};
  // On the sidecars' wall clock (ms into the session), where it tells: the
  // audio stopped no later than `stop_hi_ms` (the first seal at it, or the
  // journal's line that a seal confirms) and started again no earlier than
  // `restart_lo_ms` (the session's start; the journal's line that a start
  // confirms) and no later than `restart_hi_ms` (the first segment after
  // it); the journal's pause, a confirmed one, spans `paused_ms`, no more
  // than the audio's gap (the host sees the fences within it).
  std::optional<std::uint64_t> stop_hi_ms;
  std::optional<std::uint64_t> restart_lo_ms;
  std::optional<std::uint64_t> restart_hi_ms;
  std::optional<std::uint64_t> paused_ms;
  std::optional<std::size_t> journal_pause;  // the journal's pause line it is
};

// The shared cuts of a two-source session, in order; none with one source.
std::vector<SharedCut> find_shared_cuts(const PlacementTable& table);

// What one source's own evidence (and the journal's confirmed pauses) settled.
struct SettledSlots {
  std::map<std::uint64_t, ResolvedSlot> lengths;
  std::set<std::uint64_t> lower_bounds;  // of those, the ones that only bound the slot from below
  // Where a slot's own evidence disagrees (a record claiming more than its
  // file or sidecar), what it holds at least; else its length.
  std::map<std::uint64_t, std::uint64_t> least;
  std::uint64_t least_of(std::uint64_t index) const {
    if (const auto it = least.find(index); it != least.end()) return it->second;
    const auto it = lengths.find(index);
    return it == lengths.end() ? 0 : it->second.frames;
  }
  std::set<std::uint64_t> unknown;  // the rows with no length at all
};

// What the shared cuts fix of each source's lost and torn slots: one such
// slot between two cuts, its length; several, only what they take together.
struct StretchTotal {
  int side = 0;
  std::vector<std::uint64_t> indices;  // ascending
  std::uint64_t frames = 0;
  SlotBasis basis = SlotBasis::Stretch;
};
struct StretchFixes {
  std::array<std::map<std::uint64_t, ResolvedSlot>, 2> fixed;
  std::vector<StretchTotal> totals;
};

// The slots between shared cuts that the other source's frames, or the
// cuts' wall times (the same for both sources), fix.
StretchFixes resolve_stretches(const PlacementTable& table, const std::vector<SharedCut>& cuts,
                               const std::array<SettledSlots, 2>& settled);

// Of one source's wall spans by index, those out of order with the rest.
std::set<std::uint64_t> out_of_order(const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& spans);

// The session clock: where one index of a source lay, on the sidecars' wall
// clock (ms into the session) and on the host clock of the manifest's
// records (ns). Both clocks are one for the two sources.
struct ClockSpan {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> wall_ms;
  std::optional<RecordedSpan> host_ns;
};

// One source's sidecars on the session clock: each index's span, and the
// offset from it to UTC.
struct Walls {
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> spans;  // index -> (start_ms, end_ms)
  std::optional<std::int64_t> utc_offset_ms;
};

// Reads a table (as far as it is built): the caller keeps it alive.
class SessionClock {
 public:
  explicit SessionClock(const PlacementTable& table) : table_(table) {}

  ClockSpan span(SegmentSource source, std::uint64_t index) const;
  // Whether `a` (an end) lies at or before `b` (a start), on a clock both
  // give, within its tolerance: nothing when no clock gives both.
  static std::optional<bool> ends_by(const ClockSpan& a, const ClockSpan& b, bool a_end, bool b_start);
  // Two instants the same within the clock's tolerance.
  static std::optional<bool> same_instant(const ClockSpan& a, bool a_end, const ClockSpan& b, bool b_end);
  // The other source's index lies after this source's last own index
  // ended: this source lost it, rather than never having had it.
  bool after_source_end(const ClockSpan& own_end, SegmentSource other_source, std::uint64_t index) const;
  // Whether the span `a` ends where `b` starts, directly or across the
  // pauses the journal records between them; nothing when no clock gives
  // both, or a gap lies between and no journal tells whether it was a pause.
  std::optional<bool> meets(const ClockSpan& a, const ClockSpan& b) const;
  // Whether the other source's indices [first, last] cover the same
  // stretch of the session clock as this source's: see the definition.
  std::optional<bool> covers_same_stretch(SegmentSource source, std::uint64_t first, std::uint64_t last) const;
  // A source's own counted walls, each running on from the ones before it.
  Walls source_walls(SegmentSource source) const;
  // The journal's pauses within [from_ms, to_ms) of the session clock.
  std::uint64_t paused_ms(const Walls& walls, std::uint64_t from_ms, std::uint64_t to_ms) const;

 private:
  bool has(SegmentSource source, std::uint64_t index) const { return table_.of(source).rows.contains(index); }

  const PlacementTable& table_;
};

}  // namespace recorder::exporter::placement_detail
