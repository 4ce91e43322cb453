// Where the sources' indices lie against each other on the session clock.
#include <algorithm>
#include <initializer_list>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {

ClockSpan SessionClock::span(SegmentSource source, std::uint64_t index) const {
  ClockSpan span;
  const auto& side = table_.of(source);
  if (const auto it = side.rows.find(index);
      it != side.rows.end() && it->second.sidecar && it->second.sidecar->end_ms != 0) {
    const auto& times = *it->second.sidecar;
    // An early checkpoint left over a longer file: the audio ran on past
    // its wall time, so the index ends no sooner than the file does.
    const std::uint64_t held_end = it->second.segment ? times.start_ms + frames_to_ms(it->second.held_frames) : 0;
    span.wall_ms = std::pair{times.start_ms, std::max(times.end_ms, held_end)};
  }
  if (const auto it = side.stamps.find(index); it != side.stamps.end() && side.records.contains(index)) {
    span.host_ns = it->second;
  }
  return span;
}

std::optional<bool> SessionClock::ends_by(const ClockSpan& a, const ClockSpan& b, bool a_end, bool b_start) {
  if (a.host_ns && b.host_ns) {
    const std::uint64_t x = a_end ? a.host_ns->end_ns : a.host_ns->start_ns;
    const std::uint64_t y = b_start ? b.host_ns->start_ns : b.host_ns->end_ns;
    return x <= y + kHostToleranceMs * 1'000'000;
  }
  if (a.wall_ms && b.wall_ms) {
    const std::uint64_t x = a_end ? a.wall_ms->second : a.wall_ms->first;
    const std::uint64_t y = b_start ? b.wall_ms->first : b.wall_ms->second;
    return x <= y + kClockToleranceMs;
  }
  return std::nullopt;
}

std::optional<bool> SessionClock::same_instant(const ClockSpan& a, bool a_end, const ClockSpan& b, bool b_end) {
  const auto before = ends_by(a, b, a_end, !b_end);
  const auto after = ends_by(b, a, b_end, !a_end);
  if (!before || !after) return std::nullopt;
  return *before && *after;
}

bool SessionClock::after_source_end(const ClockSpan& own_end, SegmentSource other_source, std::uint64_t index) const {
  const ClockSpan theirs = span(other_source, index);
  // It starts where this source ended, or later, and runs on past that end.
  return ends_by(own_end, theirs, true, true).value_or(false) && !ends_by(theirs, own_end, true, false).value_or(true);
}

std::optional<bool> SessionClock::meets(const ClockSpan& a, const ClockSpan& b) const {
  const auto direct = same_instant(a, true, b, false);
  if (!direct || *direct || !a.wall_ms || !b.wall_ms || b.wall_ms->first <= a.wall_ms->second) return direct;
  if (table_.input->journal == nullptr || !table_.utc_offset_ms) return std::nullopt;
  Walls clock;
  clock.utc_offset_ms = table_.utc_offset_ms;
  const std::uint64_t gap = b.wall_ms->first - a.wall_ms->second;
  const std::uint64_t paused = paused_ms(clock, a.wall_ms->second, b.wall_ms->first);
  return apart(gap, paused) <= kClockToleranceMs;
}

// The stretch starts at a boundary both sources share (this source's index
// before it ended where the other's first one starts, or where the other's
// index before it ended; or neither source has an index before it), and
// ends at one both share likewise (or this source ends with it).
std::optional<bool> SessionClock::covers_same_stretch(SegmentSource source, std::uint64_t first,
                                                      std::uint64_t last) const {
  const SegmentSource them = other(source);
  // Any candidate true: true; every one false: false; else nothing.
  const auto any = [](std::initializer_list<std::optional<bool>> candidates) {
    bool untold = false;
    for (const auto& c : candidates) {
      if (c && *c) return std::optional<bool>(true);
      untold = untold || !c;
    }
    return untold ? std::nullopt : std::optional<bool>(false);
  };
  // The boundary before the stretch: this source's index before it ended
  // where the other's first starts (or a pause the journal records lies
  // between), or both sources' indices before it ended together.
  std::optional<bool> starts;
  if (!has(source, first - 1)) {
    starts = !has(them, first - 1);
  } else {
    const ClockSpan before = span(source, first - 1);
    auto met = meets(before, span(them, first));
    // A pause seals both sources: where the other did not pause, neither did this one.
    if (!met && same_instant(span(them, first - 1), true, span(them, first), false).value_or(false)) met = false;
    starts = any({met, same_instant(before, true, span(them, first - 1), true)});
  }
  std::optional<bool> ends = true;
  if (has(source, last + 1)) {
    const ClockSpan after = span(source, last + 1);
    auto met = meets(span(them, last), after);
    if (!met && same_instant(span(them, last), true, span(them, last + 1), false).value_or(false)) met = false;
    ends = any({met, same_instant(after, false, span(them, last + 1), false)});
  }
  if ((starts && !*starts) || (ends && !*ends)) return false;
  if (starts && ends) return true;
  return std::nullopt;
}

Walls SessionClock::source_walls(SegmentSource source) const {
  Walls walls;
  // The offset most sidecars agree on (only a journal's times need it).
  walls.utc_offset_ms = table_.utc_offset_ms;
  for (const auto& [index, row] : table_.of(source).rows) {
    if (row.sidecar && row.sidecar->end_ms != 0 && table_.counted_walls.contains(index)) {
      walls.spans.insert_or_assign(index, std::pair{row.sidecar->start_ms, row.sidecar->end_ms});
    }
  }
  for (const std::uint64_t index : out_of_order(walls.spans)) walls.spans.erase(index);
  return walls;
}

std::set<std::uint64_t> out_of_order(const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& spans) {
  // Wall times run forward with the indices: a span that starts well before
  // an earlier index ended, or that ends after a later one starts, breaks
  // the order. The one that breaks it with the most others goes first (a
  // sidecar moved later breaks it with every index after it; a copy's
  // sidecar with every one its original follows); of two alike, the later.
  std::set<std::uint64_t> out;
  for (;;) {
    std::map<std::uint64_t, std::size_t> breaks;
    for (auto a = spans.begin(); a != spans.end(); ++a) {
      if (out.contains(a->first)) continue;
      for (auto b = std::next(a); b != spans.end(); ++b) {
        if (out.contains(b->first) || b->second.first + kWallToleranceMs >= a->second.second) continue;
        ++breaks[a->first];
        ++breaks[b->first];
      }
    }
    if (breaks.empty()) return out;
    const auto worst = std::max_element(breaks.begin(), breaks.end(), [](const auto& x, const auto& y) {
      return x.second < y.second || (x.second == y.second && x.first < y.first);
    });
    out.insert(worst->first);
  }
}

std::uint64_t SessionClock::paused_ms(const Walls& walls, std::uint64_t from_ms, std::uint64_t to_ms) const {
  const journal::JournalTimes* journal = table_.input->journal;
  if (journal == nullptr || !walls.utc_offset_ms || to_ms <= from_ms) return 0;
  const std::int64_t from = *walls.utc_offset_ms + static_cast<std::int64_t>(from_ms);
  const std::int64_t to = *walls.utc_offset_ms + static_cast<std::int64_t>(to_ms);
  std::uint64_t paused = 0;
  for (const std::size_t i : table_.pauses_confirmed) {
    const auto& pause = journal->pauses[i];
    const std::int64_t start = std::max(pause.start_utc_ms, from);
    const std::int64_t end = std::min(pause.end_utc_ms, to);
    if (end > start) paused = sat_add(paused, static_cast<std::uint64_t>(end - start));
  }
  return paused;
}

std::optional<std::vector<const SlotRecord*>> rows_before_resume(const PlacementTable& table, SegmentSource source,
                                                                 std::uint64_t pause_end_ms) {
  std::vector<const SlotRecord*> rows;
  for (const auto& [index, row] : table.of(source).rows) {
    if (row.sidecar && row.sidecar->end_ms != 0 && row.sidecar->start_ms + kClockToleranceMs >= pause_end_ms &&
        row.sidecar->start_ms <= pause_end_ms + kClockToleranceMs) {
      if (index != rows.size() + 1) return std::nullopt;
      return rows;
    }
    rows.push_back(&row);
  }
  return std::nullopt;
}

std::optional<std::vector<const SlotRecord*>> rows_through_pause(const PlacementTable& table, SegmentSource source,
                                                                 std::uint64_t pause_start_ms) {
  std::vector<const SlotRecord*> rows;
  for (const auto& [index, row] : table.of(source).rows) {
    if (index != rows.size() + 1) return std::nullopt;
    rows.push_back(&row);
    if (row.sidecar && row.sidecar->end_ms != 0 && row.sidecar->end_ms + kClockToleranceMs >= pause_start_ms &&
        row.sidecar->end_ms <= pause_start_ms + kClockToleranceMs) {
      return rows;
    }
  }
  return std::nullopt;
}

}  // namespace recorder::exporter::placement_detail
