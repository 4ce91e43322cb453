// The cuts both sources share. A pause seals both sources at one instant of
// the session clock and starts both again at one; the stop seals both. A
// rotation, a device change or a stall cuts one source alone. Each pause
// closes a segment of each source and each resume opens one, so every
// stretch between two pauses holds at least one segment of each source.
//
// A pause is found from what does not depend on when a seal was written
// where the session keeps it: the journal's pause lines, placed by the
// audio time they give where the files fix it, by a seal or a start that
// meets them, or by the records' host clock, which stamps the audio
// itself; without a journal, by the records' gaps, or by a gap both
// sources' sidecars show. Where one source shows the pause at an index
// and the other does not, the other's boundary lies within what its
// neighbouring cuts leave.
#include <algorithm>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_model.h"

namespace recorder::exporter::placement_detail {
namespace {

using Span = std::pair<std::uint64_t, std::uint64_t>;

std::int64_t signed_frames(std::uint64_t frames) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(frames, DifferenceSystem::kUnbounded));
}

// A pause as the session shows it, before it becomes a cut.
struct Found {
  std::optional<std::size_t> journal;
  std::optional<std::uint64_t> line_start, line_end;  // wall ms
  std::optional<std::uint64_t> audio_ms;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> host_ns;  // stop, restart on the host clock
  std::optional<Span> wall_gap;                                    // a gap both sources' sidecars show
  std::array<std::set<std::uint64_t>, 2> at;                       // per source, the last index before it
  std::array<std::optional<std::uint64_t>, 2> widen;               // where its boundary may lie instead
  bool confirmed = false;
  // The files fix the audio time the line gives, in one source at least:
  // only then does that time fix the other's.
  bool audio_confirmed = false;  // the files' frames from the start reach its audio time
  bool met = false;              // a seal or a start meets the journal's line
  Trust trust = Trust::CutClock;

  std::optional<std::uint64_t> time_ms(std::optional<std::uint64_t> host_start_ns) const {
    if (line_start) return line_start;
    if (host_ns && host_start_ns && host_ns->first >= *host_start_ns)
      return (host_ns->first - *host_start_ns) / 1'000'000;
    if (wall_gap) return wall_gap->first;
    return std::nullopt;
  }
};

class CutFinder {
 public:
  CutFinder(const PlacementTable& table, SessionModel& model) : table_(table), m_(model) {
    for (int side = 0; side < 2; ++side) {
      for (const auto& r : m_.rows[side]) {
        const auto& sidecar = r.row->sidecar;
        if (sidecar && sidecar->end_ms != 0 && table_.counted_walls.contains(r.index)) {
          walls_[side].emplace(r.index, Span{sidecar->start_ms, sidecar->end_ms});
        }
        const auto& source = table_.sources[side];
        if (const auto it = source.stamps.find(r.index);
            it != source.stamps.end() && source.records.contains(r.index)) {
          stamps_[side].emplace(r.index, Span{it->second.start_ns, it->second.end_ns});
        }
      }
      for (const std::uint64_t index : out_of_order(walls_[side])) {
        aside_[side].emplace(index, walls_[side].at(index));
        walls_[side].erase(index);
      }
    }
    // The host clock runs with the sidecars' wall clock: a seal is written
    // at its audio's end or later, so the latest offset is the truest.
    for (int side = 0; side < 2; ++side) {
      for (const auto& [index, stamp] : stamps_[side]) {
        const auto wall = walls_[side].find(index);
        if (wall == walls_[side].end()) continue;
        const std::uint64_t end_ns = sat_mul(wall->second.second, 1'000'000);
        if (stamp.second >= end_ns) host_start_ns_ = std::max(host_start_ns_.value_or(0), stamp.second - end_ns);
      }
    }
  }

  void run() {
    journal_pauses();
    host_pauses();
    wall_pauses();
    std::erase_if(found_, [](const Found& f) { return !f.confirmed; });
    order();
    for (auto& f : found_) emit(f);
    stop();
    coincident();
  }

 private:
  bool has_rows(int side) const { return !m_.rows[side].empty(); }
  std::uint64_t first_index(int side) const { return m_.rows[side].front().index; }
  std::uint64_t last_index(int side) const { return m_.rows[side].back().index; }

  // Whether two neighbouring segments' wall times show they follow each
  // other with no gap: no pause lies between them.
  // A pause the journal's line shows shorter than that tolerance is told
  // from following on by a gap of half its length.
  bool follows_on(int side, std::uint64_t before, std::uint64_t line_ms = kU64Max) const {
    const auto a = walls_[side].find(before);
    const auto b = walls_[side].find(before + 1);
    const std::uint64_t within = std::min<std::uint64_t>(kHostToleranceMs, line_ms / 2);
    if (a != walls_[side].end() && b != walls_[side].end() && b->second.first <= a->second.second + within) {
      return true;
    }
    const auto x = stamps_[side].find(before);
    const auto y = stamps_[side].find(before + 1);
    return x != stamps_[side].end() && y != stamps_[side].end() &&
           y->second.first < x->second.second + kHostPauseMs * 1'000'000;
  }

  // A slot's length as its own evidence fixes it: a whole file its sidecar
  // or record confirms, or a record its host clock stamps confirm and
  // nothing of the slot's own contradicts.
  std::optional<std::uint64_t> own_exact(const SlotRecord& row, int side) const {
    if (const auto length = exact_length(row, table_.sources[side])) return length;
    if (row.record_frames && row.record_stamped && !(row.segment && row.held_frames != 0) &&
        !(row.sidecar && apart(row.sidecar->frames, *row.record_frames) > kFramesAgree)) {
      return row.record_frames;
    }
    return std::nullopt;
  }

  // Where the slots of one source from its first may end, as their own
  // evidence gives them: each fixed, or one of them a file that holds more
  // than its checkpoint, with nothing of its own to say which is right
  // (bytes appended to it, or an early checkpoint). An end the files fix
  // in one way only where none is.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> own_ends(int side) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::vector<std::uint64_t> sums{0};
    for (const auto& r : m_.rows[side]) {
      const SlotRecord& row = *r.row;
      if (const auto length = own_exact(row, side)) {
        for (auto& sum : sums) sum = sat_add(sum, *length);
      } else if (sums.size() == 1 && row.segment && row.sidecar && !row.record_frames &&
                 row.sidecar->frames + kFramesAgree < row.held_frames) {
        sums = {sat_add(sums[0], row.sidecar->frames), sat_add(sums[0], row.held_frames)};
      } else {
        break;
      }
      for (const auto sum : sums) out.emplace_back(r.index, sum);
    }
    return out;
  }

  void journal_pauses() {
    const journal::JournalTimes* journal = table_.input->journal;
    if (journal == nullptr) return;
    for (std::size_t i = 0; i < journal->pauses.size(); ++i) {
      const auto& pause = journal->pauses[i];
      if (table_.pauses_left_out.contains(i) || pause.end_utc_ms < pause.start_utc_ms) continue;
      Found f;
      f.journal = i;
      f.trust = Trust::CutJournal;
      f.line_start = table_.wall_ms(pause.start_utc_ms);
      f.line_end = table_.wall_ms(pause.end_utc_ms);
      // A segment recorded within the line's span tells that its end is no
      // pause's (a lost end line, the journal's last line in its place).
      for (int side = 0; side < 2 && f.line_start && f.line_end; ++side) {
        for (const auto& [index, span] : walls_[side]) {
          if (span.first > *f.line_start + kClockToleranceMs && span.second + kClockToleranceMs < *f.line_end) {
            f.line_end.reset();
            break;
          }
        }
      }
      if (pause.logical_ms != 0) f.audio_ms = pause.logical_ms;
      for (int side = 0; side < 2; ++side) {
        if (!has_rows(side)) continue;
        // A seal that meets the line's start, or a start that meets its end.
        const std::uint64_t line_ms = f.line_start && f.line_end ? *f.line_end - *f.line_start : kU64Max;
        // A segment whose seal meets the line's start and whose start meets
        // its end is short, and lies on the side of the pause it meets nearer.
        for (const auto& [index, span] : walls_[side]) {
          const std::uint64_t sealed = f.line_start ? apart(span.second, *f.line_start) : kU64Max;
          const std::uint64_t started = f.line_end && index > 0 ? apart(span.first, *f.line_end) : kU64Max;
          if (sealed <= kCutToleranceMs && !follows_on(side, index, line_ms) &&
              !(started <= kCutToleranceMs && started < sealed)) {
            f.at[side].insert(index);
            f.met = true;
          } else if (started <= kCutToleranceMs && !follows_on(side, index - 1, line_ms)) {
            f.at[side].insert(index - 1);
            for (const std::uint64_t k : opened_before(side, index, span.first, *f.line_end)) f.at[side].insert(k);
            f.met = true;
          }
        }
        // The frames the files fix from the start reach the audio time the line gives.
        if (f.audio_ms) {
          std::size_t count = 0;
          std::uint64_t last = kU64Max;
          for (const auto& [index, end] : own_ends(side)) {
            if (index != last) ++count;
            last = index;
            const std::uint64_t rounding = count * kJournalRoundingFramesPerSegment + kFramesAgree;
            if (end + kFramesAgree >= ms_to_frames(*f.audio_ms) && end <= ms_to_frames(*f.audio_ms) + rounding) {
              f.at[side].insert(index);
              f.audio_confirmed = true;
            }
          }
        }
      }
      f.confirmed = !f.at[0].empty() || !f.at[1].empty();
      found_.push_back(std::move(f));
    }
    // A line is the session's pause where a seal or a start lies near it, as
    // near as a seal written on a loaded machine may lag the audio, and no
    // other line met that seal or start: a line nothing meets may be an
    // invented one, and is left out.
    for (auto& f : found_) {
      if (f.confirmed) continue;
      const auto claimed = [&](int side, std::uint64_t boundary) {
        return std::any_of(found_.begin(), found_.end(),
                           [&](const Found& g) { return &g != &f && g.at[side].contains(boundary); });
      };
      for (int side = 0; side < 2 && !f.confirmed; ++side) {
        for (const auto& [index, span] : walls_[side]) {
          if ((f.line_start && apart(span.second, *f.line_start) <= kClockToleranceMs && !claimed(side, index)) ||
              (f.line_end && index > 0 && apart(span.first, *f.line_end) <= kClockToleranceMs &&
               !claimed(side, index - 1))) {
            f.confirmed = true;
          }
        }
      }
    }
  }

  // Gaps between two records of one source: a pause, matched across the
  // sources by its host times, and to the journal's line by its wall times.
  void host_pauses() {
    for (int side = 0; side < 2; ++side) {
      for (auto it = stamps_[side].begin(); it != stamps_[side].end(); ++it) {
        const auto next = std::next(it);
        if (next == stamps_[side].end() || next->first != it->first + 1) continue;
        if (next->second.first < it->second.second + kHostPauseMs * 1'000'000) continue;
        const std::pair<std::uint64_t, std::uint64_t> gap{it->second.second, next->second.first};
        Found* into = nullptr;
        // The same pause as another source's records, or as a journal line
        // that places this boundary or gives the audio time the records do.
        std::optional<std::uint64_t> at_frames;
        for (const auto& [index, end] : own_ends(side)) {
          if (index == it->first) at_frames = end;
        }
        for (auto& f : found_) {
          if ((f.host_ns && apart(f.host_ns->first, gap.first) <= kHostToleranceMs * 1'000'000) ||
              (!f.host_ns && f.at[side].contains(it->first)) ||
              (!f.host_ns && f.audio_ms && at_frames && *at_frames + kFramesAgree >= ms_to_frames(*f.audio_ms) &&
               *at_frames <= ms_to_frames(*f.audio_ms) + (it->first + 1) * kJournalRoundingFramesPerSegment)) {
            into = &f;
            break;
          }
        }
        if (into == nullptr && host_start_ns_) {
          const std::uint64_t stop_ms = sat_sub(gap.first, *host_start_ns_) / 1'000'000;
          const std::uint64_t restart_ms = sat_sub(gap.second, *host_start_ns_) / 1'000'000;
          for (auto& f : found_) {
            if (!f.journal || !f.line_start || !f.line_end || f.host_ns) continue;
            if (stop_ms <= *f.line_end + kClockToleranceMs && *f.line_start <= restart_ms + kClockToleranceMs) {
              into = &f;
              break;
            }
          }
        }
        if (into == nullptr) {
          found_.emplace_back();
          into = &found_.back();
        }
        into->host_ns = gap;
        into->at[side].insert(it->first);
        into->confirmed = true;
        into->trust = Trust::CutRecords;
      }
    }
  }

  // A gap in one source's wall times that the other source meets (a gap
  // of its own there, a start as the gap ends, a seal as it begins): a
  // pause no journal line or record places. A gap one source shows alone
  // may be a seal written late.
  void wall_pauses() {
    for (int side = 0; side < 2; ++side) {
      if (!has_rows(side)) continue;
      for (auto it = walls_[side].begin(); it != walls_[side].end(); ++it) {
        const auto next = std::next(it);
        if (next == walls_[side].end() || next->first != it->first + 1) continue;
        // A shorter gap than a seal may lag (none at all, for a pause the
        // host ended as it began) is a pause only where the other source's
        // seal meets its start as a pause's two seals meet.
        const bool long_gap = next->second.first > it->second.second + kWallPauseMs;
        const std::uint64_t k = it->first;
        if (std::any_of(found_.begin(), found_.end(), [&](const Found& f) { return f.at[side].contains(k); })) continue;
        // (A pause the host ended as it began may show a start read back
        // before the seal: no gap at all.)
        const Span gap{it->second.second, std::max(it->second.second, next->second.first)};
        // The other source recording as the gap began shows it is no pause:
        // a pause begins by the seal before it and no earlier than that
        // seal's lag, and no segment holds a pause. (The gap's end is a
        // start read back from a seal by the audio since, late by whatever
        // the device failed to deliver.)
        if (std::any_of(walls_[1 - side].begin(), walls_[1 - side].end(), [&](const auto& entry) {
              return entry.second.first + kClockToleranceMs < gap.first &&
                     gap.first + kClockToleranceMs < entry.second.second;
            })) {
          continue;
        }
        auto met = !has_rows(1 - side) ? std::nullopt
                   : long_gap          ? other_boundary(1 - side, gap)
                                       : sealed_with(1 - side, gap.first);
        // Two seals of one pause are each the other's nearest: a rotation
        // sealed just before a pause's seal is none of its.
        if (!long_gap && met && sealed_with(side, walls_[1 - side].at(*met).second) != k) met.reset();
        if (!met && !long_gap) continue;
        if (!met) {
          // The other source shows nothing at it (its segments around it
          // lost): where it lies in that source, the cuts around it tell.
          Found f;
          f.trust = Trust::CutOneClock;
          f.wall_gap = gap;
          f.at[side].insert(k);
          f.confirmed = true;
          found_.push_back(std::move(f));
          continue;
        }
        const std::uint64_t before = long_gap ? k : opened_after_seal(side, k, walls_[1 - side].at(*met).second);
        Found* into = nullptr;
        for (auto& f : found_) {
          // A short gap is its seal's: the journal's lines already took the
          // seals that meet them, and one near a line's end may be the next pause's.
          const bool journal = long_gap && f.journal && f.line_start && f.line_end &&
                               *f.line_start <= gap.second + kClockToleranceMs &&
                               gap.first <= *f.line_end + kClockToleranceMs;
          if (journal || f.at[1 - side].contains(*met)) into = &f;
        }
        if (into == nullptr) {
          found_.emplace_back();
          into = &found_.back();
          into->trust = Trust::CutClock;
          into->wall_gap = gap;
        }
        into->at[side].insert(before);
        into->at[1 - side].insert(*met);
        // A seal that meets the gap only as near as a seal may lag is one
        // the pause may have followed: where the segments after it are
        // lost, the boundary may lie after any of them, should it give way.
        into->widen[1 - side] = last_unseen_after(1 - side, *met);
        into->confirmed = true;
      }
    }
  }

  // A segment after lost ones that starts nearer the other source's seal of
  // a pause than its own seal lies from it opened at that pause's resume,
  // and a device change sealed it: the pause lies before it. (Sealed by the
  // pause, its own seal would lie the nearer.)
  std::uint64_t opened_after_seal(int side, std::uint64_t k, std::uint64_t seal_ms) const {
    const Span& own = walls_[side].at(k);
    if (k <= first_index(side) || walls_[side].contains(k - 1)) return k;
    return apart(own.first, seal_ms) < apart(own.second, seal_ms) ? k - 1 : k;
  }

  // A start that meets a resume may follow segments whose wall times were
  // set aside, sealed late (a device change seconds after the resume): where
  // their audio fits between the resume and that start, the boundary may
  // lie before them too.
  std::vector<std::uint64_t> opened_before(int side, std::uint64_t index, std::uint64_t start_ms,
                                           std::uint64_t resume_ms) const {
    std::vector<std::uint64_t> out;
    std::uint64_t audio = 0;
    for (std::uint64_t k = index - 1; k > first_index(side); --k) {
      const auto it = aside_[side].find(k);
      if (it == aside_[side].end()) break;
      audio += it->second.second - it->second.first;
      if (audio > start_ms - std::min(start_ms, resume_ms) + kCutToleranceMs) break;
      out.push_back(k - 1);
    }
    return out;
  }

  // The last index of the run of lost segments right after `index` (itself
  // where the next one shows a wall time).
  std::uint64_t last_unseen_after(int side, std::uint64_t index) const {
    const auto next = walls_[side].upper_bound(index);
    if (next == walls_[side].end()) return std::max(index, last_index(side));
    return std::max(index, next->first - 1);
  }

  // The segment of a source sealed nearest the other's seal at `at_ms`,
  // as near as one pause's two seals are written.
  std::optional<std::uint64_t> sealed_with(int side, std::uint64_t at_ms) const {
    std::optional<std::uint64_t> nearest;
    std::uint64_t best = kPauseSealsApartMs;
    for (const auto& [index, span] : walls_[side]) {
      if (apart(span.second, at_ms) <= best) {
        best = apart(span.second, at_ms);
        nearest = index;
      }
    }
    return nearest;
  }

  // The boundary of a source that meets a gap of the other's: one of its own
  // gaps overlapping it, a segment starting as it ends, one sealed as it begins.
  std::optional<std::uint64_t> other_boundary(int side, const Span& gap) const {
    for (auto it = walls_[side].begin(); it != walls_[side].end(); ++it) {
      const auto next = std::next(it);
      if (next != walls_[side].end() && next->first == it->first + 1 &&
          next->second.first > it->second.second + kWallPauseMs && it->second.second < gap.second &&
          gap.first < next->second.first) {
        return it->first;
      }
    }
    for (const auto& [index, span] : walls_[side]) {
      if (index > 0 && apart(span.first, gap.second) <= kClockToleranceMs && !follows_on(side, index - 1)) {
        return index - 1;
      }
      if (apart(span.second, gap.first) <= kClockToleranceMs && !follows_on(side, index)) {
        return resumed_within(side, index, gap).value_or(index);
      }
    }
    return std::nullopt;
  }

  // Where the segments after a seal that meets a gap's beginning are lost,
  // the next one shown may start inside the gap nearer its beginning than
  // that seal: then the lost ones lie before the pause and it opened at the
  // resume. The gap's beginning is the seal of one pause both read alike;
  // its end is a start read back from a seal that may be seconds late.
  std::optional<std::uint64_t> resumed_within(int side, std::uint64_t sealed, const Span& gap) const {
    const auto next = walls_[side].upper_bound(sealed);
    if (next == walls_[side].end() || next->first == sealed + 1) return std::nullopt;
    const std::uint64_t start = next->second.first;
    if (start < gap.first || start > gap.second) return std::nullopt;
    if (start - gap.first >= apart(walls_[side].at(sealed).second, gap.first)) return std::nullopt;
    return next->first - 1;
  }

  void order() {
    std::stable_sort(found_.begin(), found_.end(), [this](const Found& a, const Found& b) {
      const auto ta = a.time_ms(host_start_ns_);
      const auto tb = b.time_ms(host_start_ns_);
      if (ta && tb) return *ta < *tb;
      for (int side = 0; side < 2; ++side) {
        if (!a.at[side].empty() && !b.at[side].empty()) return *a.at[side].begin() < *b.at[side].begin();
      }
      return false;
    });
  }

  // Where one source's boundary at a cut lies: exactly where it shows the
  // cut, else between the cuts around it that it shows (each stretch
  // between two cuts holds at least one of its segments), narrowed by the
  // wall times of its segments against the journal's line.
  std::optional<Span> boundary(int side, std::size_t c) const {
    const Found& f = found_[c];
    if (!f.at[side].empty()) return Span{*f.at[side].begin(), *f.at[side].rbegin()};
    std::uint64_t lo = first_index(side);
    std::optional<std::uint64_t> hi;
    for (std::size_t d = 0; d < found_.size(); ++d) {
      if (found_[d].at[side].empty()) continue;
      const std::uint64_t steps = d > c ? d - c : c - d;
      if (d < c) lo = std::max(lo, *found_[d].at[side].rbegin() + steps);
      if (d > c && *found_[d].at[side].begin() >= steps) {
        hi = std::min(hi.value_or(kU64Max), *found_[d].at[side].begin() - steps);
      }
    }
    // The wall times of its segments against the pause's, as the journal
    // or the other source's sidecars give them. A wall time bounds a
    // segment's start from above only: one that starts before the pause
    // did lies before it; the first that starts as the pause ends, after.
    std::optional<Span> pause = f.wall_gap;
    if (f.line_start && f.line_end) pause = Span{*f.line_start, *f.line_end};
    if (pause) {
      for (const auto& [index, span] : walls_[side]) {
        if (span.first + kClockToleranceMs < pause->first) lo = std::max(lo, index);
        if (index > lo && apart(span.first, pause->second) <= kClockToleranceMs) {
          hi = std::min(hi.value_or(kU64Max), index - 1);
        }
      }
    }
    // Past its last segment a source shows nothing of a cut: it may have
    // ended before it, and only the boundary's earliest place is known.
    if (lo > last_index(side)) return std::nullopt;
    if (!hi) return Span{lo, kU64Max};
    if (lo > *hi || *hi > last_index(side)) return std::nullopt;
    return Span{lo, *hi};
  }

  void emit(const Found& f) {
    const std::size_t c = static_cast<std::size_t>(&f - found_.data());
    ModelCut cut;
    cut.kind = CutKind::Pause;
    cut.at = m_.system.add_node();
    cut.journal_pause = f.journal;
    cut.trust = f.trust;
    cut.line_start_ms = f.line_start;
    cut.line_end_ms = f.line_end;
    cut.audio_ms = f.audio_ms;
    if (f.host_ns) {
      cut.length_ms = (f.host_ns->second - f.host_ns->first) / 1'000'000;
    } else if (f.journal && f.line_start && f.line_end) {
      cut.length_ms = *f.line_end - *f.line_start;
    }
    for (int side = 0; side < 2; ++side) {
      if (has_rows(side)) cut.before[side] = boundary(side, c);
      if (cut.before[side] && f.widen[side] && *f.widen[side] > cut.before[side]->second &&
          cut.before[side]->second == cut.before[side]->first) {
        cut.widen[side] = std::pair{cut.before[side]->first, *f.widen[side]};
      }
    }
    // A line a seal or a start lies near only as near as a seal may lag is
    // the session's own where a source's boundary at it is exact all the same.
    const bool exact =
        std::any_of(cut.before.begin(), cut.before.end(), [](const auto& b) { return b && b->first == b->second; });
    add(std::move(cut));
    // The line's audio time is where the cut lies once the cut is the
    // session's own: met by the files' frames, or by a seal or a start.
    if (f.audio_ms && (f.audio_confirmed || f.met || (f.journal && exact))) {
      ModelCut& added = m_.cuts.back();
      std::size_t rows = 0;
      for (int side = 0; side < 2; ++side) {
        // (A source whose segments end before the cut bounds it from below only.)
        const auto& before = added.before[side];
        if (before) rows = std::max<std::size_t>(rows, before->second != kU64Max ? before->second : before->first);
      }
      Piece piece{PieceKind::JournalAudio, Trust::JournalAudio};
      piece.cut = m_.cuts.size() - 1;
      piece.journal_pause = f.journal;
      const int id = m_.add(piece);
      const std::uint64_t at = ms_to_frames(*f.audio_ms);
      m_.system.between(id, DifferenceSystem::kOrigin, added.at, signed_frames(at),
                        signed_frames(at + (rows + 1) * kJournalRoundingFramesPerSegment + kFramesAgree));
    }
  }

  void add(ModelCut cut) {
    const std::size_t c = m_.cuts.size();
    const auto before = cut.before;
    m_.cuts.push_back(std::move(cut));
    for (int side = 0; side < 2; ++side) {
      if (before[side]) set_cut_range(m_, c, side, *before[side]);
    }
  }

  // The stop seals both sources at one instant: both last segments whole,
  // ending together on the records' host clock, or with their seals
  // written by the one stop path.
  void stop() {
    if (!has_rows(0) || !has_rows(1)) return;
    std::array<std::uint64_t, 2> last{};
    for (int side = 0; side < 2; ++side) {
      const auto& rows = table_.sources[side].rows;
      last[side] = last_index(side);
      if (rows.rbegin()->first != last[side]) return;
      if (!exact_length(rows.rbegin()->second, table_.sources[side])) return;
    }
    for (const auto& cut : m_.cuts) {
      if (cut.before[0] && cut.before[1] && cut.before[0]->second >= last[0] && cut.before[1]->second >= last[1])
        return;
    }
    Trust trust = Trust::CutStop;
    std::array<std::int64_t, 2> offset{};
    const auto m = stamps_[0].find(last[0]);
    const auto s = stamps_[1].find(last[1]);
    if (m != stamps_[0].end() && s != stamps_[1].end()) {
      if (apart(m->second.second, s->second.second) > kHostToleranceMs * 1'000'000) return;
      trust = Trust::CutRecords;
      // Each source's audio ends at its own last stamp: the one that ran on
      // lies that much past the cut.
      const std::uint64_t first = std::min(m->second.second, s->second.second);
      offset = {static_cast<std::int64_t>((m->second.second - first) * kExportRate / 1'000'000'000),
                static_cast<std::int64_t>((s->second.second - first) * kExportRate / 1'000'000'000)};
    } else {
      const auto a = walls_[0].find(last[0]);
      const auto b = walls_[1].find(last[1]);
      if (a == walls_[0].end() || b == walls_[1].end() ||
          apart(a->second.second, b->second.second) > kStopSealsApartMs || sealed_late(0, last[0]) ||
          sealed_late(1, last[1])) {
        return;
      }
    }
    ModelCut cut;
    cut.kind = CutKind::Stop;
    cut.at = m_.system.add_node();
    cut.trust = trust;
    cut.offset = offset;
    for (int side = 0; side < 2; ++side) cut.before[side] = Span{last[side], last[side]};
    add(std::move(cut));
  }

  // A segment that began at a resume, sealed later than its audio from
  // there and a loaded machine's lag: a device change sealed it, not the
  // stop, and the source may have recorded on. The resume is the journal's
  // line, else the earliest start either source's sidecars give there.
  bool sealed_late(int side, std::uint64_t index) const {
    const auto wall = walls_[side].find(index);
    if (wall == walls_[side].end() || index == 0) return false;
    for (const auto& cut : m_.cuts) {
      if (cut.kind != CutKind::Pause || cut.before[side] != Span{index - 1, index - 1}) continue;
      std::optional<std::uint64_t> resumed = cut.line_end_ms;
      for (int s = 0; s < 2 && !cut.line_end_ms; ++s) {
        if (!cut.before[s]) continue;
        const std::uint64_t last = cut.before[s]->second;
        for (auto it = walls_[s].upper_bound(cut.before[s]->first); it != walls_[s].end(); ++it) {
          if (last != kU64Max && it->first > last + 1) break;
          resumed = std::min(resumed.value_or(kU64Max), it->second.first);
        }
      }
      if (resumed && wall->second.first > *resumed + kClockToleranceMs) return true;
    }
    return false;
  }

  // Two boundaries, one of each source, that a clock shows at one instant
  // at each side it shows: whatever cut them, both sources hold the same
  // frames up to there.
  void coincident() {
    if (!has_rows(0) || !has_rows(1)) return;
    const auto taken = [this](int side, std::uint64_t index) {
      return std::any_of(m_.cuts.begin(), m_.cuts.end(), [&](const ModelCut& cut) {
        return cut.before[side] && cut.before[side]->first <= index && index <= cut.before[side]->second;
      });
    };
    const auto compare = [](const auto& a, const auto& b, std::uint64_t tolerance, int& met, bool& differ) {
      if (!a || !b) return;
      if (apart(*a, *b) <= tolerance) {
        ++met;
      } else {
        differ = true;
      }
    };
    const auto look = [](const std::map<std::uint64_t, Span>& spans, std::uint64_t index, bool end) {
      const auto it = spans.find(index);
      return it == spans.end() ? std::nullopt
                               : std::optional<std::uint64_t>(end ? it->second.second : it->second.first);
    };
    // A source's last segment sealed as the other's goes on is cut at that
    // instant too (both last is the stop's to judge).
    for (const auto& mr : m_.rows[0]) {
      const std::uint64_t k = mr.index;
      if (taken(0, k)) continue;
      for (const auto& sr : m_.rows[1]) {
        const std::uint64_t j = sr.index;
        if ((k == last_index(0) && j == last_index(1)) || taken(1, j)) continue;
        int met = 0;
        bool differ = false;
        compare(look(walls_[0], k, true), look(walls_[1], j, true), kCoincidentMs, met, differ);
        compare(look(walls_[0], k + 1, false), look(walls_[1], j + 1, false), kCoincidentMs, met, differ);
        compare(look(stamps_[0], k, true), look(stamps_[1], j, true), kCoincidentMs * 1'000'000, met, differ);
        compare(look(stamps_[0], k + 1, false), look(stamps_[1], j + 1, false), kCoincidentMs * 1'000'000, met, differ);
        if (met == 0 || differ) continue;
        ModelCut cut;
        cut.kind = CutKind::Coincident;
        cut.at = m_.system.add_node();
        cut.trust = Trust::CutClock;
        cut.before[0] = Span{k, k};
        cut.before[1] = Span{j, j};
        add(std::move(cut));
      }
    }
  }

  const PlacementTable& table_;
  SessionModel& m_;
  std::array<std::map<std::uint64_t, Span>, 2> walls_;   // ms on the sidecars' wall clock
  std::array<std::map<std::uint64_t, Span>, 2> stamps_;  // ns on the host clock
  std::array<std::map<std::uint64_t, Span>, 2> aside_;   // walls set aside as out of order
  std::optional<std::uint64_t> host_start_ns_;
  std::vector<Found> found_;
};

}  // namespace

Node node_after(const SessionModel& model, int side, std::uint64_t index) {
  for (const auto& r : model.rows[side]) {
    if (r.index == index) return r.end;
  }
  return DifferenceSystem::kOrigin;  // before the first slot
}

void set_cut_range(SessionModel& model, std::size_t c, int side, std::pair<std::uint64_t, std::uint64_t> before) {
  ModelCut& cut = model.cuts[c];
  for (const int piece : cut.pieces[side]) {
    model.system.drop(piece);
    model.loosened.erase(piece);
  }
  cut.pieces[side].clear();
  cut.before[side] = before;
  // The source's boundary lies at the cut's place, within the buffers at
  // it; exactly where that contradicts nothing more trusted than the cut,
  // else within each length's rounding to the export rate.
  const auto range = [&](std::int64_t slack) {
    Piece piece{PieceKind::CutRange, cut.trust, side, before.first};
    piece.cut = c;
    piece.journal_pause = cut.journal_pause;
    const int id = model.add(piece);
    // x_first - x_cut <= slack + offset, and x_cut - x_second <= slack - offset.
    const std::int64_t offset = cut.offset[static_cast<std::size_t>(side)];
    model.system.bound(id, cut.at, node_after(model, side, before.first), slack + offset);
    if (before.second != kU64Max)
      model.system.bound(id, node_after(model, side, before.second), cut.at, slack - offset);
    return id;
  };
  const int tight = range(0);
  const int rounded = range(signed_frames(kFramesAgree));
  const int loose = range(signed_frames(kCutBufferFrames));
  model.system.drop(rounded);
  model.system.drop(loose);
  model.loosened.emplace(tight, rounded);
  model.loosened.emplace(rounded, loose);
  cut.pieces[side] = {tight, rounded, loose};
}

void add_cuts(const PlacementTable& table, SessionModel& model) { CutFinder(table, model).run(); }

}  // namespace recorder::exporter::placement_detail
