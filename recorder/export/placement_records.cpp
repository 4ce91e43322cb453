// The manifest's records of this session: one per index, within what a
// segment holds, agreeing with themselves and with the files.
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

const SlotMap* TableBuilder::record_slots(SegmentSource source) const {
  if (in_.manifest == nullptr) return nullptr;
  return source == SegmentSource::Mic ? &in_.manifest->mic_slots : &in_.manifest->system_slots;
}

const RecordedLengths* TableBuilder::records_written(SegmentSource source) const {
  if (in_.manifest == nullptr) return nullptr;
  return source == SegmentSource::Mic ? &in_.manifest->mic_records : &in_.manifest->system_records;
}

// The manifest's records, bounded by the segments they record.
void TableBuilder::bound_records() {
  for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
    const SlotMap* slots = record_slots(source);
    if (slots == nullptr) continue;
    t_.of(source).records = *slots;
    SlotMap own;
    for (const auto& segment : t_.of(source).segments) own[segment.index] = segment_own_frames(segment);
    for (const auto& warning : in_.warnings) {
      const auto* unusable = std::get_if<UnusableSegment>(&warning);
      if (unusable == nullptr || unusable->source != source || !unusable->data_bytes) continue;
      own[unusable->index] = to_export(*unusable->data_bytes / recovery::kCafBytesPerFrame,
                                       rate_at_index(source, unusable->index, nullptr));
    }
    auto& bounded = t_.of(source).records;
    std::set<std::uint64_t> stamped_instead;
    for (const auto& record : bound_manifest_slots(bounded, own, t_.of(source).segments)) {
      std::string text = slot_name(source, record.index) + ": its manifest record claims " +
                         written_length(source, record) + ", more than a segment holds; ";
      // With no file, its duration and host clock stamps, where they agree, outvote its frames.
      const auto agreed = record.kept_frames ? std::nullopt : record_duration_agreed(source, record.index);
      if (record.kept_frames) {
        text += "its place keeps the " + ms_text(*record.kept_frames) + " its file gives";
      } else if (agreed) {
        text += "the index takes the " + std::to_string(*agreed / 1'000'000) +
                "ms its duration and host clock stamps agree on";
        bounded[record.index] = stamped_frames(source, record.index, *agreed);
        stamped_instead.insert(record.index);
      } else {
        text += "the index takes no length from it";
      }
      note(record.index, source, warning_text("manifest_record_bounded", text));
    }
    for (auto it = bounded.begin(); it != bounded.end();) {
      const auto why = stamped_instead.contains(it->first) ? std::nullopt : record_contradiction(source, it->first);
      if (!why) {
        ++it;
        continue;
      }
      // Its duration and its host clock stamps, where they agree, outvote its frames.
      const auto agreed = record_duration_agreed(source, it->first);
      note(it->first, source,
           warning_text("manifest_record_left_out",
                        slot_name(source, it->first) + ": its manifest record " + *why +
                            (agreed ? "; the index takes the " + std::to_string(*agreed / 1'000'000) +
                                          "ms its duration and host clock stamps agree on"
                                    : "; the index takes no length from it")));
      if (agreed) {
        it->second = stamped_frames(source, it->first, *agreed);
        ++it;
      } else {
        it = bounded.erase(it);
      }
    }
  }
}

// A record whose frames disagree with the duration it states, or with its
// own host clock stamps, contradicts itself. Nothing when it does not.
std::optional<std::string> TableBuilder::record_contradiction(SegmentSource source, std::uint64_t index) const {
  const auto* written = records_written(source);
  if (written == nullptr) return std::nullopt;
  const auto it = written->find(index);
  if (it == written->end() || it->second.frames_rate == 0) return std::nullopt;
  const RecordedLength& length = it->second;
  const double frames_ms = static_cast<double>(length.value) * 1000.0 / static_cast<double>(length.frames_rate);
  const auto disagrees = [frames_ms](double ms) {
    return std::abs(frames_ms - ms) > static_cast<double>(kHostToleranceMs) + 0.02 * std::max(frames_ms, ms);
  };
  const std::string claim = "gives " + written_length(source, {index, 0, std::nullopt}) + " (" +
                            std::to_string(static_cast<std::uint64_t>(frames_ms)) + "ms)";
  if (length.duration_ms && disagrees(static_cast<double>(*length.duration_ms))) {
    return claim + " but a duration of " + std::to_string(*length.duration_ms) + "ms";
  }
  const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
  if (const auto span = spans.find(index); span != spans.end()) {
    const std::uint64_t ms = (span->second.end_ns - span->second.start_ns) / 1'000'000;
    if (disagrees(static_cast<double>(ms))) return claim + " but its host clock stamps " + std::to_string(ms) + "ms";
  }
  return std::nullopt;
}

// The span of a record's host clock stamps (ns) where the duration it
// states agrees with it.
std::optional<std::uint64_t> TableBuilder::record_duration_agreed(SegmentSource source, std::uint64_t index) const {
  const auto* written = records_written(source);
  const auto it = written->find(index);
  if (it == written->end() || !it->second.duration_ms) return std::nullopt;
  const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
  const auto span = spans.find(index);
  if (span == spans.end()) return std::nullopt;
  const double stamped = static_cast<double>(span->second.end_ns - span->second.start_ns) / 1e6;
  const double stated = static_cast<double>(*it->second.duration_ms);
  if (std::abs(stamped - stated) > static_cast<double>(kHostToleranceMs) + 0.02 * std::max(stamped, stated)) {
    return std::nullopt;
  }
  return span->second.end_ns - span->second.start_ns;
}

// A record's stamped span (ns) as export frames: to the nearest frame at
// the record's rate (the stamps count the frames' own time), then to the
// export rate as frames convert.
std::uint64_t TableBuilder::stamped_frames(SegmentSource source, std::uint64_t index, std::uint64_t span_ns) const {
  const std::uint64_t rate = std::min<std::uint64_t>(records_written(source)->at(index).frames_rate, 0xFFFFFFFFU);
  return to_export(frames_in(span_ns, rate), static_cast<std::uint32_t>(rate));
}

// What a bounded record claimed, as it wrote it: a conversion of a corrupt
// figure to milliseconds could saturate and name a length nobody wrote.
std::string TableBuilder::written_length(SegmentSource source, const BoundedRecord& record) const {
  const auto* written = records_written(source);
  const auto it = written->find(record.index);
  if (it == written->end()) return ms_text(record.claimed_frames);
  const RecordedLength& length = it->second;
  if (length.frames_rate == 0) return std::to_string(length.value) + "ms";
  std::string text = std::to_string(length.value) + " frames";
  if (length.frames_rate != kExportRate) text += " at " + std::to_string(length.frames_rate) + " Hz";
  return text;
}

// The frames a record gives as written, when it counts them at `rate`
// (a header at another rate is judged later, by the rates): where its
// duration and host clock stamps agree against its frames, what they span.
std::optional<std::uint64_t> TableBuilder::written_frames(SegmentSource source, std::uint64_t index,
                                                          std::uint32_t rate) const {
  const auto* written = records_written(source);
  if (written == nullptr) return std::nullopt;
  const auto it = written->find(index);
  if (it == written->end() || it->second.frames_rate != rate) return std::nullopt;
  if (record_contradiction(source, index)) {
    const auto agreed = record_duration_agreed(source, index);
    if (!agreed) return std::nullopt;
    return frames_in(*agreed, rate);
  }
  return it->second.value;
}

// A record whose frames its own host clock stamps confirm (one that
// contradicts them was left out before).
bool TableBuilder::stamped(SegmentSource source, std::uint64_t index) const {
  if (in_.manifest == nullptr) return false;
  const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
  return spans.contains(index);
}

// Where a segment's file and its sidecar agree, a record that claims more
// is contradicted by both, and left out. Where the sidecar and the record
// agree on less than the file holds, what lies beyond is no recording's
// (bytes appended to the file), and is left out.
void TableBuilder::weigh_records(SegmentSource source) {
  auto& out = t_.of(source);
  auto& records = t_.of(source).records;
  const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
  for (auto& [index, row] : t_.of(source).rows) {
    if (!row.segment) continue;
    auto& segment = out.segments[*row.segment];
    if (!row.record_frames) {
      leave_out_past_rotation(source, row, segment);
      continue;
    }
    const std::uint64_t record = *row.record_frames;
    if (row.sidecar && agree(row.sidecar->frames, row.held_frames) && record > row.held_frames + kFramesAgree) {
      note(index, source,
           warning_text("manifest_record_left_out", slot_name(source, index) + ": its manifest record gives " +
                                                        ms_text(record) + ", but its file and its sidecar agree on " +
                                                        ms_text(row.held_frames) +
                                                        "; the index takes no length from the record"));
      row.record_frames.reset();
      records.erase(index);
    } else if (const auto written = written_frames(source, index, segment.sample_rate);
               written && segment.frames > *written + kFramesAgree &&
               // A checkpoint short of a stamped record is an early one.
               ((row.sidecar && agree(row.sidecar->frames, record)) ||
                ((!row.sidecar || row.sidecar->frames < record) && stamped(source, index)))) {
      note(
          index, source,
          warning_text("segment_trailing_data_left_out",
                       slot_name(source, index) + " (" + segment.path.string() + ") holds " +
                           ms_text(row.held_frames - record) + " more than " + (row.sidecar ? "its sidecar and " : "") +
                           "its manifest record say was written; that rest is left out"));
      segment.frames = *written;
      row.held_frames = segment_material_frames(segment);
    }
  }
}

}  // namespace recorder::exporter::placement_detail
