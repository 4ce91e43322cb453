#pragma once
// The placement's model. Within a source the session clock has no gaps (a
// pause is left out of it, an outage is written as silence), so every
// segment's place is the sum of the slots before it, and placing a damaged
// session is choosing the length of every slot that no trusted evidence
// gives exactly. One variable per slot boundary (its place on the session
// clock, in frames at the export rate) and one per pause; each piece of
// evidence bounds the difference of two of them (placement_solver.h):
//   - a slot's own evidence: its file, sidecar, record, an unusable file's size;
//   - a pause, or the stop, both sources share: their boundaries there lie together;
//   - the journal's audio time of a pause it places;
//   - a sidecar's or a journal line's wall time: an upper bound, never a lower one.
// Pieces that contradict each other give way by the one order of trust
// (placement_policy.h), of two alike the one that contradicts more of
// them; every open slot then takes the largest length the rest allows, one
// at a time from the start, so that no segment lands earlier than the
// evidence allows and the sources stay together at every cut; a slot
// nothing bounds from above takes its lower bound, or, with none, is laid
// out later (layout.h). The naming reads the outcome.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "recorder/export/placement_policy.h"
#include "recorder/export/placement_solver.h"
#include "recorder/export/placement_stages.h"

namespace recorder::exporter::placement_detail {

using Node = DifferenceSystem::Node;

enum class PieceKind {
  Cap,             // a slot holds no more than a segment can
  Order,           // a slot holds no fewer than no frames: its segment follows the one before
  Chosen,          // the length chosen for an open slot
  FileExact,       // a whole file its sidecar or record confirms
  FileFloor,       // a file's frames: no fewer were written (but for appended bytes)
  FileCeiling,     // a file's frames: no more were written (but for a tear)
  Checkpoint,      // a checkpoint's frames: at least that much
  CheckpointLast,  // ... and no more, where nothing says more was written
  SealMeet,        // a checkpoint written with the other source's seal: that much and no more
  Record,          // a manifest record's frames
  FileSize,        // an unusable file's size
  Zero,            // a segment that opened and closed without a sample
  CutRange,        // one source's boundary at a cut both share
  JournalAudio,    // the journal's audio time of a pause
  JournalLine,     // the audio stopped before the host wrote its pause line
  Wall,            // a sidecar's wall time: its segment started no later
  SessionEnd,      // the journal's last line: the audio ended no later
};

// Where a cut comes from.
enum class CutKind { Pause, Stop, Coincident };

struct Piece {
  Piece() = default;
  Piece(PieceKind kind_, Trust trust_, int side_ = 0, std::uint64_t index_ = 0)
      : kind(kind_), trust(trust_), side(side_), index(index_) {}

  PieceKind kind = PieceKind::Cap;
  Trust trust = Trust::Physical;
  int side = 0;  // the source it is about (mic 0, system 1)
  std::uint64_t index = 0;
  // Cuts: which one, and (for a pause) its journal line, if any.
  std::size_t cut = 0;
  std::optional<std::size_t> journal_pause;
  // A sidecar's or a record's own evidence of another index (a seal met).
  std::optional<std::uint64_t> other_index;
};

// A slot of one source in the model.
struct ModelRow {
  std::uint64_t index = 0;
  const SlotRecord* row = nullptr;
  Node start = 0, end = 0;
  std::optional<int> cap;  // its Cap piece
};

// A cut both sources share: a pause, the stop, or one instant both clocks show.
struct ModelCut {
  CutKind kind = CutKind::Pause;
  Node at = 0;  // its place on the session clock
  // Per source, the last index before it: exactly (first == second), or
  // somewhere within (second kU64Max: no earlier than first, the source
  // may have ended before it); none when the source shows nothing of it.
  std::array<std::optional<std::pair<std::uint64_t, std::uint64_t>>, 2> before;
  std::optional<std::size_t> journal_pause;
  // The pause's length where the records or the journal give it; a gap the
  // sidecars alone show runs long by a seal written late after it (seconds
  // after a device change), and gives none.
  std::optional<std::uint64_t> length_ms;
  std::optional<std::uint64_t> line_start_ms, line_end_ms;  // its journal line on the wall clock
  std::optional<std::uint64_t> audio_ms;                    // the journal's audio time of it
  Trust trust = Trust::CutClock;
  std::array<std::vector<int>, 2> pieces;  // its CutRange pieces per source: exact, rounded, loose
  // Per source, the indices its boundary may lie after instead, where the
  // one a seal met gives way (the segments after that seal lost).
  std::array<std::optional<std::pair<std::uint64_t, std::uint64_t>>, 2> widen;
  // Per source, how far past the cut's place its boundary lies (frames):
  // the records' host clock shows one source's audio ending later at the stop.
  std::array<std::int64_t, 2> offset{};
};

struct SessionModel {
  DifferenceSystem system;
  std::vector<Piece> pieces;  // by piece id
  std::array<std::vector<ModelRow>, 2> rows;
  std::vector<ModelCut> cuts;
  // A cut's boundaries lie at its place; where that contradicts evidence
  // more trusted than the cut, within the buffers there instead: the tight
  // piece gives way to its loose one.
  std::map<int, int> loosened;  // tight piece -> loose piece

  int add(const Piece& piece) {
    const int id = system.add_piece(static_cast<int>(piece.trust));
    pieces.push_back(piece);
    return id;
  }
};

// Builds the model of a session's evidence (placement_evidence.cpp, the
// cuts in placement_cuts.cpp).
SessionModel build_model(const PlacementTable& table);
// The length a slot's own evidence fixes exactly: a whole file its sidecar
// or record confirms, a segment that took no time.
std::optional<std::uint64_t> exact_length(const SlotRecord& row, const SourceTable& side);
// The pauses and the stop both sources share, added to the model.
void add_cuts(const PlacementTable& table, SessionModel& model);
// The node where a source's slots up to `index` end (the origin before its first).
Node node_after(const SessionModel& model, int side, std::uint64_t index);
// Sets where a source's boundary at a cut lies: after one of the indices
// `before` gives (first to second), at the cut's place.
void set_cut_range(SessionModel& model, std::size_t cut, int side, std::pair<std::uint64_t, std::uint64_t> before);

// What the model gives one slot.
struct SlotOutcome {
  std::uint64_t index = 0;
  // Its length; none where nothing places it (the layout does).
  std::optional<std::uint64_t> frames;
  SlotBasis basis = SlotBasis::Unknown;
  // What the evidence allowed before it was chosen; hi is
  // DifferenceSystem::kUnbounded where nothing bounds it from above.
  std::int64_t lo = 0, hi = 0;
  bool fixed = false;  // the bounds fix it
  bool open = false;   // it took the largest length they allow
};

struct ModelOutcome {
  std::array<std::vector<SlotOutcome>, 2> slots;  // per source, one per table row, ascending
  std::vector<int> dropped;                       // the pieces that gave way, in order
};

// Solves the model: drops what contradicts, then chooses every open slot.
ModelOutcome solve_model(const PlacementTable& table, SessionModel& model);

// The pieces of evidence that gave way, each named (placement_naming.cpp).
std::vector<Finding> name_dropped(const PlacementTable& table, const SessionModel& model, const ModelOutcome& outcome);

}  // namespace recorder::exporter::placement_detail
