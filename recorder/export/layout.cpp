#include "recorder/export/layout.h"

#include <algorithm>

#include "recorder/export/export_constants.h"

namespace recorder::exporter {
namespace {

using recovery::SegmentRecovery;
using recovery::SegmentSource;

// Indices of [first, end) that no slot records, and the slots' frames for the others.
struct GapCount {
  std::uint64_t unplaced = 0;
  std::uint64_t known_frames = 0;
};

GapCount count_gap(std::uint64_t first, std::uint64_t end, const SlotMap& slots) {
  GapCount gap;
  if (first >= end) return gap;
  std::uint64_t known = 0;
  for (auto it = slots.lower_bound(first); it != slots.end() && it->first < end; ++it) {
    gap.known_frames = sat_add(gap.known_frames, it->second);
    ++known;
  }
  gap.unplaced = end - first - known;
  return gap;
}

// The unplaced indices before one kept segment.
struct Gap {
  std::uint64_t first = 0;
  std::uint64_t before = 0;  // the segment's index
  std::uint64_t unplaced = 0;
  std::uint64_t full = 0;  // what full default slots would be
};

// The first of the earlier gaps, among those of fewer unplaced indices than
// `unplaced`, that would get less of what the evidence leaves with a segment
// than without it (`with` and `without` frames left, shared earlier first).
const Gap* robbed_gap(const std::vector<Gap>& gaps, std::uint64_t unplaced, std::uint64_t without, std::uint64_t with) {
  for (const auto& gap : gaps) {
    const std::uint64_t given_without = std::min(gap.full, without);
    const std::uint64_t given_with = std::min(gap.full, with);
    without -= given_without;
    with -= given_with;
    if (gap.unplaced < unplaced && given_with < given_without) return &gap;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> evidence_end_frames(const SessionEvidence& evidence, SegmentSource source) {
  const std::uint64_t own =
      source == SegmentSource::Mic ? evidence.mic_anchored_frames : evidence.system_anchored_frames;
  const std::uint64_t other =
      source == SegmentSource::Mic ? evidence.system_anchored_frames : evidence.mic_anchored_frames;
  std::optional<std::uint64_t> end;
  if (other != 0) end = other;
  for (const auto& ms :
       {evidence.sidecar_recorded_ms, evidence.manifest_span_ms, evidence.journal_span_ms, evidence.host_duration_ms}) {
    // A time of 0 (one journal line, a first checkpoint) says nothing of a length.
    if (ms && *ms != 0) end = std::max(end.value_or(0), ms_to_frames(*ms));
  }
  if (!end) return std::nullopt;
  return std::max(*end, own);
}

std::uint64_t anchored_frames(const std::vector<SegmentRecovery>& segments, const SlotMap& slots) {
  if (segments.empty()) return 0;
  std::uint64_t sum = 0;
  std::uint64_t next = first_slot_index(segments, slots);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto gap = count_gap(next, segments[i].index, slots);
    if (gap.unplaced != 0) break;
    sum = sat_add(sum, gap.known_frames);
    sum = sat_add(sum, segment_span(segments[i], slots, i + 1 == segments.size()));
    next = sat_add(segments[i].index, 1);
  }
  return sum;
}

std::optional<std::uint64_t> first_unplaced_index(const std::vector<SegmentRecovery>& segments, const SlotMap& slots) {
  if (segments.empty()) return std::nullopt;
  std::uint64_t next = first_slot_index(segments, slots);
  for (const auto& segment : segments) {
    if (count_gap(next, segment.index, slots).unplaced != 0) return segment.index;
    next = sat_add(segment.index, 1);
  }
  return std::nullopt;
}

std::uint32_t rate_at(const std::vector<SegmentRecovery>& segments, std::uint64_t index) {
  std::uint32_t rate = segments.empty() ? kExportRate : segments.front().sample_rate;
  for (const auto& segment : segments) {
    if (segment.index > index) break;
    rate = segment.sample_rate;
  }
  return rate;
}

std::optional<RecordedSpan> sidecar_span(const recovery::CheckpointSidecar& sidecar, std::uint32_t rate) {
  if (sidecar.wall_time_ms_at_checkpoint <= 0) return std::nullopt;
  const auto wall = static_cast<std::uint64_t>(sidecar.wall_time_ms_at_checkpoint);
  std::uint64_t audio = sidecar.audio_time_ms_at_checkpoint > 0
                            ? static_cast<std::uint64_t>(sidecar.audio_time_ms_at_checkpoint)
                            : sidecar.frames_written / std::max<std::uint64_t>(rate / 1000, 1);
  audio = std::min(audio, wall);
  return RecordedSpan{sat_mul(wall - audio, 1'000'000), sat_mul(wall, 1'000'000)};
}

namespace {

// Wall times of one index from two sources, a second apart at most.
bool within_a_second(const RecordedSpan& a, const RecordedSpan& b) {
  constexpr std::uint64_t kSecondNs = 1'000'000'000;
  return (a.end_ns > b.end_ns ? a.end_ns - b.end_ns : b.end_ns - a.end_ns) <= kSecondNs;
}

}  // namespace

RecordedSpans counted_spans(const RecordedSpans& own, const RecordedSpans& other,
                            std::optional<std::uint64_t> first_unplaced) {
  RecordedSpans counted;
  for (const auto& [index, span] : own) {
    const auto twin = other.find(index);
    if ((!first_unplaced || index < *first_unplaced) || (twin != other.end() && within_a_second(span, twin->second))) {
      counted.emplace(index, span);
    }
  }
  return counted;
}

std::vector<BoundedRecord> bound_manifest_slots(SlotMap& slots, const SlotMap& own,
                                                const std::vector<SegmentRecovery>& segments) {
  std::vector<BoundedRecord> bounded;
  for (auto it = slots.begin(); it != slots.end();) {
    const auto file = own.find(it->first);
    const std::optional<std::uint64_t> kept =
        file != own.end() ? std::optional<std::uint64_t>(file->second) : std::nullopt;
    const std::uint64_t most = std::max(max_segment_export_frames(rate_at(segments, it->first)), kept.value_or(0));
    if (it->second <= most) {
      ++it;
      continue;
    }
    bounded.push_back({it->first, it->second, kept});
    if (kept) {
      it->second = *kept;
      ++it;
    } else {
      it = slots.erase(it);
    }
  }
  return bounded;
}

SourceLayout lay_out_source(const std::vector<SegmentRecovery>& segments, const SlotMap& slots,
                            std::optional<std::uint64_t> first_index, std::optional<std::uint64_t> evidence_frames) {
  SourceLayout layout;
  if (segments.empty()) return layout;
  if (first_index && *first_index < first_slot_index(segments, slots)) layout.gaps.first_index = first_index;
  // Without evidence nothing bounds the unplaced indices but the longest timeline.
  const std::uint64_t end = evidence_frames.value_or(kMaxTimelineFrames);

  // The unplaced gap before each kept segment, placed with no time first.
  std::vector<Gap> gaps;
  std::uint64_t at = 0;       // where the next segment starts, with no time for unplaced indices
  std::uint64_t at_full = 0;  // the same with a full segment for each
  bool unplaced_before = false;
  std::uint64_t next = first_slot_index(segments, slots, layout.gaps);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const auto gap = count_gap(next, segment.index, slots);
    const std::uint32_t rate = segments[i == 0 ? 0 : i - 1].sample_rate;
    const std::uint64_t full = sat_mul(gap.unplaced, default_slot_frames(rate));
    const std::uint64_t start = sat_add(at, gap.known_frames);
    const std::uint64_t start_full = sat_add(sat_add(at_full, gap.known_frames), full);
    if (gap.unplaced != 0) unplaced_before = true;
    // Its own audio and everything before it are evidence only up to the
    // first index nothing places; beyond that, file names alone put it
    // there: beyond the evidence even with no time for those indices, or,
    // with no evidence, beyond the longest timeline with full ones.
    // One index lost just before it, with no time for it, meets the evidence's
    // end: a segment lost as the session went on, not a file name's jump.
    const bool meets_end = gap.unplaced == 1 && start == end;
    const bool beyond = i > 0 && unplaced_before && (evidence_frames ? start >= end && !meets_end : start_full >= end);
    // Within the evidence, the time it would take from a gap of fewer
    // unplaced indices: without it, the segment before it is the last, never padded.
    const Gap* robbed = nullptr;
    if (!beyond && i > 0 && evidence_frames && gap.unplaced != 0) {
      const auto& previous = segments[i - 1];
      const std::uint64_t unpadded =
          sat_sub(at, segment_span(previous, slots, false) - segment_span(previous, slots, true));
      robbed = robbed_gap(gaps, gap.unplaced, sat_sub(end, unpadded),
                          sat_sub(end, sat_add(start, segment_span(segment, slots, true))));
    }
    if (beyond || robbed != nullptr) {
      for (std::size_t j = i; j < segments.size(); ++j) {
        StraySegment stray{segments[j].index, segments[j].path, evidence_frames ? start : start_full, end,
                           evidence_frames.has_value()};
        if (robbed != nullptr) {
          stray.displaced_first = robbed->first;
          stray.displaced_last = robbed->before - 1;
        }
        layout.strays.push_back(std::move(stray));
      }
      break;
    }
    if (gap.unplaced != 0) gaps.push_back({next, segment.index, gap.unplaced, full});
    layout.segments.push_back(segment);
    next = sat_add(segment.index, 1);
    // Whether it is the last is known once the strays are: it is padded as a
    // non-final one here and corrected below.
    const std::uint64_t span = segment_span(segment, slots, false);
    at = sat_add(start, span);
    at_full = sat_add(start_full, span);
  }
  // The last kept segment is never padded to its slot.
  const auto& last = layout.segments.back();
  at = sat_sub(at, segment_span(last, slots, false) - segment_span(last, slots, true));

  std::uint64_t budget = sat_sub(end, at);
  for (const auto& gap : gaps) {
    const std::uint64_t given = std::min(gap.full, budget);
    budget -= given;
    layout.gaps.before[gap.before] = given;
    layout.defaults.push_back({gap.first, gap.before - 1, gap.unplaced, given, gap.full});
  }
  return layout;
}

}  // namespace recorder::exporter
