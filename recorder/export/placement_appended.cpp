// Bytes appended to a segment's file past what the rest of the session
// says was written: they are left out.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/layout.h"
#include "recorder/export/placement_table_builder.h"
#include "recorder/export/report.h"
#include "recorder/export/timeline.h"
#include "recorder/recovery/caf.h"
#include "segment_format/segment_format.h"

namespace recorder::exporter::placement_detail {

void TableBuilder::weigh_appended_bytes(SegmentSource source) {
  // What the segment's own record (with its sidecar, or its own host clock
  // stamps) or a checkpoint written as it rotated says was written; what
  // the rest of the session says of it is the model's (placement_model.h).
  auto& side = t_.of(source);
  for (auto& [index, row] : side.rows) {
    if (!row.segment) continue;
    auto& segment = side.segments[*row.segment];
    if (row.record_frames) {
      leave_out_past_record(source, row, segment);
    } else {
      leave_out_past_rotation(source, row, segment);
    }
  }
}

// Where the sidecar and the record agree on less than the file holds (or
// the record its own host clock stamps confirm, with no sidecar or an
// earlier checkpoint), what lies beyond is no recording's.
void TableBuilder::leave_out_past_record(SegmentSource source, SlotRecord& row, SegmentRecovery& segment) {
  const auto agree = [](std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kFramesAgree; };
  const std::uint64_t record = *row.record_frames;
  const auto written = written_frames(source, row.index, segment.sample_rate);
  if (!written || segment.frames <= *written + kFramesAgree) return;
  // A checkpoint short of a stamped record is an early one.
  if (!(row.sidecar && agree(row.sidecar->frames, record)) &&
      !((!row.sidecar || row.sidecar->frames < record) && stamped(source, row.index))) {
    return;
  }
  note(row.index, source,
       warning_text("segment_trailing_data_left_out",
                    slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                        ms_text(row.held_frames - record) + " more than " + (row.sidecar ? "its sidecar and " : "") +
                        "its manifest record say was written; that rest is left out"));
  segment.frames = *written;
  row.held_frames = segment_material_frames(segment);
}

// A sidecar that counts a full segment's frames was written as the
// segment rotated, after its last write: what its file holds beyond that
// is no recording's (bytes appended to the file), and is left out.
void TableBuilder::leave_out_past_rotation(SegmentSource source, SlotRecord& row, SegmentRecovery& segment) {
  if (!row.sidecar || !segment.sidecar) return;
  const std::uint64_t vouched = segment.sidecar->frames_written;
  if (vouched < segment_format::kFramesPerSegment || segment.frames <= vouched) return;
  segment.frames = vouched;
  const std::uint64_t held = segment_material_frames(segment);
  note(row.index, source,
       warning_text("segment_trailing_data_left_out",
                    slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                        ms_text(row.held_frames - held) +
                        " more than its sidecar, written as it rotated, says was written; that rest is left out"));
  row.held_frames = held;
}

}  // namespace recorder::exporter::placement_detail
