// Solving the model: what contradicts gives way, then every open slot
// takes the largest length the rest allows, from the start.
#include "recorder/export/placement_model.h"

#include <algorithm>
#include <functional>
#include <map>

#include "recorder/export/export_constants.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {
namespace {

constexpr std::int64_t kUnbounded = DifferenceSystem::kUnbounded;

bool own_kind(PieceKind kind) {
  switch (kind) {
    case PieceKind::Cap:
    case PieceKind::Order:
    case PieceKind::FileExact:
    case PieceKind::FileFloor:
    case PieceKind::FileCeiling:
    case PieceKind::Checkpoint:
    case PieceKind::CheckpointLast:
    case PieceKind::SealMeet:
    case PieceKind::Record:
    case PieceKind::FileSize:
    case PieceKind::Zero:
      return true;
    default:
      return false;
  }
}

// A segment that took no time by its own evidence: its sidecar or record
// says so, or it opened as the recording ended.
bool has_header_or_zero(const SlotRecord& row) {
  return (row.sidecar && row.sidecar->frames == 0) || (row.record_frames && *row.record_frames == 0) ||
         (!row.sidecar && !row.record_frames);
}

// Which of a slot's own pieces gives it `value`: its file, its record, its
// sidecar, an unusable file's size.
std::optional<SlotBasis> own_basis(const SlotRecord& row, std::int64_t value) {
  const auto gives = [value](std::uint64_t frames) {
    return std::abs(static_cast<std::int64_t>(frames) - value) <= static_cast<std::int64_t>(kFramesAgree);
  };
  if (row.segment && gives(row.held_frames) && (row.held_frames != 0 || has_header_or_zero(row)))
    return SlotBasis::File;
  if (row.record_frames && gives(*row.record_frames)) return SlotBasis::Record;
  if (row.sidecar && gives(row.sidecar->frames)) return SlotBasis::Sidecar;
  if (row.size_frames && gives(*row.size_frames)) return SlotBasis::FileSize;
  return std::nullopt;
}

// A length the slot's own evidence gives within [lo, hi]: its file's, its
// record's, its checkpoint's.
std::optional<std::int64_t> own_value(const SlotRecord& row, std::int64_t lo, std::int64_t hi) {
  for (const auto frames :
       {row.segment && row.held_frames != 0 ? std::optional<std::uint64_t>(row.held_frames) : std::nullopt,
        row.record_frames, row.sidecar ? std::optional<std::uint64_t>(row.sidecar->frames) : std::nullopt}) {
    if (frames && static_cast<std::int64_t>(*frames) >= lo && static_cast<std::int64_t>(*frames) <= hi) {
      return static_cast<std::int64_t>(*frames);
    }
  }
  return std::nullopt;
}

class Solver {
 public:
  Solver(const PlacementTable& table, SessionModel& model) : table_(table), m_(model) {}

  ModelOutcome run() && {
    resolve();
    place_cuts();
    choose();
    ModelOutcome out;
    for (int side = 0; side < 2; ++side) {
      for (const auto& [index, row] : table_.sources[side].rows) {
        const auto it = chosen_[side].find(index);
        if (it != chosen_[side].end()) {
          out.slots[side].push_back(it->second);
          continue;
        }
        SlotOutcome slot;
        slot.index = index;
        if (const auto own = own_length(row)) {
          slot.frames = own->frames;
          slot.basis = own->basis;
        }
        out.slots[side].push_back(slot);
      }
    }
    out.dropped = dropped_;
    return out;
  }

 private:
  // While the evidence contradicts itself, the least trusted piece of a
  // contradiction gives way (of two alike, the one added last); a cut's
  // tight piece gives way to its loose one.
  void resolve() {
    give_way();
    // A piece that gave way before a more trusted one of its contradiction
    // did may agree with all that is left: where it then narrows a slot, it
    // is taken back, the most trusted first.
    take_back();
    // Of pieces alike in trust that contradict each other, the one that
    // contradicts more of them gives way: an invented journal line gives way
    // to the real lines and sidecars it contradicts, whichever came first.
    for (bool swapped = true; swapped;) {
      swapped = false;
      for (const int piece : by_trust(dropped_)) {
        if (outweighs(piece)) {
          swapped = true;
          break;
        }
      }
    }
  }

  std::vector<int> by_trust(std::vector<int> pieces) const {
    std::stable_sort(pieces.begin(), pieces.end(), [&](int a, int b) { return m_.system.rank(a) < m_.system.rank(b); });
    return pieces;
  }

  // Takes back each dropped piece that agrees with the rest and narrows a
  // slot, the most trusted first; returns those taken back.
  std::vector<int> take_back() {
    std::vector<int> taken;
    for (const int piece : by_trust(dropped_)) {
      const auto most = m_.system.distances_from(DifferenceSystem::kOrigin);
      const auto least = m_.system.distances_to(DifferenceSystem::kOrigin);
      m_.system.restore(piece);
      if (!m_.system.contradiction() && (m_.system.distances_from(DifferenceSystem::kOrigin) != most ||
                                         m_.system.distances_to(DifferenceSystem::kOrigin) != least)) {
        std::erase(dropped_, piece);
        taken.push_back(piece);
      } else {
        m_.system.drop(piece);
      }
    }
    return taken;
  }

  // Whether `piece`, taken back in place of the one piece alike in trust it
  // contradicts, brings back more pieces at least as trusted than it costs,
  // or, failing that, leaves the rival's slot's own evidence agreeing where
  // it did not: of two files alike, the one whose own checkpoint says it
  // holds more than was written gives way. Where it does, the swap stays.
  bool outweighs(int piece) {
    const int rank = m_.system.rank(piece);
    m_.system.restore(piece);
    const auto cycle = m_.system.contradiction();
    int rival = -1;
    if (cycle) {
      for (const int other : *cycle) {
        if (other == piece || m_.system.rank(other) == 0) continue;
        if (rival < 0 || m_.system.rank(other) > m_.system.rank(rival)) rival = other;
      }
    }
    if (rival < 0 || m_.system.rank(rival) != rank || m_.loosened.count(rival) != 0) {
      m_.system.drop(piece);
      return false;
    }
    const int agreed = own_evidence_agreeing(rival);
    m_.system.drop(rival);
    if (m_.system.contradiction()) {
      m_.system.restore(rival);
      m_.system.drop(piece);
      return false;
    }
    const std::vector<int> before = dropped_;
    std::erase(dropped_, piece);
    dropped_.push_back(rival);
    const std::vector<int> taken = take_back();
    const auto alike = std::count_if(taken.begin(), taken.end(), [&](int p) { return m_.system.rank(p) <= rank; });
    if (alike >= 1 || own_evidence_agreeing(rival) > agreed) return true;
    // Not outweighed: undo the swap.
    for (const int p : taken) m_.system.drop(p);
    m_.system.drop(piece);
    m_.system.restore(rival);
    dropped_ = before;
    return false;
  }

  // How many pieces of the slot `piece` is its own evidence of (itself
  // aside) are in force or, given way, agree with those in force; none
  // where `piece` is no slot's own.
  int own_evidence_agreeing(int piece) {
    const Piece& of = m_.pieces[static_cast<std::size_t>(piece)];
    if (!own_kind(of.kind)) return 0;
    int count = 0;
    for (std::size_t i = 0; i < m_.pieces.size(); ++i) {
      const int p = static_cast<int>(i);
      const Piece& other = m_.pieces[i];
      if (p == piece || !own_kind(other.kind) || other.side != of.side || other.index != of.index) continue;
      if (m_.system.active(p)) {
        ++count;
        continue;
      }
      m_.system.restore(p);
      if (!m_.system.contradiction()) ++count;
      m_.system.drop(p);
    }
    return count;
  }

  void give_way() {
    while (const auto cycle = m_.system.contradiction()) {
      int worst = -1;
      for (const int piece : *cycle) {
        const int rank = m_.system.rank(piece);
        if (rank == 0) continue;
        if (worst < 0 || rank > m_.system.rank(worst) || (rank == m_.system.rank(worst) && piece > worst))
          worst = piece;
      }
      if (worst < 0) return;
      m_.system.drop(worst);
      if (const auto loose = m_.loosened.find(worst); loose != m_.loosened.end()) {
        m_.system.restore(loose->second);
        continue;
      }
      if (widen(worst)) continue;
      dropped_.push_back(worst);
    }
  }

  // A cut's boundary a seal met only as near as a seal may lag, given way
  // at its buffers: it lies after one of the lost segments after it.
  bool widen(int piece) {
    for (std::size_t c = 0; c < m_.cuts.size(); ++c) {
      for (int side = 0; side < 2; ++side) {
        auto& cut = m_.cuts[c];
        if (!cut.widen[side] || cut.pieces[side].empty() || cut.pieces[side].back() != piece) continue;
        const auto range = *cut.widen[side];
        cut.widen[side].reset();
        set_cut_range(m_, c, side, range);
        return true;
      }
    }
    return false;
  }

  // A source's boundary at a cut is one of the indices its range gives:
  // those whose place the rest of the evidence keeps from the cut's are no
  // candidates. Narrowed until nothing changes.
  void place_cuts() {
    for (bool changed = true; changed;) {
      changed = false;
      const auto up = m_.system.distances_from(DifferenceSystem::kOrigin);
      const auto down = m_.system.distances_to(DifferenceSystem::kOrigin);
      const auto most = [&](Node n) { return up[static_cast<std::size_t>(n)]; };
      const auto least = [&](Node n) {
        const auto d = down[static_cast<std::size_t>(n)];
        return d >= kUnbounded ? -kUnbounded : -d;
      };
      const auto slack = static_cast<std::int64_t>(kCutBufferFrames);
      for (std::size_t c = 0; c < m_.cuts.size(); ++c) {
        for (int side = 0; side < 2; ++side) {
          const auto& before = m_.cuts[c].before[side];
          if (!before || before->first == before->second) continue;
          const Node at = m_.cuts[c].at;
          // Past a source's last segment where its boundary is open: it may
          // have ended before the cut, and only indices shown past it close it.
          const std::uint64_t last = std::min(before->second, m_.rows[side].back().index);
          std::optional<std::uint64_t> lo, hi;
          bool past = false;
          for (std::uint64_t k = before->first; k <= last; ++k) {
            const Node node = node_after(m_, side, k);
            if (least(node) - slack > most(at)) {
              past = true;
              break;
            }
            if (most(node) + slack < least(at)) continue;
            if (!lo) lo = k;
            hi = k;
          }
          if (!lo) continue;
          const std::uint64_t upper = before->second == kU64Max && !past ? kU64Max : *hi;
          if (*lo == before->first && upper == before->second) continue;
          set_cut_range(m_, c, side, {*lo, upper});
          changed = true;
        }
      }
      if (changed) resolve();
    }
  }

  std::vector<bool> mask(const std::function<bool(const Piece&)>& keep) const {
    std::vector<bool> skip(m_.pieces.size());
    for (std::size_t i = 0; i < m_.pieces.size(); ++i) skip[i] = !keep(m_.pieces[i]);
    return skip;
  }

  // The largest and smallest length the pieces `skip` leaves allow a row.
  std::pair<std::int64_t, std::int64_t> span(const ModelRow& r, const std::vector<bool>* skip = nullptr) const {
    const std::int64_t hi = m_.system.distances_from(r.start, skip)[static_cast<std::size_t>(r.end)];
    const std::int64_t back = m_.system.distances_from(r.end, skip)[static_cast<std::size_t>(r.start)];
    return {back >= kUnbounded ? 0 : -back, hi};
  }

  void choose() {
    std::array<std::size_t, 2> next{0, 0};
    for (;;) {
      // The row that starts earliest next, of either source.
      const auto dist = m_.system.distances_from(DifferenceSystem::kOrigin);
      int side = -1;
      for (int s = 0; s < 2; ++s) {
        if (next[s] >= m_.rows[s].size()) continue;
        const auto at = dist[static_cast<std::size_t>(m_.rows[s][next[s]].start)];
        if (side < 0 || at < dist[static_cast<std::size_t>(m_.rows[side][next[side]].start)]) side = s;
      }
      if (side < 0) return;
      choose_row(side, next[side]);
      ++next[side];
    }
  }

  void choose_row(int side, std::size_t i) {
    const ModelRow& r = m_.rows[side][i];
    const SlotRecord& row = *r.row;
    SlotOutcome out;
    out.index = r.index;
    const auto [lo, hi] = span(r);
    out.lo = lo;
    out.hi = hi;
    // Nothing but a segment's size bounds it from above.
    const auto no_caps = mask([](const Piece& p) { return p.kind != PieceKind::Cap; });
    const std::int64_t specific = span(r, &no_caps).second;
    std::int64_t value = hi;
    bool by_own = false;
    if (hi - lo <= static_cast<std::int64_t>(kFixedFrames)) {
      // Fixed: at what its own evidence gives, where that lies within.
      out.fixed = true;
      if (const auto own = own_value(row, lo, hi)) value = *own;
    } else if (specific >= kUnbounded) {
      if (lo <= 0) {
        chosen_[side][r.index] = out;  // nothing places it: the layout does
        return;
      }
      value = lo;
      by_own = true;
    } else {
      out.open = true;
    }
    if (out.open && i + 1 < m_.rows[side].size() && !own_length(*m_.rows[side][i + 1].row)) {
      // Of a run of open slots, the earlier ones take a full segment at
      // most, the last the rest.
      const auto full = static_cast<std::int64_t>(default_slot_frames(row.rate));
      if (value > full) value = std::max(lo, full);
    }
    value = std::max<std::int64_t>(value, 0);
    const int piece = m_.add({PieceKind::Chosen, Trust::Physical, side, r.index});
    m_.system.between(piece, r.start, r.end, value, value);
    out.frames = static_cast<std::uint64_t>(value);
    out.basis = basis(side, r, value, by_own);
    chosen_[side][r.index] = out;
  }

  // What gave a slot its length, in the order of trust: its own evidence;
  // the journal's pause after it; the other source's frames between the
  // cuts both share; its own neighbours' wall times; the rest.
  SlotBasis basis(int side, const ModelRow& r, std::int64_t value, bool by_own) const {
    // A seal met is named after what the cuts and the journal give.
    const auto own_only = mask([&](const Piece& p) {
      return own_kind(p.kind) && p.kind != PieceKind::SealMeet && p.side == side && p.index == r.index;
    });
    // (the row's own choice is left out of every test below: it is what they explain)
    const auto [own_lo, own_hi] = span(r, &own_only);
    // Its own evidence first: what fixes it, or gives the length it takes.
    const auto own = own_length(*r.row);
    if (by_own || own_hi - own_lo <= static_cast<std::int64_t>(kFixedFrames) ||
        (own && std::abs(static_cast<std::int64_t>(own->frames) - value) <= static_cast<std::int64_t>(kFramesAgree))) {
      if (const auto basis = own_basis(*r.row, value)) return *basis;
    }
    const auto bounds = [&](const std::function<bool(const Piece&)>& keep) {
      const auto skip = mask(keep);
      return span(r, &skip).second <= value + static_cast<std::int64_t>(kFixedFrames);
    };
    // Another source's choices are no evidence of this one's slots.
    const auto base = [&](const Piece& p) {
      return (own_kind(p.kind) && p.kind != PieceKind::SealMeet) ||
             (p.kind == PieceKind::Chosen && p.side == side && p.index != r.index);
    };
    if (bounds([&](const Piece& p) {
          return base(p) || p.kind == PieceKind::JournalAudio || (p.kind == PieceKind::CutRange && p.side == side);
        })) {
      return SlotBasis::Pause;
    }
    if (bounds([&](const Piece& p) { return base(p) || p.kind == PieceKind::CutRange; })) {
      return twin(side, r) ? SlotBasis::OtherSource : SlotBasis::Stretch;
    }
    if (bounds([&](const Piece& p) { return base(p) || p.kind == PieceKind::SealMeet; })) {
      return SlotBasis::Sidecar;
    }
    // Wall times: the cuts' own (both sources' slots between them open),
    // else its neighbours'.
    if (between_cuts(side, r.index)) return SlotBasis::StretchWalls;
    if (bounds([&](const Piece& p) {
          return base(p) || ((p.kind == PieceKind::Wall || p.kind == PieceKind::SessionEnd) && p.side == side);
        })) {
      return SlotBasis::Walls;
    }
    return SlotBasis::StretchWalls;
  }

  // Whether a cut both sources share lies at each end of the slot.
  bool between_cuts(int side, std::uint64_t index) const {
    bool before = false, after = false;
    for (const auto& cut : m_.cuts) {
      const auto& at = cut.before[side];
      if (!at || at->first != at->second || !cut.before[1 - side]) continue;
      before = before || at->first + 1 == index;
      after = after || at->first == index;
    }
    return before && after;
  }

  // The other source's one slot of the same index, where it is all that
  // source holds between the same two cuts as this slot is of its own.
  bool twin(int side, const ModelRow& r) const {
    const int other_side = 1 - side;
    const auto bounds_of = [&](int s, std::uint64_t index) {
      std::optional<std::uint64_t> before, after;
      for (const auto& cut : m_.cuts) {
        const auto& b = cut.before[s];
        if (!b || b->first != b->second) continue;
        if (std::none_of(cut.pieces[s].begin(), cut.pieces[s].end(),
                         [&](int piece) { return m_.system.active(piece); })) {
          continue;
        }
        if (b->first < index) before = std::max(before.value_or(0), b->first);
        if (b->first >= index) after = std::min(after.value_or(kU64Max), b->first);
      }
      return std::pair{before, after};
    };
    const auto [mine_before, mine_after] = bounds_of(side, r.index);
    const auto [theirs_before, theirs_after] = bounds_of(other_side, r.index);
    const std::uint64_t first_mine = m_.rows[side].front().index;
    const std::uint64_t first_theirs = m_.rows[other_side].empty() ? 0 : m_.rows[other_side].front().index;
    const bool mine_alone = mine_before.value_or(first_mine - 1) + 1 == r.index && mine_after == r.index;
    const bool theirs_alone = theirs_before.value_or(first_theirs - 1) + 1 == r.index && theirs_after == r.index;
    return mine_alone && theirs_alone &&
           std::any_of(m_.rows[other_side].begin(), m_.rows[other_side].end(),
                       [&](const ModelRow& o) { return o.index == r.index; });
  }

  const PlacementTable& table_;
  SessionModel& m_;
  std::vector<int> dropped_;
  std::array<std::map<std::uint64_t, SlotOutcome>, 2> chosen_;
};

}  // namespace

ModelOutcome solve_model(const PlacementTable& table, SessionModel& model) { return Solver(table, model).run(); }

}  // namespace recorder::exporter::placement_detail
