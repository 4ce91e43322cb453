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

std::set<std::uint64_t> out_of_order(const std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>& spans) {
  // Wall times run forward with the indices: a span that starts well before
  // an earlier index ended, or that ends after a later one starts, breaks
  // the order. The one that breaks it with the most others goes first (a
  // sidecar moved later breaks it with every index after it; a copy's
  // sidecar with every one its original follows); of two alike, the later.
  // A seal written late overlaps the starts after it, but a source writes
  // its seals in order: where the later one still ends after it, the
  // earlier one alone breaks the order.
  std::set<std::uint64_t> out;
  for (;;) {
    std::map<std::uint64_t, std::size_t> breaks;
    for (auto a = spans.begin(); a != spans.end(); ++a) {
      if (out.contains(a->first)) continue;
      for (auto b = std::next(a); b != spans.end(); ++b) {
        if (out.contains(b->first) || b->second.first + kWallToleranceMs >= a->second.second) continue;
        ++breaks[a->first];
        if (b->second.second < a->second.second) ++breaks[b->first];
      }
    }
    if (breaks.empty()) return out;
    const auto worst = std::max_element(breaks.begin(), breaks.end(), [](const auto& x, const auto& y) {
      return x.second < y.second || (x.second == y.second && x.first < y.first);
    });
    out.insert(worst->first);
  }
}

}  // namespace recorder::exporter::placement_detail
