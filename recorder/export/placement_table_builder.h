#pragma once
// The placement's first stage, in passes over one builder: the manifest's
// records of this session and their lengths (placement_records.cpp), every
// header's rate (placement_rates.cpp), each index's row with the sidecars'
// clock and the journal's pauses (placement_table.cpp, which runs the
// passes), and what files hold past what the rest of the session says was
// written (placement_appended.cpp).
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recorder/export/layout.h"
#include "recorder/export/placement_stages.h"

namespace recorder::exporter::placement_detail {

using recovery::CheckpointSidecar;
using recovery::SegmentRecovery;
using recovery::UnusableSegment;
using Segments = std::vector<SegmentRecovery>;

class TableBuilder {
 public:
  explicit TableBuilder(const PlacementInput& input) : in_(input) { t_.input = &input; }

  PlacementTable run() &&;

 private:
  const Segments& input_list(SegmentSource source) const { return source == SegmentSource::Mic ? in_.mic : in_.system; }

  // ---- The manifest's records (placement_records.cpp) ----

  // Of the records of each index, the one this session wrote.
  void choose_records();

  using ClosedLists = std::array<std::vector<ClosedRecord>, 2>;  // mic, system

  bool record_confirmed(SegmentSource source, const ClosedRecord& record) const;

  // Why a record is no recording of this session's; nothing where it may be one.
  std::optional<std::string> foreign(SegmentSource source, const ClosedRecord& record) const;

  ClosedLists closed_records() const;

  std::set<const ClosedRecord*> records_on_clock(const ClosedLists& closed) const;

  std::optional<std::uint64_t> session_start_ns(const ClosedLists& closed) const;

  void leave_out_overlapping_records(SegmentSource source, const std::vector<ClosedRecord>& list);

  const SlotMap* record_slots(SegmentSource source) const;

  const RecordedLengths* records_written(SegmentSource source) const;

  // The manifest's records, bounded by the segments they record.
  void bound_records();

  // A record whose frames disagree with the duration it states, or with its
  // own host clock stamps, contradicts itself. Nothing when it does not.
  std::optional<std::string> record_contradiction(SegmentSource source, std::uint64_t index) const;

  // The span of a record's host clock stamps (ns) where the duration it
  // states agrees with it.
  std::optional<std::uint64_t> record_duration_agreed(SegmentSource source, std::uint64_t index) const;

  // A record's stamped span (ns) as export frames: to the nearest frame at
  // the record's rate (the stamps count the frames' own time), then to the
  // export rate as frames convert.
  std::uint64_t stamped_frames(SegmentSource source, std::uint64_t index, std::uint64_t span_ns) const;

  // What a bounded record claimed, as it wrote it: a conversion of a corrupt
  // figure to milliseconds could saturate and name a length nobody wrote.
  std::string written_length(SegmentSource source, const BoundedRecord& record) const;

  // The frames a record gives as written, when it counts them at `rate`
  // (a header at another rate is judged later, by the rates): where its
  // duration and host clock stamps agree against its frames, what they span.
  std::optional<std::uint64_t> written_frames(SegmentSource source, std::uint64_t index, std::uint32_t rate) const;

  // A record whose frames its own host clock stamps confirm (one that
  // contradicts them was left out before).
  bool stamped(SegmentSource source, std::uint64_t index) const;

  // Where a segment's file and its sidecar agree, a record that claims more
  // is contradicted by both, and left out.
  void weigh_records_against_files(SegmentSource source);

  // ---- Rates (placement_rates.cpp) ----

  // Every header's rate, once, before any length is read at it.
  void judge_header_rates();

  // One piece of the session's evidence of its rate beyond the headers: a
  // sidecar's frames and audio time, a record's rate; confirmed where the
  // header of its own slot gives the same.
  struct RateVote {
    SegmentSource source = SegmentSource::Mic;
    std::uint64_t index = 0;
    std::uint32_t rate = 0;
    bool confirmed = false;
  };

  void collect_rates();

  // The known rate nearest to `rate`, within 2 %.
  std::optional<std::uint32_t> snap(double rate) const;

  // The rate a sidecar's frames and audio time give.
  std::optional<std::uint32_t> sidecar_rate(const CheckpointSidecar& sidecar) const;

  // The rate of a source at an index when its own file does not say: its
  // sidecar's, its record's, the source's segments around it, the other
  // source's, any record's. Never a default while the session says one.
  std::uint32_t rate_at_index(SegmentSource source, std::uint64_t index, const CheckpointSidecar* sidecar) const;

  // A header whose rate the evidence of its slot contradicts is damaged:
  // the segment is read at the rate the evidence gives.
  // First by each slot's own evidence, then, once every such header is
  // judged, by the rate the rest of the session shares.
  void judge_rates(SegmentSource source, bool by_session);

  // A header the evidence `by` names contradicts: the segment is read at `rate`, and that is said.
  void read_at(SegmentSource source, SegmentRecovery& segment, std::uint32_t rate, const std::string& by);

  // A header of its own with nothing of its slot to judge it by: the rate
  // every other segment of the session shares, where at its header's rate
  // the source would outlast the session (the other source, or the
  // journal's span when there is no other) and at the shared rate would not.
  std::pair<std::optional<std::uint32_t>, std::string> session_rate(SegmentSource source,
                                                                    const SegmentRecovery& segment) const;

  // The rate a whole file's frames have by its slot's other evidence: its
  // sidecar's frames and audio time; its manifest record, when the file
  // holds the frames it records, or in milliseconds, when the file would
  // outlast it (a torn file is shorter, never longer).
  std::pair<std::optional<std::uint32_t>, std::string> evidence_rate(SegmentSource source,
                                                                     const SegmentRecovery& segment) const;

  std::vector<RateVote> rate_votes() const;

  // The rate the votes of every slot but `leave`'s give, where all of them
  // agree and one is confirmed. The helper writes a session at one rate.
  static std::optional<std::uint32_t> confirmed_session_rate(const std::vector<RateVote>& votes,
                                                             SegmentSource leave_source, std::uint64_t leave_index);

  // A header nothing of its own slot confirms (no sidecar gives a rate, a
  // record gives another) is damaged where it contradicts the rate the rest
  // of the session confirms: the segment is read at that rate before its
  // frames are weighed against anything.
  void read_at_session_rate();

  // ---- Rows, the clock and the journal (placement_table.cpp) ----

  void note(std::uint64_t index, SegmentSource source, std::string text);

  // A file named as one segment whose sidecar, moved with it, names another
  // that has no file of its own: the recording's own record places it.
  void adopt_renamed(SegmentSource source);

  // A sidecar consistent in itself: its offset is its frames'.
  static bool vouches(const CheckpointSidecar& sidecar);

  // A vouching sidecar as times, bounded as a record is: no more than a
  // segment holds at its rate. One that claims more is named and left out.
  std::optional<SidecarTimes> sidecar_times(SegmentSource source, std::uint64_t index, const CheckpointSidecar& sidecar,
                                            const std::filesystem::path& segment_path, std::uint32_t rate);

  // The rows of the indices a source has something of its own at: a
  // segment file, an unusable one (or a lost file's sidecar), a record.
  void own_rows(SegmentSource source);

  // Every sidecar is written with its wall time on the session clock and
  // its UTC time, one moment: all of a session's give one offset between
  // the two clocks. A sidecar whose offset none of the others share, where
  // others share one, has a wall time (or UTC time) that is no record of
  // the session's clock: its times are named and left out, its frames kept.
  void weigh_wall_clocks();
  void weigh_first_starts();
  void leave_out_wall(SegmentSource source, std::uint64_t index, const std::string& why);

  // The indices the session's records place: a manifest record's, and a
  // sidecar's wall time where the other source's sidecar of the index
  // confirms it, where every index before it has a known length, or at the
  // session's first file (what was lost before it lies between the
  // session's start and its wall time), within what the other source holds
  // (or in a one-source session), or within the journal's span. A file's
  // own sidecar beyond all of that vouches for nothing: it may be a copy's.
  // Up to the last of them every index is a slot of both sources, the lost
  // ones included; beyond it a bare file name is all that speaks.
  void find_anchors();

  // A sidecar whose span lies within the journal's recording lines: the
  // host's record of the session vouches for its times.
  bool within_journal(const SidecarTimes* times) const;

  void extend_rows(SegmentSource source);
  void add_lost_tail(SegmentSource source);

  // The journal's pause lines that its other lines contradict, and the
  // pauses a segment's recording runs through (a pause seals both
  // sources), are named and left out.
  void weigh_journal_pauses();

  // ---- Appended bytes (placement_appended.cpp) ----

  // What a file holds past what the rest of the session says was written.
  void weigh_appended_bytes(SegmentSource source);
  void leave_out_past_record(SegmentSource source, SlotRecord& row, SegmentRecovery& segment);

  // A sidecar that counts a full segment's frames was written as the
  // segment rotated, after its last write: what its file holds beyond that
  // is no recording's (bytes appended to the file), and is left out.
  void leave_out_past_rotation(SegmentSource source, SlotRecord& row, SegmentRecovery& segment);

  const PlacementInput& in_;
  PlacementTable t_;
  std::set<std::uint32_t> known_rates_;
  std::optional<std::uint64_t> last_anchor_;
  std::set<std::uint64_t> named_;                           // the indices either source has something of its own at
  std::set<std::pair<int, std::uint64_t>> walls_left_out_;  // sidecars whose times are no session clock's
  std::map<std::pair<int, std::uint64_t>, std::filesystem::path> sidecar_paths_;
};

}  // namespace recorder::exporter::placement_detail
