// The placement's first stage: what the session says of every index of
// each source, its evidence weighed before anything reads a length from it.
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

PlacementTable TableBuilder::run() && {
  // Each pass reads only what the passes before it settled:
  //  - the files, renamed ones at their sidecar's index;
  //  - the manifest's records of this session, judged by the frames the
  //    files and sidecars count and by the host clock, which need no rate;
  //  - every header's rate, once, before any length is read at it;
  //  - the records' lengths, bounded by what a segment holds and weighed
  //    against what they state themselves;
  //  - each index's row, and the records its file and sidecar contradict;
  //  - the sidecars' clock: its offset to UTC, and which sidecars count;
  //  - the journal's pauses, left out where contradicted;
  //  - the indices the clock and the records make slots of both sources,
  //    and a lost last segment a pause shows;
  //  - the bytes a file holds past what the rest of the session says was written.
  for (const SegmentSource source : kSources) {
    t_.of(source).segments = input_list(source);
    adopt_renamed(source);
  }
  choose_records();
  judge_header_rates();
  bound_records();
  for (const SegmentSource source : kSources) {
    own_rows(source);
    weigh_records_against_files(source);
  }
  weigh_wall_clocks();
  find_anchors();
  weigh_journal_pauses();
  for (const SegmentSource source : kSources) extend_rows(source);
  for (const SegmentSource source : kSources) weigh_appended_bytes(source);
  return std::move(t_);
}

void TableBuilder::note(std::uint64_t index, SegmentSource source, std::string text) {
  t_.findings.push_back({index, source, std::move(text)});
}

// A file named as one segment whose sidecar, moved with it, names another
// that has no file of its own: the recording's own record places it.
void TableBuilder::adopt_renamed(SegmentSource source) {
  auto& segments = t_.of(source).segments;
  std::set<std::uint64_t> taken;
  for (const auto& segment : segments) taken.insert(segment.index);
  for (const auto& warning : in_.warnings) {
    if (const auto* unusable = std::get_if<UnusableSegment>(&warning); unusable && unusable->source == source) {
      taken.insert(unusable->index);
    }
  }
  bool moved = false;
  for (auto& segment : segments) {
    if (!segment.sidecar || segment.sidecar->segment_index == segment.index) continue;
    const std::uint64_t named = segment.sidecar->segment_index;
    // The helper numbers its segments from 1.
    if (named == 0 || taken.contains(named) || !vouches(*segment.sidecar)) continue;
    note(named, source,
         warning_text("segment_placed_by_sidecar",
                      slot_name(source, named) + " (" + segment.path.string() + "): its file's name says segment " +
                          std::to_string(segment.index) + ", its sidecar segment " + std::to_string(named) +
                          "; placed as segment " + std::to_string(named)));
    taken.erase(segment.index);
    taken.insert(named);
    segment.index = named;
    moved = true;
  }
  if (moved) {
    std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
  }
}

// A sidecar consistent in itself: its offset is its frames'.
bool TableBuilder::vouches(const CheckpointSidecar& sidecar) {
  return recovery::checkpoint_data_offset(sidecar).has_value();
}

// A vouching sidecar as times, bounded as a record is: no more than a
// segment holds at its rate. One that claims more is named and left out.
std::optional<SidecarTimes> TableBuilder::sidecar_times(SegmentSource source, std::uint64_t index,
                                                        const CheckpointSidecar& sidecar,
                                                        const std::filesystem::path& segment_path, std::uint32_t rate) {
  if (!vouches(sidecar)) return std::nullopt;
  if (sidecar.frames_written > segment_format::kMaxSegmentFrames) {
    auto path = segment_path;
    note(index, source,
         warning_text("sidecar_left_out", slot_name(source, index) + "'s sidecar (" +
                                              path.replace_extension("checkpoint").string() + ") claims " +
                                              std::to_string(sidecar.frames_written) +
                                              " frames, more than a segment holds; the segment is read without it"));
    return std::nullopt;
  }
  SidecarTimes times;
  times.frames = to_export(sidecar.frames_written, rate);
  sidecar_paths_[{side_of(source), index}] = std::filesystem::path(segment_path).replace_extension("checkpoint");
  if (walls_left_out_.contains({side_of(source), index})) return times;
  if (const auto span = sidecar_span(sidecar, rate)) {
    times.start_ms = span->start_ns / 1'000'000;
    times.end_ms = span->end_ns / 1'000'000;
    times.end_utc_ms = parse_utc_ms(sidecar.checkpoint_at_utc);
  }
  return times;
}

// The rows of the indices a source has something of its own at: a
// segment file, an unusable one (or a lost file's sidecar), a record.
void TableBuilder::own_rows(SegmentSource source) {
  auto& out = t_.of(source);
  auto& rows = out.rows;
  for (std::size_t i = 0; i < out.segments.size(); ++i) {
    auto& segment = out.segments[i];
    SlotRecord& row = rows[segment.index];
    row.index = segment.index;
    row.segment = i;
    row.rate = has_header(segment)
                   ? segment.sample_rate
                   : rate_at_index(source, segment.index, segment.sidecar ? &*segment.sidecar : nullptr);
    if (!has_header(segment)) segment.sample_rate = row.rate;  // an emptied file keeps the session's rate
    row.held_frames = segment_material_frames(segment);
    if (segment.sidecar) {
      const std::uint32_t rate = sidecar_rate(*segment.sidecar).value_or(row.rate);
      row.sidecar = sidecar_times(source, segment.index, *segment.sidecar, segment.path, rate);
    }
  }
  for (const auto& warning : in_.warnings) {
    const auto* unusable = std::get_if<UnusableSegment>(&warning);
    if (unusable == nullptr || unusable->source != source || rows.contains(unusable->index)) continue;
    SlotRecord& row = rows[unusable->index];
    row.index = unusable->index;
    row.unusable = true;
    row.rate = rate_at_index(source, unusable->index, unusable->sidecar ? &*unusable->sidecar : nullptr);
    if (unusable->data_bytes) row.size_frames = to_export(*unusable->data_bytes / 2, row.rate);
    if (unusable->sidecar) {
      row.sidecar = sidecar_times(source, unusable->index, *unusable->sidecar, unusable->path, row.rate);
    }
    t_.of(source).unusable[unusable->index] = unusable;
  }
  for (const auto& [index, frames] : t_.of(source).records) {
    SlotRecord& row = rows[index];
    row.index = index;
    row.record_frames = frames;
    row.record_stamped = stamped(source, index);
  }
}

// Every sidecar is written with its wall time on the session clock and
// its UTC time, one moment: all of a session's give one offset between
// the two clocks. A sidecar whose offset none of the others share, where
// others share one, has a wall time (or UTC time) that is no record of
// the session's clock: its times are named and left out, its frames kept.
void TableBuilder::weigh_wall_clocks() {
  struct Stamp {
    int side;
    std::uint64_t index;
    std::int64_t offset;
  };
  std::vector<Stamp> stamps;
  for (const SegmentSource source : kSources) {
    for (const auto& [index, row] : t_.of(source).rows) {
      if (const auto offset = row.sidecar ? utc_offset(*row.sidecar) : std::nullopt) {
        stamps.push_back({side_of(source), index, *offset});
      }
    }
  }
  const auto agree = [](std::int64_t a, std::int64_t b) {
    return (a > b ? a - b : b - a) <= static_cast<std::int64_t>(kWallToleranceMs);
  };
  // The offset the most sidecars share, as the middle of theirs (an early
  // checkpoint copied over a later one may keep the later one's UTC time):
  // the session's clock to UTC, read once.
  std::vector<std::int64_t> shared;
  for (const auto& stamp : stamps) {
    std::vector<std::int64_t> with;
    for (const auto& s : stamps) {
      if (agree(s.offset, stamp.offset)) with.push_back(s.offset);
    }
    if (with.size() > shared.size()) shared = std::move(with);
  }
  if (!shared.empty()) {
    std::sort(shared.begin(), shared.end());
    t_.utc_offset_ms = shared[shared.size() / 2];
  }
  // A sidecar whose offset that clock is not, where two or more share it.
  if (shared.size() >= 2) {
    for (const auto& stamp : stamps) {
      if (agree(stamp.offset, *t_.utc_offset_ms)) continue;
      const std::int64_t off =
          stamp.offset > *t_.utc_offset_ms ? stamp.offset - *t_.utc_offset_ms : *t_.utc_offset_ms - stamp.offset;
      leave_out_wall(
          stamp.side == 0 ? SegmentSource::Mic : SegmentSource::System, stamp.index,
          "puts its checkpoint " + std::to_string(off) + "ms off the clock the session's other sidecars share");
    }
  }
  weigh_first_starts();
}

// Both sources start with the session, their first frames milliseconds
// apart; a seal written late after a device event moves a first segment's
// start (its wall time less its audio) a second or two. A first sidecar
// whose start lies further after the other source's has both its clocks
// moved alike (which the offset between them cannot show): it is left out.
void TableBuilder::weigh_first_starts() {
  std::array<const SidecarTimes*, 2> first{};
  for (int side = 0; side < 2; ++side) {
    const auto it = t_.sources[side].rows.find(1);
    if (it != t_.sources[side].rows.end() && it->second.sidecar && it->second.sidecar->end_ms != 0) {
      first[side] = &*it->second.sidecar;
    }
  }
  if (first[0] == nullptr || first[1] == nullptr) return;
  const int later = first[0]->start_ms > first[1]->start_ms ? 0 : 1;
  const std::uint64_t apart = first[later]->start_ms - first[1 - later]->start_ms;
  if (apart <= kFirstStartsApartMs) return;
  const SegmentSource source = later == 0 ? SegmentSource::Mic : SegmentSource::System;
  leave_out_wall(source, 1,
                 "starts its audio " + std::to_string(apart) + "ms after " + slot_name(other(source), 1) +
                     "'s, though both sources start with the session");
}

void TableBuilder::leave_out_wall(SegmentSource source, std::uint64_t index, const std::string& why) {
  const int side = side_of(source);
  SidecarTimes& times = *t_.of(source).rows.at(index).sidecar;
  note(index, source,
       warning_text("sidecar_wall_time_left_out", slot_name(source, index) + "'s sidecar (" +
                                                      sidecar_paths_.at({side, index}).string() + ") " + why +
                                                      "; its times are left out"));
  walls_left_out_.insert({side, index});
  times.start_ms = times.end_ms = 0;
  times.end_utc_ms.reset();
}

// The indices the session's records place: a manifest record's, and a
// sidecar's wall time where the other source's sidecar of the index
// confirms it, where every index before it has a known length, or at the
// session's first file (what was lost before it lies between the
// session's start and its wall time), within what the other source holds
// (or in a one-source session), or within the journal's span. A file's
// own sidecar beyond all of that vouches for nothing: it may be a copy's.
// Up to the last of them every index is a slot of both sources, the lost
// ones included; beyond it a bare file name is all that speaks.
void TableBuilder::find_anchors() {
  for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
    for (const auto& [index, row] : *rows) named_.insert(index);
  }
  const std::set<std::uint64_t>& indices = named_;
  if (indices.empty()) return;
  const auto exact = [this](std::uint64_t index) {
    for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
      if (const auto it = rows->find(index); it != rows->end() && own_length(it->second)) return true;
    }
    return false;
  };
  // The first file of the session: a sidecar there bounds what was lost before it.
  std::uint64_t first_file = kU64Max;
  for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
    for (const auto& [index, row] : *rows) {
      if (row.segment || row.unusable) first_file = std::min(first_file, index);
    }
  }
  // The last index each source holds anything at; a source with nothing
  // (a one-source session) bounds nothing.
  std::array<std::uint64_t, 2> last_other{kU64Max, kU64Max};
  for (int i = 0; i < 2; ++i) {
    if (!t_.sources[i].rows.empty()) last_other[i] = t_.sources[i].rows.rbegin()->first;
  }
  std::uint64_t expected = std::min<std::uint64_t>(*indices.begin(), 1);
  bool all_known_before = true;
  // Of each source's counted sidecars so far, the latest end and start: a
  // copy's sidecar starts back where a segment of its own source lay.
  std::array<std::uint64_t, 2> latest_counted_end{}, latest_counted_start{};
  for (const std::uint64_t index : indices) {
    if (index != expected) all_known_before = false;  // an index no file or record names lies before it
    const auto mic = t_.sources[0].rows.find(index);
    const auto system = t_.sources[1].rows.find(index);
    const auto wall = [](const auto& rows, const auto& it) -> const SidecarTimes* {
      if (it == rows.end() || !it->second.sidecar || it->second.sidecar->end_ms == 0) return nullptr;
      return &*it->second.sidecar;
    };
    const SidecarTimes* a = wall(t_.sources[0].rows, mic);
    const SidecarTimes* b = wall(t_.sources[1].rows, system);
    const bool confirmed = a != nullptr && b != nullptr && apart(a->end_ms, b->end_ms) <= kWallToleranceMs;
    // A lone sidecar beyond everything the other source holds may be a
    // copy's, unless its clock runs on from the session's: a copy's starts
    // back where the segment it copies lay.
    const bool within_other = a != nullptr ? index <= last_other[1] : index <= last_other[0];
    // Or it was sealed after them and began after they began: a source
    // writes its seals in order, and a seal written late (after a device
    // change) overlaps the starts after it, while a copy's repeats an
    // earlier seal and the start before it.
    const auto runs_on = [&](const SidecarTimes* times, int side) {
      const std::uint64_t latest = latest_counted_end[static_cast<std::size_t>(side)];
      return times != nullptr && latest != 0 &&
             (times->start_ms + kWallToleranceMs >= latest || times->end_ms > latest + kClockToleranceMs ||
              (times->end_ms > latest && times->start_ms > latest_counted_start[static_cast<std::size_t>(side)]));
    };
    if ((a != nullptr || b != nullptr) && (confirmed || all_known_before || index <= first_file || within_other ||
                                           within_journal(a) || within_journal(b) || runs_on(a, 0) || runs_on(b, 1))) {
      t_.counted_walls.insert(index);
      for (int side = 0; side < 2; ++side) {
        const SidecarTimes* times = side == 0 ? a : b;
        if (times == nullptr) continue;
        latest_counted_end[side] = std::max(latest_counted_end[side], times->end_ms);
        latest_counted_start[side] = std::max(latest_counted_start[side], times->start_ms);
      }
    }
    const bool recorded = (mic != t_.sources[0].rows.end() && mic->second.record_frames) ||
                          (system != t_.sources[1].rows.end() && system->second.record_frames);
    if (recorded || t_.counted_walls.contains(index)) last_anchor_ = index;
    if (!exact(index)) all_known_before = false;
    expected = index + 1;
  }
}

// A sidecar whose span lies within the journal's recording lines: the
// host's record of the session vouches for its times.
bool TableBuilder::within_journal(const SidecarTimes* times) const {
  if (times == nullptr || in_.journal == nullptr || !times->end_utc_ms) return false;
  const auto tolerance = static_cast<std::int64_t>(kWallToleranceMs);
  const std::int64_t start = *times->end_utc_ms - static_cast<std::int64_t>(times->end_ms - times->start_ms);
  return start + tolerance >= in_.journal->first_utc_ms && *times->end_utc_ms <= in_.journal->last_utc_ms + tolerance;
}

void TableBuilder::extend_rows(SegmentSource source) {
  auto& rows = t_.of(source).rows;
  const bool present = source == SegmentSource::Mic ? in_.mic_present : in_.system_present;
  bool unrequested = false;
  if (in_.journal != nullptr) {
    const auto& requested = source == SegmentSource::Mic ? in_.journal->mic_requested : in_.journal->system_requested;
    unrequested = requested.has_value() && !requested.value();
  }
  // A source that left nothing (not recorded, or not asked for) has no slots.
  if (rows.empty() && (!present || unrequested)) return;
  if (!named_.empty()) {
    const std::set<std::uint64_t>& indices = named_;
    // The helper numbers from 1: what lies before the first named index is lost too.
    std::uint64_t previous = std::min<std::uint64_t>(*indices.begin(), 1);
    const auto& own = t_.of(source).rows;
    const bool has_own = !own.empty();
    const std::uint64_t own_last = has_own ? own.rbegin()->first : 0;
    const ClockSpan own_end = has_own ? SessionClock(t_).span(source, own_last) : ClockSpan{};
    for (const std::uint64_t index : indices) {
      // Beyond the records, what follows them without a gap is the
      // session's too, and what lies between this source's own files.
      if (index > last_anchor_.value_or(0) && index != previous && !own.contains(index)) break;
      // A device change rotates one source alone, so the other's later
      // indices are no loss of this one's unless they lie after its end.
      if (has_own && index > own_last && !SessionClock(t_).after_source_end(own_end, other(source), index)) break;
      if (index >= previous && index - previous <= kMaxFilledRun) {
        for (std::uint64_t i = previous; i < index; ++i) rows[i].index = i;
      }
      rows[index].index = index;
      previous = index + 1;
    }
  }
  add_lost_tail(source);
  for (auto& [index, row] : rows) {
    if (row.rate == 0) row.rate = rate_at_index(source, index, nullptr);
  }
}

// A pause seals both sources and its resume opens a segment of each: where
// this source's last segment was sealed by a pause after which the other
// source recorded on, this source recorded on too, and what it recorded
// is lost. The pause is the journal's line, or a gap in the other source's
// records' host stamps or sidecars' wall times.
void TableBuilder::add_lost_tail(SegmentSource source) {
  auto& rows = t_.of(source).rows;
  if (rows.empty()) return;
  const SlotRecord& last = rows.rbegin()->second;
  const auto& theirs = t_.of(other(source)).rows;
  const auto& their_stamps = t_.of(other(source)).stamps;
  const bool has_seal = last.sidecar && last.sidecar->end_ms != 0;
  const std::uint64_t sealed = has_seal ? last.sidecar->end_ms : 0;
  const auto own_stamp = t_.of(source).stamps.find(last.index);
  const bool stamped = own_stamp != t_.of(source).stamps.end();
  // The other source started a segment after the pause that began as this one was sealed.
  const auto after_wall_pause = [&](std::uint64_t start_ms, std::uint64_t end_ms) {
    return has_seal && apart(sealed, start_ms) <= kClockToleranceMs &&
           std::any_of(theirs.begin(), theirs.end(), [&](const auto& entry) {
             const auto& times = entry.second.sidecar;
             return times && times->end_ms != 0 && times->start_ms + kClockToleranceMs >= end_ms;
           });
  };
  bool went_on = false;
  if (in_.journal != nullptr) {
    for (std::size_t i = 0; i < in_.journal->pauses.size() && !went_on; ++i) {
      const auto start = t_.wall_ms(in_.journal->pauses[i].start_utc_ms);
      const auto end = t_.wall_ms(in_.journal->pauses[i].end_utc_ms);
      went_on = !t_.pauses_left_out.contains(i) && start && end && after_wall_pause(*start, *end);
    }
  }
  for (auto it = theirs.begin(); it != theirs.end() && !went_on; ++it) {
    const auto next = std::next(it);
    if (next == theirs.end() || next->first != it->first + 1) continue;
    const auto& a = it->second.sidecar;
    const auto& b = next->second.sidecar;
    if (a && b && a->end_ms != 0 && b->end_ms != 0 && b->start_ms > a->end_ms + kWallPauseMs) {
      went_on = after_wall_pause(a->end_ms, b->start_ms);
    }
    const auto x = their_stamps.find(it->first);
    const auto y = their_stamps.find(next->first);
    if (!went_on && stamped && x != their_stamps.end() && y != their_stamps.end() &&
        y->second.start_ns >= x->second.end_ns + kHostPauseMs * 1'000'000) {
      went_on = apart(own_stamp->second.end_ns, x->second.end_ns) <= kHostToleranceMs * 1'000'000;
    }
  }
  if (went_on) rows[last.index + 1].index = last.index + 1;
}

// The journal's pause lines that its other lines contradict, and the
// pauses a segment's recording runs through (a pause seals both
// sources), are named and left out.
void TableBuilder::weigh_journal_pauses() {
  if (in_.journal == nullptr) return;
  const std::string journal = std::string(journal::kJournalFileName) + ": pause epoch ";
  for (const auto& fault : in_.journal->left_out) {
    note(kU64Max, SegmentSource::Mic,
         warning_text("journal_pause_left_out", journal + std::to_string(fault.epoch) + " " + fault.why));
  }
  if (!t_.utc_offset_ms) return;
  for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
    const auto& pause = in_.journal->pauses[i];
    const std::uint64_t start_ms = *t_.wall_ms(pause.start_utc_ms);
    const std::uint64_t end_ms = *t_.wall_ms(pause.end_utc_ms);
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      const auto& rows = t_.of(source).rows;
      const auto through = std::find_if(rows.begin(), rows.end(), [&](const auto& entry) {
        const SlotRecord& row = entry.second;
        if (!row.sidecar || row.sidecar->end_ms == 0 || !t_.counted_walls.contains(row.index)) return false;
        return row.sidecar->start_ms + kClockToleranceMs <= start_ms &&
               end_ms + kClockToleranceMs <= row.sidecar->end_ms;
      });
      if (through == rows.end() || !t_.pauses_left_out.insert(i).second) continue;
      note(kU64Max, SegmentSource::Mic,
           warning_text("journal_pause_left_out", journal + std::to_string(pause.epoch) + " lies within " +
                                                      slot_name(source, through->first) +
                                                      "'s recording, which a pause would have sealed; it is left out"));
    }
  }
}

PlacementTable build_placement_table(const PlacementInput& input) { return TableBuilder(input).run(); }

}  // namespace recorder::exporter::placement_detail
