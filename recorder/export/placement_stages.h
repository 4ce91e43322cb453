#pragma once
// The placement's stages, each a pure function of what the ones before gave:
//   1. the table (placement_table.cpp and the passes it runs): what the
//      session says of every index of each source, cleaned before anything
//      reads a length from it (this session's records, header rates, the
//      sidecars' clock, the journal's pauses, bytes past what the segment's
//      own record or rotation says was written);
//   2. the model (placement_model.h): every slot's length from one system
//      of bounds over all the evidence;
//   3. each source's placement: its segments with their own lengths, and
//      its slots (place_source);
//   4. the layout of what nothing places (placement_layout.cpp);
//   5. the naming (placement_naming.cpp): one text per slot that is not
//      whole audio and per piece of evidence that gave way; it writes nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recorder/export/placement.h"
#include "recorder/export/placement_policy.h"
#include "recorder/recovery/numbers.h"

namespace recorder::exporter::placement_detail {

using recovery::SegmentSource;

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
  // Evidence left out, and files placed by their sidecar.
  std::vector<Finding> findings;

  // A UTC time (the journal's) on the sidecars' wall clock, ms into the
  // session; nothing where no sidecar gives the clock's offset.
  std::optional<std::uint64_t> wall_ms(std::int64_t utc_ms) const {
    if (!utc_offset_ms) return std::nullopt;
    return static_cast<std::uint64_t>(std::max<std::int64_t>(utc_ms - *utc_offset_ms, 0));
  }

  const SourceTable& of(SegmentSource source) const { return sources[side_of(source)]; }
  SourceTable& of(SegmentSource source) { return sources[side_of(source)]; }
};

// Stage 1.
PlacementTable build_placement_table(const PlacementInput& input);

// What the model gives each source: one slot per table row, ascending.
struct SourceResolution {
  std::vector<ResolvedSlot> slots;
};
using PlacementResolution = std::array<SourceResolution, 2>;

// The length a source's own evidence gives a slot, in the order of trust:
// the file's audio (or what its sidecar vouches beyond it), the sidecar,
// the manifest record, an unusable file's size.
std::optional<ResolvedSlot> own_length(const SlotRecord& row);
// A slot whose length two pieces of its own evidence agree on: its file
// and its sidecar or record, or a lost file's sidecar and record.
bool final_length(const SlotRecord& row);

// Each source's segments (with their own lengths), slots and first unknown index.
SourcePlacement place_source(const PlacementTable& table, SegmentSource source, const SourceResolution& resolved);

// What nothing places, laid out by the session's evidence of its length.
std::array<SourceLayout, 2> lay_out(const PlacementInput& input, const PlacementTable& table,
                                    const SourcePlacement& mic, const SourcePlacement& system);

// Stage 5: one text per slot that is not whole audio (and, with
// name_dropped, placement_model.h, per piece of evidence that gave way).
struct SessionModel;
std::vector<Finding> name_slots(const PlacementTable& table, const SessionModel& model,
                                const PlacementResolution& resolved);
std::vector<std::string> name_layout(const SessionPlacement& placement);

// Of one source's wall spans by index, those out of order with the rest.
std::set<std::uint64_t> out_of_order(const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& spans);

// The session clock: where one index of a source lay, on the sidecars' wall
// clock (ms into the session) and on the host clock of the manifest's
// records (ns). Both clocks are one for the two sources.
struct ClockSpan {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> wall_ms;
  std::optional<RecordedSpan> host_ns;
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

 private:
  const PlacementTable& table_;
};

}  // namespace recorder::exporter::placement_detail
