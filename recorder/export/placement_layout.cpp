// The placement's fourth stage: where the indices nothing places go, by
// the session's evidence of how long it ran, and which segments beyond it
// are strays.
#include <algorithm>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_stages.h"

namespace recorder::exporter::placement_detail {

std::array<SourceLayout, 2> lay_out(const PlacementInput& input, const PlacementTable& table,
                                    const SourcePlacement& mic, const SourcePlacement& system) {
  SessionEvidence evidence;
  evidence.mic_anchored_frames = anchored_frames(mic.segments, mic.slots);
  evidence.system_anchored_frames = anchored_frames(system.segments, system.slots);
  // A segment that its file name alone places is no evidence for itself,
  // nor for the others placed so: only the sidecars before it count, and
  // those the other source's sidecars confirm. Pauses are not recording
  // time: the wall times count only the segments' spans and those of the
  // indices lost between them.
  const auto mic_unplaced = first_unplaced_index(mic.segments, mic.slots);
  const auto system_unplaced = first_unplaced_index(system.segments, system.slots);
  for (const auto& spans : {counted_spans(mic.walls, system.walls, mic_unplaced),
                            counted_spans(system.walls, mic.walls, system_unplaced)}) {
    if (!spans.empty())
      evidence.sidecar_recorded_ms = std::max(evidence.sidecar_recorded_ms.value_or(0), recorded_ms(spans));
  }
  evidence.manifest_span_ms = table.records_span_ms;
  if (input.journal != nullptr) evidence.journal_span_ms = journal::recording_span_ms(*input.journal);
  evidence.host_duration_ms = input.host_duration_ms;
  std::array<SourceLayout, 2> out;
  for (const SegmentSource source : kSources) {
    const SourcePlacement& side = source == SegmentSource::Mic ? mic : system;
    out[side_of(source)] =
        lay_out_source(side.segments, side.slots, side.first_unknown, evidence_end_frames(evidence, source));
  }
  return out;
}

}  // namespace recorder::exporter::placement_detail
