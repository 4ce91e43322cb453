#pragma once
// Where each slot of a damaged session lies on the session clock, from one
// table of the session's evidence. For every source and every index from
// the first to the last any file of the session knows, the table holds what
// the session says of that slot: the segment's file (what it holds, at its
// judged rate), its sidecar (frames, audio time, wall time), the host's
// manifest record, the other source's slot of the same index (unless the
// session clock shows the two cover different stretches: a pause seals both
// sources, a device change rotates one alone), and the neighbours' wall
// times less the pauses the journal records between them.
// One resolution turns each record into a slot length in one order of
// trust, the same for the first slot, the last, one lost slot or a run of
// them, one source or both; every slot that is not whole audio is named.
//
// What nothing places is laid out last (layout.h): the unplaced indices
// share what the session's evidence of its length leaves, and a segment
// beyond it is a stray, left out.
//
// Pure functions of their inputs: the finalisation reads the files.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "recorder/export/layout.h"
#include "recorder/export/manifest.h"
#include "recorder/journal/journal.h"
#include "recorder/recovery/plan.h"

namespace recorder::exporter {

// What the placement weighs, as the plan and the host files gave it.
struct PlacementInput {
  const std::vector<recovery::SegmentRecovery>& mic;
  const std::vector<recovery::SegmentRecovery>& system;
  // The plan's directory-level warnings: the unusable segments among them
  // are slots with a file (or a sidecar) but no audio.
  const std::vector<recovery::RecoveryWarning>& warnings;
  const SessionManifest* manifest = nullptr;       // none when missing or unreadable
  const journal::JournalTimes* journal = nullptr;  // none when it tells no time
  // Each source's directory is there: it was recorded, even when nothing of it is left.
  bool mic_present = false;
  bool system_present = false;
  // The duration the host gave, when it gave one: it bounds what nothing places.
  std::optional<std::uint64_t> host_duration_ms = std::nullopt;
};

// A sidecar that vouches for its segment, as times on the session clock.
struct SidecarTimes {
  std::uint64_t frames = 0;    // at the export rate
  std::uint64_t start_ms = 0;  // wall time less audio time
  std::uint64_t end_ms = 0;    // wall time at the checkpoint
  std::optional<std::int64_t> end_utc_ms;
  bool operator==(const SidecarTimes&) const = default;
};

// Everything the session says of one index of one source.
struct SlotRecord {
  std::uint64_t index = 0;
  std::optional<std::size_t> segment;          // its usable segment, in the placed list
  std::uint64_t held_frames = 0;               // what that segment's file holds, at the export rate
  bool unusable = false;                       // a file (or a sidecar) is there, but no audio that can be read
  std::optional<std::uint64_t> size_frames;    // an unusable file's size, at the source's rate
  std::optional<SidecarTimes> sidecar;         // its sidecar, when it vouches
  std::optional<std::uint64_t> record_frames;  // its manifest record, when within bounds
  bool record_stamped = false;                 // that record's host clock stamps agree with it
  std::uint32_t rate = 0;                      // the source's rate at this index
  bool operator==(const SlotRecord&) const = default;
};

// What settled a slot's length, in the order of trust: its own evidence;
// the journal's pause after it; the other source's frames between the cuts
// both share (its one segment of the index there, or its segments); the
// wall times of those cuts, the same for both sources; its neighbours' wall times.
enum class SlotBasis { File, Sidecar, Record, FileSize, Pause, OtherSource, Stretch, StretchWalls, Walls, Unknown };

struct ResolvedSlot {
  std::uint64_t index = 0;
  std::uint64_t frames = 0;  // at the export rate; 0 when Unknown
  SlotBasis basis = SlotBasis::Unknown;
  // A slot the evidence does not fix took the largest length it allows:
  // what it allowed (no most where nothing bounded it from above).
  bool open = false;
  std::uint64_t least = 0;
  std::optional<std::uint64_t> most = std::nullopt;
  bool operator==(const ResolvedSlot&) const = default;
};

struct SourcePlacement {
  // The segments to build the timeline from, ascending: rates judged,
  // renamed files at their sidecar's index, and each one's own length
  // (checkpoint_frames) where its file holds less than its slot.
  std::vector<recovery::SegmentRecovery> segments;
  // Every index whose length the evidence gives (exactly or as a bound).
  SlotMap slots;
  // The wall spans of the sidecars that vouch, by index.
  RecordedSpans walls;
  // The first index nothing places that lies before every segment: the
  // timeline starts there (an unusable segment whose length is unknown).
  std::optional<std::uint64_t> first_unknown;
  std::vector<SlotRecord> table;             // ascending by index
  std::vector<ResolvedSlot> slots_resolved;  // ascending by index, one per table row
  // The segments laid out on the timeline: the strays left out, and the
  // time the indices nothing places take.
  SourceLayout layout;
};

struct SessionPlacement {
  SourcePlacement mic;
  SourcePlacement system;
  // One text per slot that is not whole audio, and per record set aside,
  // each naming its source and index (warning_text form), in index order.
  std::vector<std::string> findings;
  // The strays left out and the time given to indices nothing places
  // (warning_text form): the finalisation's, which a plan line does not count.
  std::vector<std::string> layout_findings;
};

// Builds the table and resolves it.
SessionPlacement place_session(const PlacementInput& input);

// How many of the plan's directory-level warnings are not about one slot:
// with the placement's findings, the warnings a plan line counts.
std::size_t plan_warning_count(const std::vector<recovery::RecoveryWarning>& warnings,
                               const SessionPlacement& placement);

// A UTC time "YYYY-MM-DDTHH:MM:SS[.fff]Z" in milliseconds since the epoch.
std::optional<std::int64_t> parse_utc_ms(std::string_view text);

}  // namespace recorder::exporter
