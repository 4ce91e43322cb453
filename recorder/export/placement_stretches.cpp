// The slots between two shared cuts. Both sources hold the same frames
// there: where one source's slots are all known, the other's lost or torn
// slots take what is left of that; where both lost some, the cuts' wall
// times give the stretch once, for both, so that the two stay side by side.
#include <algorithm>
#include <numeric>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {
namespace {

// One source's slots between two cuts.
struct StretchSide {
  std::vector<std::uint64_t> indices;  // ascending
  std::uint64_t known = 0;             // the frames its settled slots hold
  std::vector<std::uint64_t> open;     // the slots that take what is left, ascending
  std::uint64_t least = 0;             // what those hold at least (a torn file, an early checkpoint)
  std::uint64_t firm = 0;              // of that, what checkpoints give (a file may hold appended bytes)
  bool bounded = true;                 // every open slot holds something of its own
  // Every open slot's own length is a checkpoint's, which only an earlier
  // checkpoint understates and nothing overstates; a bare file may be torn
  // short or hold bytes appended to it.
  bool checkpointed = true;
  // Every open slot is a file holding more than its checkpoint says: it
  // overstates only by bytes appended to it, so it bounds the stretch from
  // above as well.
  bool capped = true;
};

class StretchResolver {
 public:
  StretchResolver(const PlacementTable& table, const std::array<SettledSlots, 2>& settled)
      : table_(table), settled_(settled), clock_(table) {}

  StretchFixes run(const std::vector<SharedCut>& cuts) {
    for (std::size_t c = 0; c < cuts.size(); ++c) {
      within_cut(cuts[c]);
      if (c + 1 < cuts.size()) stretch(cuts[c], cuts[c + 1]);
    }
    return std::move(out_);
  }

 private:
  bool open(int side, std::uint64_t index) const {
    return !settled_[side].lengths.contains(index) || settled_[side].lower_bounds.contains(index);
  }

  // A slot that opened and closed within a pause took no time.
  void within_cut(const SharedCut& cut) {
    for (int side = 0; side < 2; ++side) {
      for (std::uint64_t k = cut.before[side] + 1; k <= cut.after[side]; ++k) {
        if (open(side, k) && settled_[side].unknown.contains(k)) out_.fixed[side][k] = {k, 0, SlotBasis::Stretch};
      }
    }
  }

  StretchSide side_of_stretch(int side, const SharedCut& from, const SharedCut& to) const {
    StretchSide out;
    const auto& rows = table_.sources[side].rows;
    for (auto it = rows.upper_bound(from.after[side]); it != rows.end() && it->first <= to.before[side]; ++it) {
      const std::uint64_t k = it->first;
      out.indices.push_back(k);
      const auto length = settled_[side].lengths.find(k);
      if (!open(side, k)) {
        out.known = sat_add(out.known, length->second.frames);
      } else if (settled_[side].unknown.contains(k) || settled_[side].lower_bounds.contains(k)) {
        out.open.push_back(k);
        if (length != settled_[side].lengths.end()) {
          const SlotRecord& row = it->second;
          out.least = sat_add(out.least, settled_[side].least_of(k));
          if (length->second.basis == SlotBasis::Sidecar) {
            out.firm = sat_add(out.firm, settled_[side].least_of(k));
          } else if (length->second.basis == SlotBasis::Record && row.sidecar) {
            // A contested record's file may hold appended bytes past its checkpoint.
            out.firm = sat_add(out.firm, std::min(settled_[side].least_of(k), row.sidecar->frames));
          }
          out.checkpointed = out.checkpointed && length->second.basis == SlotBasis::Sidecar;
          out.capped = out.capped && length->second.basis == SlotBasis::File && row.sidecar &&
                       row.sidecar->frames + kFramesAgree < row.held_frames;
        } else {
          out.bounded = false;
          out.checkpointed = false;
          out.capped = false;
        }
      }
    }
    return out;
  }

  void stretch(const SharedCut& from, const SharedCut& to) {
    std::array<StretchSide, 2> sides{side_of_stretch(0, from, to), side_of_stretch(1, from, to)};
    const bool mic_open = !sides[0].open.empty();
    const bool system_open = !sides[1].open.empty();
    if (!mic_open && !system_open) return;
    // One source has no index between the two cuts: they are one instant,
    // and what the other has between them took no time.
    for (int side = 0; side < 2; ++side) {
      if (sides[1 - side].indices.empty()) {
        fill(side, sides[side], 0, SlotBasis::Stretch);
        return;
      }
    }
    if (mic_open != system_open) {
      // The whole source's frames fix the stretch.
      const int whole = mic_open ? 1 : 0;
      const StretchSide& lost = sides[1 - whole];
      // Where the other source's one segment of the stretch is this one's index, it is the twin of the slot.
      const bool twin = sides[whole].indices.size() == 1 && lost.indices.size() == 1 &&
                        lost.indices.front() == sides[whole].indices.front();
      fill(1 - whole, lost, sides[whole].known, twin ? SlotBasis::OtherSource : SlotBasis::Stretch);
      return;
    }
    const std::array<std::uint64_t, 2> least{sat_add(sides[0].known, sides[0].least),
                                             sat_add(sides[1].known, sides[1].least)};
    // Without checkpoints on either side: where a side's files bound the
    // stretch from above, the shortest such bound gives it. A bare file on
    // the other side that holds more holds appended bytes (were it torn,
    // the stretch would pass that bound); one that holds less may be torn.
    std::optional<int> capped;
    for (int side = 0; side < 2; ++side) {
      if (sides[side].capped && (!capped || least[side] < least[*capped])) capped = side;
    }
    const bool checkpoints = (sides[0].bounded && sides[0].checkpointed) || (sides[1].bounded && sides[1].checkpointed);
    if (capped && !checkpoints) {
      fill(1 - *capped, sides[1 - *capped], least[*capped], SlotBasis::Stretch);
      return;
    }
    if (sides[0].bounded || sides[1].bounded) {
      // A side whose open slots each hold something of their own (a lost
      // file's sidecar, a file) gives the stretch. Where both do: a side of
      // checkpoints over one with bare files (which may hold appended
      // bytes); else the longer (the other holds a torn file or an early
      // checkpoint).
      std::uint64_t total = 0;
      int giver = -1;
      for (int side = 0; side < 2; ++side) {
        if (!sides[side].bounded) continue;
        const bool better = giver < 0 || (sides[side].checkpointed && !sides[giver].checkpointed) ||
                            (sides[side].checkpointed == sides[giver].checkpointed && least[side] >= total);
        if (better) {
          total = least[side];
          giver = side;
        }
      }
      fill(1 - giver, sides[1 - giver], total, SlotBasis::Stretch);
      return;
    }
    const auto walls = wall_frames(from, to, sides);
    if (!walls) return;
    const std::uint64_t total = std::max({least[0], least[1], *walls});
    for (int side = 0; side < 2; ++side) fill(side, sides[side], total, SlotBasis::StretchWalls);
  }

  // Gives a side's open slots what the stretch's `total` leaves them: one
  // slot takes it all; several share it, each bounded by its own
  // neighbours' wall times later. A torn slot keeps what it holds where the
  // rest is no more than that; a total its settled slots already pass
  // contradicts the cuts and fixes nothing.
  void fill(int side, const StretchSide& s, std::uint64_t total, SlotBasis basis) {
    if (total + kFramesAgree < sat_add(s.known, s.firm)) return;
    const std::uint64_t rest = total > s.known ? total - s.known : 0;
    if (s.open.size() > 1) {
      out_.totals.push_back({side, s.open, rest, basis});
      return;
    }
    const std::uint64_t k = s.open.front();
    // Where the stretch confirms what the slot's own evidence gives, that stands.
    const auto settled = settled_[side].lengths.find(k);
    if (settled != settled_[side].lengths.end() && apart(settled->second.frames, rest) <= kFramesAgree) {
      return;
    }
    // A torn file's checkpoint is never shortened; a bare file may hold
    // bytes appended to it, and a record may claim what was never written.
    if (settled != settled_[side].lengths.end() && rest < settled->second.frames &&
        settled->second.basis != SlotBasis::Record && settled->second.basis != SlotBasis::File) {
      return;
    }
    out_.fixed[side][k] = {k, rest, basis};
  }

  // The stretch by the wall times around it: from where its audio started
  // again (no later than that) to where it stopped (no earlier), each as
  // near as a clock tells. Frames at the export rate; nothing when a clock
  // tells neither end.
  std::optional<std::uint64_t> wall_frames(const SharedCut& from, const SharedCut& to,
                                           const std::array<StretchSide, 2>& sides) const {
    std::optional<std::uint64_t> start = from.restart_lo_ms;
    std::optional<std::uint64_t> end = to.stop_hi_ms;
    std::optional<std::uint64_t> row_start = from.restart_hi_ms;
    // The first start after the cut less the journal's pause: no earlier than the audio stopped.
    if (to.restart_hi_ms && to.paused_ms && *to.restart_hi_ms > *to.paused_ms) {
      end = std::min(end.value_or(kU64Max), *to.restart_hi_ms - *to.paused_ms);
    }
    // Where both sources' boundaries meet with no pause shown, the cut is
    // one instant: the seals before it are no earlier, the starts after it
    // no earlier either; a pause nothing shows only makes the stretch longer.
    if (to.kind == SharedCut::Kind::Coincident && to.restart_hi_ms) {
      end = std::min(end.value_or(kU64Max), *to.restart_hi_ms);
    }
    if (!start && from.kind == SharedCut::Kind::Coincident && from.stop_hi_ms) start = from.stop_hi_ms;
    // The journal's pause after the seals that stopped the audio.
    if (!start && !row_start && from.stop_hi_ms && from.paused_ms) start = *from.stop_hi_ms + *from.paused_ms;
    const auto earliest = [](std::optional<std::uint64_t>& at, std::uint64_t ms) {
      at = std::min(at.value_or(kU64Max), ms);
    };
    for (int side = 0; side < 2; ++side) {
      const StretchSide& s = sides[side];
      const SegmentSource source = side == 0 ? SegmentSource::Mic : SegmentSource::System;
      // A seal comes at its audio's end or later: from a segment whose
      // neighbours in the stretch are known, the stretch's ends follow.
      std::uint64_t before = 0;
      bool known_before = true;
      for (std::size_t i = 0; i < s.indices.size(); ++i) {
        const std::uint64_t k = s.indices[i];
        const bool is_open = std::find(s.open.begin(), s.open.end(), k) != s.open.end();
        const std::uint64_t length = is_open ? 0 : settled_[side].lengths.at(k).frames;
        const ClockSpan span = clock_.span(source, k);
        if (!is_open && span.wall_ms) {
          std::uint64_t after = 0;
          bool known_after = true;
          for (std::size_t j = i + 1; j < s.indices.size(); ++j) {
            if (std::find(s.open.begin(), s.open.end(), s.indices[j]) != s.open.end())
              known_after = false;
            else
              after = sat_add(after, settled_[side].lengths.at(s.indices[j]).frames);
          }
          if (known_after) earliest(end, span.wall_ms->second + frames_to_ms(after));
          const std::uint64_t through = frames_to_ms(sat_add(before, length));
          if (known_before && span.wall_ms->second >= through) earliest(row_start, span.wall_ms->second - through);
        }
        known_before = known_before && !is_open;
        before = sat_add(before, length);
      }
    }
    if (!start) start = row_start;
    if (!start || !end || *end <= *start) return std::nullopt;
    // A pause the journal records, and a boundary of one source confirms,
    // within the stretch is no recording time either (the cuts' own lie at its ends).
    std::uint64_t paused = 0;
    const journal::JournalTimes* journal = table_.input->journal;
    for (const std::size_t i : table_.pauses_confirmed) {
      if (journal == nullptr || !table_.utc_offset_ms || i == from.journal_pause || i == to.journal_pause) continue;
      const std::int64_t lo = std::max(journal->pauses[i].start_utc_ms - *table_.utc_offset_ms, std::int64_t{0});
      const std::int64_t hi = journal->pauses[i].end_utc_ms - *table_.utc_offset_ms;
      const auto a = std::max<std::int64_t>(lo, static_cast<std::int64_t>(*start));
      const auto b = std::min<std::int64_t>(hi, static_cast<std::int64_t>(*end));
      if (b > a) paused = sat_add(paused, static_cast<std::uint64_t>(b - a));
    }
    return ms_to_frames(*end - *start - std::min(*end - *start, paused));
  }

  const PlacementTable& table_;
  const std::array<SettledSlots, 2>& settled_;
  const SessionClock clock_;
  StretchFixes out_;
};

}  // namespace

StretchFixes resolve_stretches(const PlacementTable& table, const std::vector<SharedCut>& cuts,
                               const std::array<SettledSlots, 2>& settled) {
  return StretchResolver(table, settled).run(cuts);
}

}  // namespace recorder::exporter::placement_detail
