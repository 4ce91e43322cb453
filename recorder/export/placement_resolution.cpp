// The placement's second stage: every slot's length, in one order of trust,
// the same for the first slot, the last, one lost slot or a run of them,
// one source or both; and what the timeline builds from it.
#include <algorithm>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {
namespace {

using Rows = std::map<std::uint64_t, SlotRecord>;

// A segment opened as the recording ended: its header, no sample, and
// nothing of the session that says more. It takes no time.
bool opened_at_the_end(const SlotRecord& row, const SourceTable& side) {
  return row.segment && has_header(side.segments[*row.segment]) && row.held_frames == 0 && !row.sidecar &&
         !row.record_frames && row.index == side.rows.rbegin()->first;
}

class SourceResolver {
 public:
  SourceResolver(const PlacementTable& table, SegmentSource source)
      : table_(table), clock_(table), source_(source), side_(table.of(source)) {}

  // First what the source's own evidence and the journal's pauses settle.
  SettledSlots settle() {
    for (const auto& [index, row] : side_.rows) {
      if (const auto own = own_length(row)) {
        resolved_.emplace(index, *own);
      } else if (!opened_at_the_end(row, side_)) {
        unknown_.push_back(index);
      }
    }
    by_pause_ = fill_to_pauses();
    std::erase_if(unknown_, [&](std::uint64_t index) { return by_pause_.contains(index); });
    SettledSlots& settled = settled_;
    settled.lengths = resolved_;
    settled.unknown.insert(unknown_.begin(), unknown_.end());
    for (const auto& [index, row] : side_.rows) {
      if (resolved_.contains(index) && !by_pause_.contains(index) && lower_bound_only(row)) {
        settled.lower_bounds.insert(index);
      }
      // A record that claims more than its file or sidecar agrees with
      // neither: the cuts both sources share tell which is right.
      if (const auto it = resolved_.find(index); it != resolved_.end() && it->second.basis == SlotBasis::Record &&
                                                 !by_pause_.contains(index) && contested(row)) {
        settled.lower_bounds.insert(index);
        std::uint64_t least = row.segment ? row.held_frames : 0;
        if (row.sidecar) least = std::max(least, row.sidecar->frames);
        settled.least[index] = least;
      }
    }
    return settled_;
  }

  // Then what the shared cuts fix, and the wall times bound the rest.
  SourceResolution finish(const std::vector<SharedCut>& cuts, const StretchFixes& by_cuts, std::uint64_t origin_ms) && {
    origin_ms_ = origin_ms;
    const int side = side_of(source_);
    for (const auto& [index, slot] : by_cuts.fixed[side]) resolved_.insert_or_assign(index, slot);
    std::vector<std::uint64_t> left;
    for (const auto index : unknown_) {
      if (!resolved_.contains(index)) left.push_back(index);
    }
    bound_by_walls(left, cuts);
    for (const auto& total : by_cuts.totals) {
      if (total.side == side) share(total);
    }
    SourceResolution out;
    for (const auto& [index, row] : side_.rows) {
      const auto it = resolved_.find(index);
      out.slots.push_back(it != resolved_.end() ? it->second : ResolvedSlot{index, 0, SlotBasis::Unknown});
    }
    return out;
  }

 private:
  // A slot whose own evidence gives no length, or only a lower bound (an
  // early checkpoint of a file that holds less).
  bool open_slot(const SlotRecord& row) const {
    const auto it = resolved_.find(row.index);
    return it == resolved_.end() || (it->second.basis == SlotBasis::Sidecar && !final_length(row));
  }

  // A record whose length neither its file nor its sidecar gives.
  static bool contested(const SlotRecord& row) {
    const std::uint64_t record = *row.record_frames;
    const bool file_short = row.segment && row.held_frames + kFramesAgree < record;
    const bool sidecar_off = row.sidecar && apart(row.sidecar->frames, record) > kFramesAgree;
    return file_short || sidecar_off;
  }

  // A length that bounds its slot from below only: an early checkpoint of
  // a file that holds less, or a file that nothing of its own confirms (it
  // may be torn, or hold bytes appended past an early checkpoint).
  bool lower_bound_only(const SlotRecord& row) const {
    const ResolvedSlot& slot = resolved_.at(row.index);
    const bool unconfirmed = !row.sidecar || row.sidecar->frames + kFramesAgree < row.held_frames;
    return (slot.basis == SlotBasis::Sidecar && !final_length(row)) ||
           (slot.basis == SlotBasis::File && unconfirmed && !row.record_frames);
  }

  // The journal records where each pause began on the session clock (the
  // recording's audio time as it paused), and a pause seals both sources: a
  // source's slots before its first segment after the pause (the one whose
  // wall time starts as the pause ends) fill that time. Where exactly one of
  // them is open it takes the rest, when that is no less than what it holds
  // and no more than the wall times leave; where the other source's slots
  // before the pause are all confirmed, they must agree with the pause's
  // time, and give it to the frame. What lies between that slot and the
  // pause is placed from the pause back, so its lengths must be confirmed.
  std::set<std::uint64_t> fill_to_pauses() {
    std::set<std::uint64_t> filled;
    const journal::JournalTimes* journal = table_.input->journal;
    if (journal == nullptr || !table_.utc_offset_ms) return filled;
    const std::int64_t utc_offset = *table_.utc_offset_ms;
    for (std::size_t i = 0; i < journal->pauses.size(); ++i) {
      const auto& pause = journal->pauses[i];
      if (table_.pauses_left_out.contains(i) || pause.logical_ms == 0) continue;
      const auto wall_start_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(pause.start_utc_ms - utc_offset, 0));
      const auto wall_end_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(pause.end_utc_ms - utc_offset, 0));
      std::uint64_t at = ms_to_frames(pause.logical_ms);
      // One journal line is confirmed by the other source's slots before the
      // same pause, each confirmed by two pieces of its own evidence: they
      // give the pause's time to the frame, or set it aside.
      const auto theirs = rows_before_resume(table_, other(source_), wall_end_ms);
      if (!theirs || theirs->empty()) continue;
      std::uint64_t sum = 0;
      bool confirmed = true;
      for (const auto* row : *theirs) {
        const auto own = own_length(*row);
        confirmed = confirmed && own && final_length(*row);
        if (own) sum = sat_add(sum, own->frames);
      }
      if (!confirmed || apart(sum, at) > kExportFramesPerMs + kFramesAgree) continue;
      at = sum;
      const auto rows = rows_before_resume(table_, source_, wall_end_ms);
      if (!rows || rows->empty()) continue;
      const SlotRecord* open = nullptr;
      std::uint64_t known = 0;
      std::size_t opened = 0;
      for (const auto* row : *rows) {
        if (open_slot(*row) && !filled.contains(row->index)) {
          open = row;
          ++opened;
        } else {
          known = sat_add(known, resolved_.at(row->index).frames);
        }
      }
      // What lies between it and the pause is placed from the pause back: only where its lengths are confirmed.
      const bool confirmed_after =
          opened == 1 && std::all_of(std::find(rows->begin(), rows->end(), open) + 1, rows->end(),
                                     [](const SlotRecord* row) { return final_length(*row); });
      if (!confirmed_after || at <= known) continue;
      const std::uint64_t rest = at - known;
      const auto held = resolved_.find(open->index);
      if (held != resolved_.end() && rest < held->second.frames) continue;
      // The wall times bound it: the pause lay no later than the audio before it, and the pauses before it, took.
      Walls clock;
      clock.utc_offset_ms = table_.utc_offset_ms;
      const std::uint64_t start_ms =
          rows->front()->sidecar && rows->front()->sidecar->end_ms != 0 ? rows->front()->sidecar->start_ms : 0;
      if (wall_start_ms < start_ms ||
          ms_to_frames(wall_start_ms - start_ms -
                       std::min(wall_start_ms - start_ms, clock_.paused_ms(clock, start_ms, wall_start_ms)) +
                       kWallToleranceMs) < at) {
        continue;
      }
      resolved_[open->index] = {open->index, rest, SlotBasis::Pause};
      filled.insert(open->index);
    }
    return filled;
  }

  // The rest: bounded, where this source's walls stand on both sides, by
  // the time between them less the journal's pauses and the known slots
  // among them; the first slots by the session's start, the last ones (no
  // wall after them) by the journal's end.
  void bound_by_walls(const std::vector<std::uint64_t>& left, const std::vector<SharedCut>& cuts) {
    const Walls walls = clock_.source_walls(source_);
    const journal::JournalTimes* journal = table_.input->journal;
    const int side = side_of(source_);
    for (auto it = left.begin(); it != left.end();) {
      const std::uint64_t k = *it;
      const auto after = walls.spans.upper_bound(k);
      const auto before = after == walls.spans.begin() ? walls.spans.end() : std::prev(after);
      std::uint64_t low_index = before == walls.spans.end() ? 0 : before->first;
      // A seal is written at its audio's end or later (seconds later after a
      // device event): where the frames since the session's start or a
      // pause's end tell an earlier end, they bound the lost slots instead.
      std::uint64_t from_ms = before == walls.spans.end() ? 0 : before->second.second;
      if (before != walls.spans.end()) {
        if (const auto ended = ended_by_frames(before->first)) from_ms = std::min(from_ms, *ended);
      }
      std::optional<std::uint64_t> to_ms;
      std::uint64_t high_index = kU64Max;
      if (after != walls.spans.end()) {
        to_ms = after->second.first;
        high_index = after->first;
      } else if (journal != nullptr && walls.utc_offset_ms && journal->last_utc_ms > *walls.utc_offset_ms) {
        to_ms = static_cast<std::uint64_t>(journal->last_utc_ms - *walls.utc_offset_ms);
      }
      std::vector<std::uint64_t> run;
      while (it != left.end() && *it < high_index) run.push_back(*it++);
      // A cut both sources share between the walls and the run: the pause
      // there is no recording time, and what lies beyond it is no part of the gap.
      for (const SharedCut& cut : cuts) {
        if (cut.kind == SharedCut::Kind::Start || cut.kind == SharedCut::Kind::Stop) continue;
        const auto restart = cut.restart_lo_ms ? cut.restart_lo_ms : cut.restart_hi_ms;
        if (cut.after[side] < run.front() && cut.before[side] >= low_index && restart && *restart > from_ms) {
          from_ms = *restart;
          low_index = cut.after[side];
        }
        if (cut.before[side] >= run.back() && cut.before[side] < high_index && cut.stop_hi_ms && to_ms &&
            *cut.stop_hi_ms < *to_ms) {
          to_ms = cut.stop_hi_ms;
          high_index = cut.before[side] + 1;
        }
      }
      if (!to_ms || *to_ms <= from_ms) continue;
      const std::uint64_t gap_ms =
          *to_ms - from_ms - std::min(*to_ms - from_ms, clock_.paused_ms(walls, from_ms, *to_ms));
      std::uint64_t budget = ms_to_frames(gap_ms);
      for (auto f = resolved_.upper_bound(low_index); f != resolved_.end() && f->first < high_index; ++f) {
        budget = sat_sub(budget, f->second.frames);
      }
      // A lost segment took some time: a run the bound leaves no time for
      // is no run of the recording's (a copy's far index), and stays unknown.
      if (budget < run.size() * kExportFramesPerMs) continue;
      // Earlier slots first, each at most a full segment: none is given less than it had.
      for (const std::uint64_t index : run) {
        const std::uint64_t given = std::min(budget, default_slot_frames(side_.rows.at(index).rate));
        budget -= given;
        resolved_[index] = {index, given, SlotBasis::Walls};
      }
    }
  }

  // Several slots between the same cuts share what the cuts leave them. A
  // slot whose own evidence gives a length (a lost file's sidecar, a file
  // nothing confirms) keeps it; the slots with none share the rest, each
  // what its own neighbours' wall times bound it to (a full segment where
  // nothing does), earlier ones first, the last taking what is left. With
  // none such, the last takes what the others leave.
  void share(const StretchTotal& total) {
    const auto least = [this](std::uint64_t k) { return settled_.least_of(k); };
    std::uint64_t rest = total.frames;
    std::vector<std::uint64_t> takers;
    for (const std::uint64_t k : total.indices) {
      rest = sat_sub(rest, least(k));
      if (!settled_.lengths.contains(k)) takers.push_back(k);
    }
    if (takers.empty()) takers.push_back(total.indices.back());
    // A record the stretch leaves no room for keeps what its file and sidecar hold.
    for (const std::uint64_t k : total.indices) {
      if (settled_.least.contains(k) && std::find(takers.begin(), takers.end(), k) == takers.end()) {
        resolved_[k] = {k, least(k), total.basis};
      }
    }
    for (std::size_t i = 0; i < takers.size(); ++i) {
      const std::uint64_t k = takers[i];
      std::uint64_t given = rest;
      if (i + 1 < takers.size()) {
        const auto walls = resolved_.find(k);
        given = std::min(given, walls != resolved_.end() && walls->second.basis == SlotBasis::Walls
                                    ? walls->second.frames
                                    : default_slot_frames(side_.rows.at(k).rate));
      }
      rest -= given;
      if (settled_.lengths.contains(k) && given <= kFramesAgree) continue;  // its own evidence holds
      resolved_[k] = {k, sat_add(least(k), given), total.basis};
    }
  }

  // Where the audio of `index` ended on the wall clock, no later than it
  // did: the frames of it and the slots before it, back to the session's
  // start or to a confirmed pause's end (the journal's line of it), where
  // the wall times show no pause between. Nothing otherwise.
  std::optional<std::uint64_t> ended_by_frames(std::uint64_t index) const {
    std::uint64_t frames = 0;
    const auto& rows = side_.rows;
    for (auto it = rows.find(index); it != rows.end(); --it) {
      const auto length = resolved_.find(it->first);
      if (length == resolved_.end()) return std::nullopt;
      frames = sat_add(frames, length->second.frames);
      if (it == rows.begin()) return origin_ms_ + frames_to_ms(frames);
      // The segment before it runs on into it on the walls: no pause between.
      const SlotRecord& before = std::prev(it)->second;
      const auto& own = it->second.sidecar;
      if (own && own->end_ms != 0 && before.sidecar && before.sidecar->end_ms != 0 &&
          own->start_ms <= before.sidecar->end_ms + kCutToleranceMs) {
        continue;
      }
      // A pause the walls do not rule out lies before it: its length is
      // nowhere but in the journal.
      if (const auto restart = restarted_after_pause(it->second)) return *restart + frames_to_ms(frames);
      return std::nullopt;
    }
    return std::nullopt;
  }

  // The journal's end of a confirmed pause that the row's segment starts at.
  std::optional<std::uint64_t> restarted_after_pause(const SlotRecord& row) const {
    const journal::JournalTimes* journal = table_.input->journal;
    if (journal == nullptr || !table_.utc_offset_ms || !row.sidecar || row.sidecar->end_ms == 0) return std::nullopt;
    for (const std::size_t i : table_.pauses_confirmed) {
      const std::int64_t end = journal->pauses[i].end_utc_ms - *table_.utc_offset_ms;
      if (end >= 0 && static_cast<std::uint64_t>(end) <= row.sidecar->start_ms + kCutToleranceMs &&
          row.sidecar->start_ms <= static_cast<std::uint64_t>(end) + kCutToleranceMs) {
        return static_cast<std::uint64_t>(end);
      }
    }
    return std::nullopt;
  }

  const PlacementTable& table_;
  const SessionClock clock_;
  const SegmentSource source_;
  const SourceTable& side_;
  std::map<std::uint64_t, ResolvedSlot> resolved_;
  std::set<std::uint64_t> by_pause_;    // the slots a journal pause fills
  std::vector<std::uint64_t> unknown_;  // what the source's own evidence leaves open
  SettledSlots settled_;                // what settle() gave the stretches
  std::uint64_t origin_ms_ = 0;         // where the audio began on the wall clock, no later than it did
};

// Where the session's audio began on the sidecars' wall clock: the wall
// clock starts with the session, its first frame a moment later. A seal is
// written at its audio's end or later, so each segment of the first stretch
// whose frames since the start are known gives the start no earlier than it
// was; the earliest, where another agrees within a few milliseconds (one
// seal alone may be late), else the session clock's zero.
std::uint64_t audio_origin_ms(const PlacementTable& table, const std::array<SettledSlots, 2>& settled) {
  constexpr std::uint64_t kAgreeMs = 10;
  std::vector<std::uint64_t> starts;
  for (int side = 0; side < 2; ++side) {
    std::uint64_t frames = 0;
    std::optional<std::uint64_t> previous_end;
    for (const auto& [index, row] : table.sources[side].rows) {
      const auto length = settled[side].lengths.find(index);
      if (length == settled[side].lengths.end() || settled[side].lower_bounds.contains(index)) break;
      frames = sat_add(frames, length->second.frames);
      if (!row.sidecar || row.sidecar->end_ms == 0 || !table.counted_walls.contains(index)) continue;
      // A pause between would be in the wall time, not in the frames.
      if (previous_end && row.sidecar->start_ms > *previous_end + kClockToleranceMs) break;
      previous_end = row.sidecar->end_ms;
      const std::uint64_t ms = frames_to_ms(frames);
      if (row.sidecar->end_ms >= ms) starts.push_back(row.sidecar->end_ms - ms);
    }
  }
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    if (starts[i + 1] - starts[i] <= kAgreeMs) return starts[i];
  }
  return 0;
}

}  // namespace

bool final_length(const SlotRecord& row) {
  const auto agree = [](std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kFramesAgree; };
  const bool held = row.segment && row.held_frames != 0;
  if (held && row.sidecar && agree(row.sidecar->frames, row.held_frames)) return true;
  if (held && row.record_frames && agree(*row.record_frames, row.held_frames)) return true;
  return row.sidecar && row.record_frames && agree(row.sidecar->frames, *row.record_frames);
}

std::optional<ResolvedSlot> own_length(const SlotRecord& row) {
  if (row.segment && row.held_frames != 0) {
    // A record left standing (none contradicts it) that gives more than
    // the file and its checkpoint tells of a file cut short.
    if (row.record_frames && *row.record_frames > row.held_frames + kFramesAgree &&
        (!row.sidecar || *row.record_frames > row.sidecar->frames)) {
      return ResolvedSlot{row.index, *row.record_frames, SlotBasis::Record};
    }
    if (row.sidecar && row.sidecar->frames > row.held_frames) {
      return ResolvedSlot{row.index, row.sidecar->frames, SlotBasis::Sidecar};
    }
    return ResolvedSlot{row.index, row.held_frames, SlotBasis::File};
  }
  // A segment that opened and closed without a sample, as its sidecar or
  // record says: whole, taking no time.
  if (row.segment && ((row.sidecar && row.sidecar->frames == 0) || (row.record_frames && *row.record_frames == 0)) &&
      !(row.sidecar && row.sidecar->frames != 0) && !(row.record_frames && *row.record_frames != 0)) {
    return ResolvedSlot{row.index, 0, SlotBasis::File};
  }
  // A checkpoint is a lower bound of what was written; the record, made as
  // the segment closed, its whole length.
  if (row.sidecar && (!row.record_frames || row.sidecar->frames >= *row.record_frames)) {
    return ResolvedSlot{row.index, row.sidecar->frames, SlotBasis::Sidecar};
  }
  if (row.record_frames) return ResolvedSlot{row.index, *row.record_frames, SlotBasis::Record};
  if (row.size_frames && *row.size_frames != 0) return ResolvedSlot{row.index, *row.size_frames, SlotBasis::FileSize};
  return std::nullopt;
}

PlacementResolution resolve_slots(const PlacementTable& table) {
  SourceResolver mic(table, SegmentSource::Mic);
  SourceResolver system(table, SegmentSource::System);
  const std::array<SettledSlots, 2> settled{mic.settle(), system.settle()};
  const std::uint64_t origin = audio_origin_ms(table, settled);
  auto cuts = find_shared_cuts(table);
  if (!cuts.empty() && cuts.front().kind == SharedCut::Kind::Start) cuts.front().restart_lo_ms = origin;
  const auto by_cuts = resolve_stretches(table, cuts, settled);
  return {std::move(mic).finish(cuts, by_cuts, origin), std::move(system).finish(cuts, by_cuts, origin)};
}

SourcePlacement place_source(const PlacementTable& table, SegmentSource source, const SourceResolution& resolved) {
  const SourceTable& side = table.of(source);
  SourcePlacement out;
  out.segments = side.segments;
  out.slots_resolved = resolved.slots;
  const std::uint64_t first_segment = out.segments.empty() ? kU64Max : out.segments.front().index;
  std::size_t i = 0;
  for (const auto& [index, row] : side.rows) {
    const ResolvedSlot& slot = resolved.slots[i++];
    out.table.push_back(row);
    if (row.sidecar && row.sidecar->end_ms != 0) {
      out.walls[index] =
          RecordedSpan{sat_mul(row.sidecar->start_ms, 1'000'000), sat_mul(row.sidecar->end_ms, 1'000'000)};
    }
    if (slot.basis != SlotBasis::Unknown) {
      out.slots[index] = slot.frames;
    } else if (row.unusable && !row.segment && index < first_segment) {
      // An unusable segment whose length nothing tells, before all audio: the timeline starts there.
      out.first_unknown = std::min(out.first_unknown.value_or(index), index);
    }
    if (!row.segment) continue;
    auto& held = out.segments[*row.segment];
    // What the cuts both sources share leave a file that holds more: bytes appended to it.
    if ((slot.basis == SlotBasis::Stretch || slot.basis == SlotBasis::OtherSource) &&
        slot.frames + kFramesAgree < row.held_frames) {
      held.frames = from_export(slot.frames, held.sample_rate);
      continue;
    }
    // A record of a wall duration only (no host clock stamps) may well be
    // longer than what the device delivered: the slot keeps it, and the
    // file its own length.
    if (slot.basis == SlotBasis::File || slot.basis == SlotBasis::Unknown ||
        (slot.basis == SlotBasis::Record && !row.record_stamped)) {
      continue;
    }
    // Its own length, so that it keeps its place even as its source's last.
    auto& segment = out.segments[*row.segment];
    segment.checkpoint_frames = std::max(segment.frames, from_export(slot.frames, segment.sample_rate));
  }
  return out;
}

}  // namespace recorder::exporter::placement_detail
