// The cuts both sources share. A pause seals both sources at one instant of
// the session clock and starts both again at one; the session starts both
// and the stop seals both. A rotation, a device change or a stall cuts one
// source alone. So between two shared cuts both sources hold the same frames,
// and that is what fixes a slot one of them lost.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_stages.h"

namespace recorder::exporter::placement_detail {
namespace {

// Records' host clock stamps mark a segment's frames to the nanosecond: a
// pause leaves more than this between two segments, a rotation nothing.
constexpr std::uint64_t kHostPauseNs = 100'000'000;
// Two sources' boundaries this close on a clock are one instant: two seals
// at one cut are written a few milliseconds apart.
constexpr std::uint64_t kCoincidentMs = 10;
// The stop's two seals, written by one stop path.
constexpr std::uint64_t kStopMeetMs = 2 * kCoincidentMs;

// A pause as one clock shows it: where the audio stopped and started again.
struct Pause {
  bool host = false;  // on the records' host clock (ns), else the sidecars' wall clock (ms)
  std::uint64_t stop = 0;
  std::uint64_t restart = 0;
  bool journal = false;  // the journal's line: its times bound the audio's (the host sees the fences around it)
  std::size_t line = 0;  // of the journal's pauses
};

// The boundary after index `before` of one source, up to the next index it has.
struct Boundary {
  std::uint64_t before = 0;
  std::uint64_t next = 0;
  ClockSpan ending;    // of `before`
  ClockSpan starting;  // of `next`
};

class CutFinder {
 public:
  explicit CutFinder(const PlacementTable& table) : table_(table), clock_(table) {}

  std::vector<SharedCut> run() {
    for (const SegmentSource source : kSources) {
      const auto spans = spans_of(source);
      for (auto it = spans.begin(); it != spans.end() && std::next(it) != spans.end(); ++it) {
        boundaries_[side_of(source)].push_back({it->first, std::next(it)->first, it->second, std::next(it)->second});
      }
    }
    std::vector<SharedCut> cuts;
    cuts.push_back(start_cut());
    std::vector<OneSided> one_sided;
    for (const Pause& pause : pauses()) {
      const std::array<std::optional<Range>, 2> at{touched(0, pause), touched(1, pause)};
      if (at[0] && at[1]) {
        cuts.push_back(pause_cut(pause, {*at[0], *at[1]}));
      } else if (at[0] || at[1]) {
        one_sided.push_back({at[0] ? 0 : 1, at[0] ? *at[0] : *at[1], pause});
      }
    }
    for (auto& cut : coincident_cuts()) cuts.push_back(std::move(cut));
    if (auto stop = stop_cut()) cuts.push_back(*stop);
    cuts = in_order(std::move(cuts));
    for (auto& cut : counted(cuts, one_sided)) cuts.push_back(std::move(cut));
    return in_order(std::move(cuts));
  }

 private:
  // Each row's span on the clocks, its wall times only where they count as
  // the session's clock and run on from the indices before it (a copy's
  // sidecar starts back where another segment lay).
  std::map<std::uint64_t, ClockSpan> spans_of(SegmentSource source) const {
    std::map<std::uint64_t, ClockSpan> out;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> walls;
    for (const auto& [index, row] : table_.of(source).rows) {
      ClockSpan span = clock_.span(source, index);
      if (span.wall_ms && !table_.counted_walls.contains(index)) span.wall_ms.reset();
      if (span.wall_ms) walls.emplace(index, *span.wall_ms);
      out.emplace(index, span);
    }
    for (const std::uint64_t index : out_of_order(walls)) out.at(index).wall_ms.reset();
    return out;
  }

  SharedCut start_cut() const {
    SharedCut cut;
    cut.kind = SharedCut::Kind::Start;
    for (const SegmentSource source : kSources) {
      const std::uint64_t first = table_.of(source).rows.begin()->first;
      cut.before[side_of(source)] = cut.after[side_of(source)] = first == 0 ? 0 : first - 1;
    }
    cut.restart_lo_ms = 0;
    return cut;
  }

  // Every pause a clock shows: the journal's lines, and the gaps between
  // two neighbouring segments of one source on the host clock or the wall
  // clock (a wall gap may be a seal written late; only the other source
  // meeting it there makes it a cut).
  std::vector<Pause> pauses() const {
    std::vector<Pause> out;
    if (const journal::JournalTimes* journal = table_.input->journal; journal != nullptr && table_.utc_offset_ms) {
      const auto wall = [this](std::int64_t utc) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(utc - *table_.utc_offset_ms, 0));
      };
      for (std::size_t i = 0; i < journal->pauses.size(); ++i) {
        const auto& pause = journal->pauses[i];
        if (table_.pauses_left_out.contains(i) || pause.end_utc_ms <= pause.start_utc_ms) continue;
        out.push_back({false, wall(pause.start_utc_ms), wall(pause.end_utc_ms), true, i});
      }
    }
    for (const auto& side : boundaries_) {
      for (const Boundary& b : side) {
        if (b.ending.host_ns && b.starting.host_ns &&
            b.starting.host_ns->start_ns >= b.ending.host_ns->end_ns + kHostPauseNs) {
          out.push_back({true, b.ending.host_ns->end_ns, b.starting.host_ns->start_ns, false});
        }
        if (b.ending.wall_ms && b.starting.wall_ms &&
            b.starting.wall_ms->first > b.ending.wall_ms->second + kClockToleranceMs) {
          out.push_back({false, b.ending.wall_ms->second, b.starting.wall_ms->first, false});
        }
      }
    }
    return out;
  }

  static bool near_ms(std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kCutToleranceMs; }

  // Whether a boundary lies at the pause: the segment before it ends as the
  // pause starts, or the one after it starts as it ends; never where both
  // show on the pause's clock that they follow each other with no gap.
  static bool at_pause(const Boundary& b, const Pause& p) {
    const auto near = [](std::uint64_t a, std::uint64_t x, std::uint64_t tolerance) {
      return apart(a, x) <= tolerance;
    };
    if (p.host) {
      const auto& end = b.ending.host_ns;
      const auto& start = b.starting.host_ns;
      const std::uint64_t tolerance = kHostToleranceMs * 1'000'000;
      if (end && start && start->start_ns < end->end_ns + kHostPauseNs) return false;
      return (end && near(end->end_ns, p.stop, tolerance)) || (start && near(start->start_ns, p.restart, tolerance));
    }
    const auto& end = b.ending.wall_ms;
    const auto& start = b.starting.wall_ms;
    if (end && start && start->first <= end->second + kHostToleranceMs) return false;
    return (end && near(end->second, p.stop, kCutToleranceMs)) ||
           (start && near(start->first, p.restart, kCutToleranceMs));
  }

  using Range = std::pair<std::uint64_t, std::uint64_t>;  // the first and last boundary of one source at a cut

  // A pause one source's boundaries show and the other's do not (its
  // segments around it lost, or without a clock).
  struct OneSided {
    int side = 0;
    Range range;
    Pause pause;
  };

  // The boundaries of one source at the pause: the first, and those right
  // after it whose segment between holds nothing by its own evidence (it
  // opened and closed in the pause).
  std::optional<Range> touched(int side, const Pause& pause) const {
    const SegmentSource source = side == 0 ? SegmentSource::Mic : SegmentSource::System;
    std::optional<Range> range;
    for (const Boundary& b : boundaries_[side]) {
      if (range) {
        const auto own = own_length(table_.of(source).rows.at(b.before));
        if (b.before != range->second + 1 || !at_pause(b, pause) || !own || own->frames != 0) break;
        range->second = b.before;
        continue;
      }
      if (at_pause(b, pause)) range = Range{b.before, b.before};
    }
    return range;
  }

  // A pause seals every source that records across it: between two shared
  // cuts, where one source shows as many pauses as the other has
  // boundaries, those boundaries are the pauses, in order.
  std::vector<SharedCut> counted(const std::vector<SharedCut>& cuts, const std::vector<OneSided>& one_sided) const {
    std::vector<SharedCut> out;
    // Beyond the last cut only where both sources' indices end together: a
    // source whose last files are lost would show too few boundaries.
    const auto& mic_rows = table_.sources[0].rows;
    const auto& system_rows = table_.sources[1].rows;
    const bool ends_together = mic_rows.rbegin()->first == system_rows.rbegin()->first;
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      const SharedCut& from = cuts[c];
      if (from.kind == SharedCut::Kind::Stop || (c + 1 == cuts.size() && !ends_together)) break;
      const std::array<std::uint64_t, 2> to =
          c + 1 < cuts.size() ? cuts[c + 1].before
                              : std::array<std::uint64_t, 2>{mic_rows.rbegin()->first, system_rows.rbegin()->first};
      const auto inside = [&](int side, std::uint64_t before) {
        return before > from.after[side] && before < to[side];
      };
      std::map<std::uint64_t, const OneSided*> shown;  // by the first boundary, of one source
      std::set<int> sides;
      for (const auto& o : one_sided) {
        if (!inside(o.side, o.range.first)) continue;
        shown.emplace(o.range.first, &o);
        sides.insert(o.side);
      }
      if (shown.empty() || sides.size() != 1) continue;
      const int x = *sides.begin();
      std::vector<std::uint64_t> theirs;
      for (const Boundary& b : boundaries_[1 - x]) {
        if (inside(1 - x, b.before)) theirs.push_back(b.before);
      }
      if (theirs.size() != shown.size()) continue;
      std::size_t i = 0;
      for (const auto& [first, o] : shown) {
        std::array<Range, 2> ranges;
        ranges[x] = o->range;
        ranges[1 - x] = Range{theirs[i], theirs[i]};
        out.push_back(pause_cut(o->pause, ranges));
        ++i;
      }
    }
    return out;
  }

  SharedCut pause_cut(const Pause& pause, const std::array<Range, 2>& ranges) const {
    SharedCut cut;
    cut.kind = SharedCut::Kind::Pause;
    for (int i = 0; i < 2; ++i) {
      cut.before[i] = ranges[i].first;
      cut.after[i] = ranges[i].second;
    }
    bool stop_confirmed = false, restart_confirmed = false;
    for (const SegmentSource source : kSources) {
      const int i = side_of(source);
      const ClockSpan end = clock_.span(source, cut.before[i]);
      if (end.wall_ms) {
        cut.stop_hi_ms = std::min(cut.stop_hi_ms.value_or(kU64Max), end.wall_ms->second);
        stop_confirmed = stop_confirmed || near_ms(end.wall_ms->second, pause.stop);
      }
      const auto& rows = table_.of(source).rows;
      if (const auto next = rows.upper_bound(cut.after[i]); next != rows.end()) {
        const ClockSpan start = clock_.span(source, next->first);
        if (start.wall_ms) {
          cut.restart_hi_ms = std::min(cut.restart_hi_ms.value_or(kU64Max), start.wall_ms->first);
          restart_confirmed = restart_confirmed || near_ms(start.wall_ms->first, pause.restart);
        }
      }
    }
    // The journal's line of a pause is the host's, written as it saw each
    // fence: after the audio stopped, before it started again. Where a seal
    // or a start confirms it is this pause's, both its times bound the audio's.
    if (pause.journal) {
      if (stop_confirmed || restart_confirmed) {
        cut.stop_hi_ms = std::min(cut.stop_hi_ms.value_or(kU64Max), pause.stop);
        cut.restart_lo_ms = pause.restart;
      }
      cut.paused_ms = pause.restart - pause.stop;
      cut.journal_pause = pause.line;
    }
    return cut;
  }

  // Two boundaries, one of each source, that a clock shows at one instant
  // at each side it shows (the segments before them ending together, the
  // ones after starting together): whatever cut them, both sources hold the
  // same frames up to there. Each source rotates at its own instant, a
  // device buffer or more apart, so rotations seldom meet so closely.
  std::vector<SharedCut> coincident_cuts() const {
    std::vector<SharedCut> out;
    for (const Boundary& m : boundaries_[0]) {
      for (const Boundary& s : boundaries_[1]) {
        int met = 0;
        bool differ = false;
        const auto compare = [&](const auto& a, const auto& b, auto get, std::uint64_t tolerance) {
          if (!a || !b) return;
          if (apart(get(*a), get(*b)) <= tolerance) {
            ++met;
          } else {
            differ = true;
          }
        };
        constexpr std::uint64_t kWallMs = kCoincidentMs, kHostNs = kCoincidentMs * 1'000'000;
        compare(
            m.ending.host_ns, s.ending.host_ns, [](const RecordedSpan& x) { return x.end_ns; }, kHostNs);
        compare(
            m.starting.host_ns, s.starting.host_ns, [](const RecordedSpan& x) { return x.start_ns; }, kHostNs);
        compare(
            m.ending.wall_ms, s.ending.wall_ms, [](const auto& x) { return x.second; }, kWallMs);
        compare(
            m.starting.wall_ms, s.starting.wall_ms, [](const auto& x) { return x.first; }, kWallMs);
        if (met == 0 || differ) continue;
        SharedCut cut;
        cut.kind = SharedCut::Kind::Coincident;
        cut.before = cut.after = {m.before, s.before};
        for (const Boundary* b : {&m, &s}) {
          if (b->ending.wall_ms) cut.stop_hi_ms = std::min(cut.stop_hi_ms.value_or(kU64Max), b->ending.wall_ms->second);
          if (b->starting.wall_ms) {
            cut.restart_hi_ms = std::min(cut.restart_hi_ms.value_or(kU64Max), b->starting.wall_ms->first);
          }
        }
        out.push_back(cut);
      }
    }
    return out;
  }

  // The stop seals both sources at one instant: both last segments whole
  // (two pieces of their own evidence agree) and ending together on a clock.
  std::optional<SharedCut> stop_cut() const {
    SharedCut cut;
    cut.kind = SharedCut::Kind::Stop;
    std::array<ClockSpan, 2> ends;
    for (const SegmentSource source : kSources) {
      const auto& rows = table_.of(source).rows;
      const SlotRecord& last = rows.rbegin()->second;
      if (!last.segment || !final_length(last)) return std::nullopt;
      cut.before[side_of(source)] = cut.after[side_of(source)] = last.index;
      ends[side_of(source)] = clock_.span(source, last.index);
    }
    // Both seals are written within milliseconds of each other; a source
    // whose last segments were lost ends earlier than that.
    int met = 0;
    if (ends[0].host_ns && ends[1].host_ns) {
      if (apart(ends[0].host_ns->end_ns, ends[1].host_ns->end_ns) > kStopMeetMs * 1'000'000) return std::nullopt;
      ++met;
    }
    if (ends[0].wall_ms && ends[1].wall_ms) {
      if (apart(ends[0].wall_ms->second, ends[1].wall_ms->second) > kStopMeetMs) return std::nullopt;
      ++met;
    }
    if (met == 0) return std::nullopt;
    for (const auto& end : ends) {
      if (end.wall_ms) cut.stop_hi_ms = std::min(cut.stop_hi_ms.value_or(kU64Max), end.wall_ms->second);
    }
    return cut;
  }

  // In session order, each after the one before in both sources; a cut
  // two clocks found (or a stop while paused) is kept once, with what
  // either tells of its times.
  static std::vector<SharedCut> in_order(std::vector<SharedCut> cuts) {
    std::stable_sort(cuts.begin(), cuts.end(), [](const SharedCut& a, const SharedCut& b) {
      return std::pair{a.before[0], a.before[1]} < std::pair{b.before[0], b.before[1]};
    });
    std::vector<SharedCut> out;
    for (auto& cut : cuts) {
      if (!out.empty() && out.back().before == cut.before) {
        SharedCut& kept = out.back();
        for (int i = 0; i < 2; ++i) kept.after[i] = std::max(kept.after[i], cut.after[i]);
        if (cut.stop_hi_ms) kept.stop_hi_ms = std::min(kept.stop_hi_ms.value_or(kU64Max), *cut.stop_hi_ms);
        if (cut.restart_lo_ms) kept.restart_lo_ms = std::max(kept.restart_lo_ms.value_or(0), *cut.restart_lo_ms);
        if (cut.restart_hi_ms) kept.restart_hi_ms = std::min(kept.restart_hi_ms.value_or(kU64Max), *cut.restart_hi_ms);
        if (cut.paused_ms) kept.paused_ms = std::max(kept.paused_ms.value_or(0), *cut.paused_ms);
        if (cut.journal_pause) kept.journal_pause = cut.journal_pause;
        continue;
      }
      // Two sources that disagree on the order of their cuts: the later is no cut of both.
      if (!out.empty() && (cut.before[0] < out.back().after[0] || cut.before[1] < out.back().after[1])) continue;
      // Boundaries that meet at a source's boundary the cut before already
      // holds would make the other source's slots between take no time, to
      // the clock's few milliseconds; the frames between the cuts around
      // them tell it to the frame.
      if (!out.empty() && cut.kind == SharedCut::Kind::Coincident &&
          (cut.before[0] == out.back().before[0] || cut.before[1] == out.back().before[1])) {
        continue;
      }
      out.push_back(std::move(cut));
    }
    return out;
  }

  const PlacementTable& table_;
  const SessionClock clock_;
  std::array<std::vector<Boundary>, 2> boundaries_;
};

}  // namespace

std::vector<SharedCut> find_shared_cuts(const PlacementTable& table) {
  for (const auto& side : table.sources) {
    if (side.rows.empty()) return {};
  }
  return CutFinder(table).run();
}

}  // namespace recorder::exporter::placement_detail
