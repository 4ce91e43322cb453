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
  // From the evidence that tells most directly what was written to the
  // least, each leaving out only what the ones before it kept: the record
  // (with the sidecar, or its own host clock stamps); a checkpoint written
  // as the segment rotated; the other source's segment of the same stretch
  // with this one's sidecar; the other source's whole segment between the
  // same pauses; the audio time the journal gives the next pause.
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
  weigh_trailing_by_other(source);
  weigh_trailing_between_pauses(source);
  weigh_trailing_by_pauses(source);
  weigh_trailing_by_seals(source);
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

// Where no record says what was written, a final sidecar the other
// source's segment of the same stretch confirms does: its own file and
// sidecar agree on the length the sidecar gives, and the clock shows the
// two cover one stretch. What the file holds beyond is left out.
void TableBuilder::weigh_trailing_by_other(SegmentSource source) {
  auto& out = t_.of(source);
  const auto& theirs = t_.of(other(source)).rows;
  const auto agree = [](std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kFramesAgree; };
  for (auto& [index, row] : out.rows) {
    if (!row.segment || !row.sidecar || row.record_frames) continue;
    auto& segment = out.segments[*row.segment];
    if (!segment.sidecar || segment.frames <= segment.sidecar->frames_written + kFramesAgree) continue;
    const auto found = theirs.find(row.index);
    const SlotRecord* twin = found == theirs.end() ? nullptr : &found->second;
    if (twin == nullptr || !twin->segment || !final_length(*twin) || !agree(twin->held_frames, row.sidecar->frames) ||
        !SessionClock(t_).covers_same_stretch(source, row.index, row.index).value_or(false)) {
      continue;
    }
    note(row.index, source,
         warning_text("segment_trailing_data_left_out",
                      slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                          ms_text(row.held_frames - row.sidecar->frames) + " more than its sidecar and " +
                          slot_name(other(source), row.index) +
                          ", recorded beside it, say was written; that rest is left out"));
    segment.frames = segment.sidecar->frames_written;
    row.held_frames = segment_material_frames(segment);
  }
}

// A pause seals both sources at one instant, and both start again at
// one: between two such boundaries (or the session's start) the two
// sources hold the same frames. A file with nothing of its own that says
// what was written (no record; no sidecar, or an earlier checkpoint),
// holding more than the other source's whole segment of such a stretch,
// holds bytes appended to it: they are left out.
void TableBuilder::weigh_trailing_between_pauses(SegmentSource source) {
  auto& out = t_.of(source);
  const auto& theirs = t_.of(other(source)).rows;
  for (auto& [index, row] : out.rows) {
    if (!row.segment || row.record_frames) continue;
    auto& segment = out.segments[*row.segment];
    const auto found = theirs.find(row.index);
    const SlotRecord* twin = found == theirs.end() ? nullptr : &found->second;
    // What the twin's own evidence agrees it holds: its file may be torn short of it.
    const auto twin_length = twin == nullptr ? std::nullopt : own_length(*twin);
    if (twin == nullptr || !twin->segment || !final_length(*twin) || !twin_length ||
        row.held_frames <= twin_length->frames + kFramesAgree ||
        (row.sidecar && row.sidecar->frames > twin_length->frames + kFramesAgree) ||
        !sealed_stretch(source, row.index)) {
      continue;
    }
    const auto& theirs_segment = t_.of(other(source)).segments[*twin->segment];
    note(row.index, source,
         warning_text("segment_trailing_data_left_out",
                      slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                          ms_text(row.held_frames - twin_length->frames) + " more than " +
                          slot_name(other(source), row.index) +
                          ", recorded beside it between the same pauses, says was written; that rest is left out"));
    segment.frames = theirs_segment.sample_rate == segment.sample_rate && twin_length->frames == twin->held_frames
                         ? theirs_segment.frames
                         : from_export(twin_length->frames, segment.sample_rate);
    row.held_frames = segment_material_frames(segment);
  }
}

// The journal gives the audio time each pause began at, and a pause
// seals the source: its slots before the pause fill that time. Where one
// file among them holds more than its sidecar, with no record to say
// which is right, and the others' lengths are each confirmed, the pause
// confirms the sidecar: what the file holds beyond it was appended.
void TableBuilder::weigh_trailing_by_pauses(SegmentSource source) {
  const journal::JournalTimes* journal = in_.journal;
  if (journal == nullptr || !t_.utc_offset_ms) return;
  auto& out = t_.of(source);
  for (std::size_t i = 0; i < journal->pauses.size(); ++i) {
    const auto& pause = journal->pauses[i];
    if (t_.pauses_left_out.contains(i) || pause.logical_ms == 0) continue;
    const auto wall_ms = [&](std::int64_t utc_ms) {
      return static_cast<std::uint64_t>(std::max<std::int64_t>(utc_ms - *t_.utc_offset_ms, 0));
    };
    auto rows = rows_before_resume(t_, source, wall_ms(pause.end_utc_ms));
    if (!rows) rows = rows_through_pause(t_, source, wall_ms(pause.start_utc_ms));
    if (!rows) continue;
    const SlotRecord* appended = nullptr;
    std::uint64_t known = 0;
    bool confirmed = true;
    for (const SlotRecord* row : *rows) {
      if (row->segment && row->sidecar && !row->record_frames &&
          row->held_frames > row->sidecar->frames + kFramesAgree) {
        confirmed = confirmed && appended == nullptr;
        appended = row;
        known = sat_add(known, row->sidecar->frames);
      } else if (const auto own = own_length(*row); own && final_length(*row)) {
        known = sat_add(known, own->frames);
      } else {
        confirmed = false;
      }
    }
    const std::uint64_t at = ms_to_frames(pause.logical_ms);
    if (appended == nullptr || !confirmed || apart(known, at) > kExportFramesPerMs + kFramesAgree) {
      continue;
    }
    SlotRecord& row = out.rows.at(appended->index);
    auto& segment = out.segments[*row.segment];
    note(row.index, source,
         warning_text("segment_trailing_data_left_out",
                      slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                          ms_text(row.held_frames - row.sidecar->frames) +
                          " more than its sidecar and the journal's pause " + std::to_string(pause.epoch) +
                          " after it say was written; that rest is left out"));
    segment.frames = from_export(row.sidecar->frames, segment.sample_rate);
    row.held_frames = segment_material_frames(segment);
  }
}

void TableBuilder::weigh_trailing_by_seals(SegmentSource source) {
  // Two sources' seals are written within milliseconds; a periodic
  // checkpoint meets the other's seal this closely by chance only rarely.
  constexpr std::uint64_t kSealMeetMs = 20;
  auto& out = t_.of(source);
  for (auto& [index, row] : out.rows) {
    if (!row.segment || !row.sidecar || row.sidecar->end_ms == 0 || row.record_frames ||
        row.held_frames <= row.sidecar->frames + kFramesAgree || !sealed_at(source, index)) {
      continue;
    }
    const std::uint64_t at = row.sidecar->end_ms;
    const auto& theirs = t_.of(other(source)).rows;
    const auto meets = std::find_if(theirs.begin(), theirs.end(), [&](const auto& entry) {
      const auto& times = entry.second.sidecar;
      return times && times->end_ms != 0 && apart(times->end_ms, at) <= kSealMeetMs &&
             sealed_at(other(source), entry.first);
    });
    if (meets == theirs.end()) continue;
    auto& segment = out.segments[*row.segment];
    note(index, source,
         warning_text("segment_trailing_data_left_out",
                      slot_name(source, index) + " (" + segment.path.string() + ") holds " +
                          ms_text(row.held_frames - row.sidecar->frames) + " more than its sidecar, sealed with " +
                          slot_name(other(source), meets->first) + "'s, says was written; that rest is left out"));
    segment.frames = from_export(row.sidecar->frames, segment.sample_rate);
    row.held_frames = segment_material_frames(segment);
  }
}

// Whether what follows an index's checkpoint on its source's wall clock
// is a gap: the next index's sidecar starts well after it. (The last
// checkpoints of a helper that was killed are no seals, and may meet.)
bool TableBuilder::sealed_at(SegmentSource source, std::uint64_t index) const {
  const auto& rows = t_.of(source).rows;
  const auto it = rows.find(index);
  if (it == rows.end() || !it->second.sidecar || it->second.sidecar->end_ms == 0) return false;
  const auto next = std::next(it);
  if (next == rows.end()) return false;
  const auto& times = next->second.sidecar;
  return next->first == index + 1 && times && times->end_ms != 0 &&
         times->start_ms > it->second.sidecar->end_ms + kCutToleranceMs;
}

// Whether a source's index lies between boundaries a pause (or the
// session's start) sets for both sources: before it neither source has an
// index, or the pause lies between the index before it and it; and the
// pause lies between it and the index after it.
bool TableBuilder::sealed_stretch(SegmentSource source, std::uint64_t index) const {
  const auto has = [this](SegmentSource from, std::uint64_t i) { return t_.of(from).rows.contains(i); };
  const bool first = !has(source, index - 1) && !has(other(source), index - 1);
  return (first || paused_between(source, index - 1)) && paused_between(source, index);
}

// Whether a pause lies between index k and k + 1 of both sources: the
// other source's two lie apart by more than the clock's tolerance, and
// this source's k ends, or its k + 1 starts, at the same instant as the other's.
bool TableBuilder::paused_between(SegmentSource source, std::uint64_t k) const {
  const SegmentSource them = other(source);
  const SessionClock clock(t_);
  const ClockSpan their_end = clock.span(them, k);
  const ClockSpan their_start = clock.span(them, k + 1);
  const auto apart = SessionClock::ends_by(their_end, their_start, true, true);
  const auto touching = SessionClock::same_instant(their_end, true, their_start, false);
  if (!apart || !*apart || !touching || *touching) return false;
  return SessionClock::same_instant(clock.span(source, k), true, their_end, true).value_or(false) ||
         SessionClock::same_instant(clock.span(source, k + 1), false, their_start, false).value_or(false);
}

}  // namespace recorder::exporter::placement_detail
