// The evidence of each slot as bounds of the model: its own (file,
// checkpoint, record, an unusable file's size), the cuts both sources
// share (placement_cuts.cpp), and the wall times of the sidecars and of the
// journal, which bound where a segment started from above only.
#include <algorithm>
#include <map>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_model.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {
namespace {

std::int64_t signed_frames(std::uint64_t frames) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(frames, DifferenceSystem::kUnbounded));
}

bool agree(std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kFramesAgree; }

// A segment opened as the recording ended: its header, no sample, and
// nothing of the session that says more. It takes no time.
bool opened_at_the_end(const SlotRecord& row, const SourceTable& side) {
  return row.segment && has_header(side.segments[*row.segment]) && row.held_frames == 0 && !row.sidecar &&
         !row.record_frames && row.index == side.rows.rbegin()->first;
}

class EvidenceBuilder {
 public:
  EvidenceBuilder(const PlacementTable& table, SessionModel& model) : table_(table), m_(model) {}

  void rows() {
    for (int side = 0; side < 2; ++side) {
      const auto& rows = table_.sources[side].rows;
      std::optional<std::uint64_t> previous;
      Node at = DifferenceSystem::kOrigin;
      for (const auto& [index, row] : rows) {
        // A jump in the indices (a file name, not a recording) ends what the model places.
        if (previous && index != *previous + 1) break;
        ModelRow r;
        r.index = index;
        r.row = &row;
        r.start = at;
        r.end = m_.system.add_node();
        at = r.end;
        previous = index;
        m_.rows[side].push_back(r);
      }
      for (auto& r : m_.rows[side]) own(side, r);
    }
  }

  // Where the session's audio began on the sidecars' wall clock: the wall
  // clock starts with the session, its first frame a moment later. A seal
  // is written at its audio's end or later, so each segment of the first
  // stretch whose frames since the start its own evidence fixes gives the
  // start no earlier than it was; the earliest, where another agrees (one
  // seal alone may be late), else the session clock's zero.
  void find_origin() {
    std::vector<std::uint64_t> starts;
    for (int side = 0; side < 2; ++side) {
      // Up to the first pause found, wherever it may lie in this source.
      std::uint64_t first_pause = kU64Max;
      for (const auto& cut : m_.cuts) {
        if (cut.kind == CutKind::Pause && cut.before[side])
          first_pause = std::min(first_pause, cut.before[side]->first);
      }
      std::uint64_t frames = 0;
      std::optional<std::uint64_t> previous_end;
      for (const auto& r : m_.rows[side]) {
        if (r.index > first_pause) break;
        const auto exact = exact_length(*r.row, table_.sources[side]);
        if (!exact) break;
        frames = sat_add(frames, *exact);
        const auto& sidecar = r.row->sidecar;
        if (!sidecar || sidecar->end_ms == 0 || !table_.counted_walls.contains(r.index)) continue;
        // A pause between would be in the wall time, not in the frames.
        if (previous_end && sidecar->start_ms > *previous_end + kClockToleranceMs) break;
        previous_end = sidecar->end_ms;
        const std::uint64_t ms = frames_to_ms(frames);
        if (sidecar->end_ms >= ms) starts.push_back(sidecar->end_ms - ms);
      }
    }
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      if (starts[i + 1] - starts[i] <= kOriginAgreeMs) {
        origin_ms_ = starts[i];
        return;
      }
    }
  }

  // Each source's counted sidecars in index order, by index: (start, end)
  // on the wall clock.
  void wall_spans() {
    for (int side = 0; side < 2; ++side) {
      auto& spans = spans_[side];
      for (const auto& r : m_.rows[side]) {
        const auto& sidecar = r.row->sidecar;
        if (sidecar && sidecar->end_ms != 0 && table_.counted_walls.contains(r.index)) {
          spans.emplace(r.index, std::pair{sidecar->start_ms, sidecar->end_ms});
        }
      }
      for (const std::uint64_t index : out_of_order(spans)) spans.erase(index);
    }
  }

  // A pause seals both sources at one instant, each writing its last
  // checkpoint then: a checkpoint that meets the other source's seal to a
  // few milliseconds, each followed by a gap in its source's wall times, is
  // such a seal, and its frames are all that was written.
  void seals() {
    const auto sealed_at = [this](int side, std::uint64_t index) {
      const auto it = spans_[side].find(index);
      const auto next = spans_[side].find(index + 1);
      return it != spans_[side].end() && next != spans_[side].end() &&
             next->second.first > it->second.second + kCutToleranceMs;
    };
    for (int side = 0; side < 2; ++side) {
      for (const auto& r : m_.rows[side]) {
        if (!r.row->sidecar || r.row->record_frames || !sealed_at(side, r.index)) continue;
        const std::uint64_t at = spans_[side].at(r.index).second;
        for (const auto& [index, span] : spans_[1 - side]) {
          if (apart(span.second, at) > kSealMeetMs || !sealed_at(1 - side, index)) continue;
          Piece piece{PieceKind::SealMeet, Trust::SealMeet, side, r.index};
          piece.other_index = index;
          m_.system.bound(m_.add(piece), r.start, r.end, signed_frames(r.row->sidecar->frames));
          break;
        }
      }
    }
  }

  // Each counted sidecar: its segment started no later than its wall time
  // less its audio, less the pauses that lie before it and the first
  // frame's delay.
  void walls() {
    for (int side = 0; side < 2; ++side) {
      const auto& rows = m_.rows[side];
      const auto& spans = spans_[side];
      for (const auto& r : rows) {
        const auto it = spans.find(r.index);
        if (it == spans.end()) continue;
        const std::uint64_t paused = paused_before(side, r.index);
        const std::uint64_t start_ms = sat_sub(sat_sub(it->second.first, origin_ms_), paused);
        const int piece = m_.add({PieceKind::Wall, Trust::Wall, side, r.index});
        m_.system.bound(piece, DifferenceSystem::kOrigin, r.start, signed_frames(ms_to_frames(start_ms)));
        const int lagging = m_.add({PieceKind::Wall, Trust::Wall, side, r.index});
        m_.system.bound(lagging, DifferenceSystem::kOrigin, r.start,
                        signed_frames(ms_to_frames(start_ms + kOriginLagMs)));
        m_.system.drop(lagging);
        m_.loosened.emplace(piece, lagging);
      }
    }
  }

  // A cut's journal line: the audio stopped before the host wrote it.
  void journal_lines() {
    std::uint64_t paused = 0;
    for (std::size_t c = 0; c < m_.cuts.size(); ++c) {
      const ModelCut& cut = m_.cuts[c];
      if (cut.line_start_ms && cut.journal_pause) {
        const std::uint64_t at_ms = sat_sub(sat_sub(*cut.line_start_ms, origin_ms_), paused);
        Piece piece{PieceKind::JournalLine, Trust::Wall};
        piece.cut = c;
        piece.journal_pause = cut.journal_pause;
        const int id = m_.add(piece);
        m_.system.bound(id, DifferenceSystem::kOrigin, cut.at, signed_frames(ms_to_frames(at_ms)));
      }
      if (cut.length_ms) paused = sat_add(paused, *cut.length_ms);
    }
  }

  // The journal's last line, where it journals the helper's exit: both
  // sources' audio ended before it. (A killed helper's audio runs on past
  // whatever the host wrote last.)
  void session_end() {
    const journal::JournalTimes* journal = table_.input->journal;
    const auto end_ms = journal == nullptr || !journal->ended ? std::nullopt : table_.wall_ms(journal->last_utc_ms);
    if (!end_ms || *end_ms == 0) return;
    std::uint64_t paused = 0;
    for (const auto& cut : m_.cuts) paused = sat_add(paused, cut.length_ms.value_or(0));
    const std::uint64_t frames = ms_to_frames(sat_sub(sat_sub(*end_ms, origin_ms_), paused));
    for (int side = 0; side < 2; ++side) {
      if (m_.rows[side].empty()) continue;
      const int piece = m_.add({PieceKind::SessionEnd, Trust::Wall, side, m_.rows[side].back().index});
      m_.system.bound(piece, DifferenceSystem::kOrigin, m_.rows[side].back().end, signed_frames(frames));
    }
  }

 private:
  // The pauses before a source's index: those whose boundary in that
  // source lies before it for certain (a pause the source does not place
  // is left in the wall time: it can only let a slot land later).
  std::uint64_t paused_before(int side, std::uint64_t index) const {
    std::uint64_t paused = 0;
    for (const auto& cut : m_.cuts) {
      if (cut.kind != CutKind::Pause || !cut.length_ms || !cut.before[side]) continue;
      if (cut.before[side]->second < index) paused = sat_add(paused, *cut.length_ms);
    }
    return paused;
  }

  void own(int side, ModelRow& r) {
    const SlotRecord& row = *r.row;
    const SourceTable& source = table_.sources[side];
    const auto piece = [&](PieceKind kind, Trust trust) { return m_.add({kind, trust, side, row.index}); };
    const auto exactly = [&](PieceKind kind, Trust trust, std::uint64_t frames) {
      m_.system.between(piece(kind, trust), r.start, r.end, signed_frames(frames), signed_frames(frames));
    };
    const auto at_least = [&](PieceKind kind, Trust trust, std::uint64_t frames) {
      m_.system.bound(piece(kind, trust), r.end, r.start, -signed_frames(frames));
    };
    const auto at_most = [&](PieceKind kind, Trust trust, std::uint64_t frames) {
      m_.system.bound(piece(kind, trust), r.start, r.end, signed_frames(frames));
    };
    r.cap = piece(PieceKind::Cap, Trust::Physical);
    m_.system.bound(*r.cap, r.start, r.end, signed_frames(max_segment_export_frames(row.rate)));
    m_.system.bound(piece(PieceKind::Order, Trust::Physical), r.end, r.start, 0);

    std::optional<std::uint64_t> checkpoint;
    if (row.sidecar) checkpoint = row.sidecar->frames;
    // A record its checkpoint contradicts, or its own file falls short of
    // with no checkpoint to confirm it (or its host clock stamps do not
    // confirm it), is weighed below the cuts both sources share: a lying
    // record is consistent in itself. A torn file is no such contradiction
    // where its checkpoint gives what the record does.
    const bool contested = row.record_frames && (checkpoint ? apart(*checkpoint, *row.record_frames) > kFramesAgree
                                                            : row.segment && row.held_frames != 0 &&
                                                                  row.held_frames + kFramesAgree < *row.record_frames);
    const Trust record_trust = row.record_stamped && !contested ? Trust::Record : Trust::RecordDuration;
    // A checkpoint is its segment's seal where nothing of the segment's own
    // says more was written (its file holds no more, no record gives more).
    // A file torn short of it lost what it held, and says nothing of that.
    // One of no frames is written only as its segment closes: its seal,
    // whatever its file holds past it.
    const auto last_trust = [&](std::uint64_t frames) {
      if (frames == 0) return Trust::CheckpointSeal;
      const bool more = (row.segment && row.held_frames > frames + kFramesAgree) ||
                        (row.record_frames && *row.record_frames > frames + kFramesAgree);
      const bool torn = row.segment && row.held_frames + kFramesAgree < frames;
      return more || torn ? Trust::CheckpointLast : Trust::CheckpointSeal;
    };
    if (row.segment && row.held_frames != 0) {
      const std::uint64_t held = row.held_frames;
      const bool confirmed =
          (checkpoint && agree(*checkpoint, held)) || (row.record_frames && agree(*row.record_frames, held));
      const bool torn = (checkpoint && *checkpoint > held + kFramesAgree) ||
                        (row.record_frames && *row.record_frames > held + kFramesAgree);
      if (confirmed) {
        exactly(PieceKind::FileExact, Trust::ConfirmedFile, held);
      } else {
        at_least(PieceKind::FileFloor, Trust::FileFloor, held);
        if (!torn) at_most(PieceKind::FileCeiling, Trust::FileCeiling, held);
      }
      if (checkpoint && !agree(*checkpoint, held)) {
        at_least(PieceKind::Checkpoint, Trust::Checkpoint, *checkpoint);
        at_most(PieceKind::CheckpointLast, last_trust(*checkpoint), *checkpoint);
      }
      if (row.record_frames && !agree(*row.record_frames, held)) {
        exactly(PieceKind::Record, record_trust, *row.record_frames);
      }
      return;
    }
    const bool says_zero = (checkpoint && *checkpoint == 0) || (row.record_frames && *row.record_frames == 0);
    const bool says_more = (checkpoint && *checkpoint != 0) || (row.record_frames && *row.record_frames != 0);
    if (row.segment && ((says_zero && !says_more) || opened_at_the_end(row, source))) {
      exactly(PieceKind::Zero, Trust::ConfirmedFile, 0);
      return;
    }
    if (checkpoint) {
      at_least(PieceKind::Checkpoint, Trust::Checkpoint, *checkpoint);
      at_most(PieceKind::CheckpointLast, last_trust(*checkpoint), *checkpoint);
    }
    if (row.record_frames) exactly(PieceKind::Record, record_trust, *row.record_frames);
    if (row.size_frames && *row.size_frames != 0 && !checkpoint && !row.record_frames) {
      exactly(PieceKind::FileSize, Trust::FileSize, *row.size_frames);
    }
  }

  const PlacementTable& table_;
  SessionModel& m_;
  std::uint64_t origin_ms_ = 0;
  std::array<std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>, 2> spans_;

  friend SessionModel build_model(const PlacementTable& table);
};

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

std::optional<std::uint64_t> exact_length(const SlotRecord& row, const SourceTable& side) {
  const bool held = row.segment && row.held_frames != 0;
  if (held && final_length(row)) return row.held_frames;
  if (!held && row.segment && opened_at_the_end(row, side)) return 0;
  if (!held && row.segment &&
      ((row.sidecar && row.sidecar->frames == 0) || (row.record_frames && *row.record_frames == 0)) &&
      !(row.sidecar && row.sidecar->frames != 0) && !(row.record_frames && *row.record_frames != 0)) {
    return 0;
  }
  return std::nullopt;
}

SessionModel build_model(const PlacementTable& table) {
  SessionModel model;
  EvidenceBuilder builder(table, model);
  builder.rows();
  builder.wall_spans();
  builder.seals();
  add_cuts(table, model);
  builder.find_origin();
  builder.walls();
  builder.journal_lines();
  builder.session_end();
  return model;
}

}  // namespace recorder::exporter::placement_detail
