#pragma once
// What a damaged copy of a recorded session still says of where each of its
// whole segments lies, judged by what the recording itself did (its events,
// its pauses, each sidecar's seal) and by what the damage left on disk.
//
// A slot's length is fixed by its own evidence (its whole file, its final
// sidecar, its honest record), or, as its source's only slot without one
// between two cuts both sources share (a pause, the stop), by the other
// source's slots there: a pause and the stop cut both sources at one instant.
// A cut counts where what is left shows it to both sources: the journal's
// pause lines with a seal or a start at them, a gap one source's sidecars or
// records show and the other's boundary meets, both sources' seals or starts
// meeting on a clock. A rotation, a device change or a kill is no shared cut.
//
// Where nothing fixes a slot, the wall times of the sidecars around it bound
// it: a seal is written when its segment is sealed, a moment (or, after a
// device event, seconds) after its audio ended, so a slot they bound may
// land late by that much and by the pauses nothing left records, never more
// than 60 ms early. Where nothing after a lost slot bounds it at all, only
// the start of the timeline does: that is a limit, and the window says so.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/bin/kelvaro_real/real_damage.h"

namespace kelvarotest::real {

inline constexpr std::int64_t kEarliestFrames = 60 * kFramesPerMs;
inline constexpr std::int64_t kSideBySideFrames = 20 * kFramesPerMs;

// Where a whole segment may start in its timeline.
struct Window {
  bool fixed = true;
  std::int64_t lo = 0, hi = 0;
  std::string why;  // what leaves it unfixed
  // The stretches between shared cuts, before it, whose length nothing left
  // fixes: two segments of the two sources after the same ones move together.
  // A stretch no cut both show ends ties neither source to the other: it is
  // kept by source.
  std::set<std::tuple<std::size_t, std::size_t, std::string>> unknown;
  // Something after each unfixed slot before it says when its source went
  // on; where nothing does, nothing ties it to the other source either.
  bool anchored = true;

  bool holds(std::int64_t at) const { return at >= lo && at <= hi; }
  std::string text(std::int64_t intact) const;
};

class CopyEvidence {
 public:
  CopyEvidence(const Recording& r, const CopyDamage& d, const HostLeft& left);

  // The segment's audio is all there and readable, whatever its header says.
  bool whole(const Segment& s) const;
  Window window(const Segment& t, std::int64_t intact) const;
  // Something left shows the source recorded the index: its sidecar, its
  // record's line, or a later segment of its source.
  bool evidenced(const Key& k) const;
  // The damage is one the session still shows (something left says the
  // segment held more, or contradicts what the damage left): a warning
  // must name the slot by its source and index.
  bool shows(const Key& k) const;
  // Another session's record appended for an index this session's own
  // record, which its file or sidecar confirms, also names: it must be named.
  bool foreign_shown(const Key& k) const;
  // The i-th record appended from another session is one the copy shows is
  // none of this session's: of a source its journal says it did not record,
  // or at a rate none of its headers and sidecars gives. It must be left out
  // and named.
  bool foreign_told(std::size_t i) const;
  // How far apart, in ms, the two sources' audio ended at a stop the copy
  // shows by its seals alone: the records that show the ends apart are
  // lost, so segments the stop places may lie that much apart. 0 otherwise.
  std::int64_t stop_ends_apart_ms() const;
  const HostLeft& left() const { return left_; }

 private:
  // What a slot's own evidence gives in kelvaro's hands.
  enum class Own { Exact, TooLong, Lying, AtLeast, Unknown };
  struct Slot {
    Own own = Own::Unknown;
    std::int64_t off_frames = 0;  // how much too long (TooLong, Lying) or short (AtLeast) it may be taken
  };
  Slot slot(const Segment& s) const;

  const SegmentDamage& damage(const Segment& s) const { return d_.at({s.source, s.index}); }
  // Something besides its header gives the segment's rate.
  bool rate_judged(const Segment& s) const;
  bool sidecar_final(const Segment& s) const;
  bool record_kept(const Segment& s) const;
  bool wall_end(const Segment& s) const;
  bool wall_start(const Segment& s) const;
  bool host(const Segment& s) const { return record_kept(s); }
  bool exact(const Segment& s) const { return slot(s).own == Own::Exact; }

  const Segment* last_of_epoch(const std::string& source, std::size_t epoch) const;
  const Segment* first_of_epoch(const std::string& source, std::size_t epoch) const;
  // Pause p (1-based: it ends epoch p - 1) shows as a cut of both sources.
  bool cut_seen(std::size_t p) const;
  // Its length shows to the wall bounds: a cut, or the journal's lines a seal confirms.
  bool pause_known(std::size_t p) const;
  bool stop_seen() const;
  // Both sources' last segments as the stop leaves them, where the copy still shows them so.
  std::optional<std::array<const Segment*, 2>> final_lasts() const;
  bool ended_apart(const std::array<const Segment*, 2>& last) const;
  // A stop the copy shows that the recording did not make: one source's
  // device delivered nothing from some instant to the stop, its last seal
  // was written by a device change close to the stop's, and the records
  // that say so are lost. The first source's audio end less the second's.
  std::optional<std::int64_t> false_stop_ms() const;
  // Pause p is dated by the journal's lines or by both sources' records:
  // a stop's seals do not outweigh it.
  bool cut_dated(std::size_t p) const;
  // The epochs between the seen cuts around epoch e, and whether a cut ends them.
  std::pair<std::size_t, std::size_t> stretch(std::size_t e) const;
  bool stretch_ends(std::pair<std::size_t, std::size_t> st) const;
  std::vector<const Segment*> in_stretch(const std::string& source, std::pair<std::size_t, std::size_t> st) const;
  // Why slot j's length is not fixed; nothing when it is.
  std::optional<std::string> unfixed(const Segment& j) const;
  bool stretch_total_known(std::pair<std::size_t, std::size_t> st) const;
  // How far a slot the other source's frames fix in the stretch may lie off.
  std::int64_t buffers_at(std::pair<std::size_t, std::size_t> st) const;

  // How late the wall times may put what follows an unfixed slot; nothing
  // when no wall after it bounds it.
  std::optional<std::int64_t> late_bound_ms(const Segment& j) const;
  // Widens a window as far as a false stop may move it.
  void widen_by_false_stop(const Segment& t, Window& w) const;
  bool bounded_above(const Segment& j) const;
  std::optional<std::int64_t> start_host_ms(const Segment& s) const;
  // Epoch p's start and end lines, UTC ms.
  std::optional<std::pair<std::int64_t, std::int64_t>> journal_pause_utc(std::size_t p) const;
  std::int64_t journal_pause_ms(std::size_t p) const;
  // How much shorter than its gap `gap_ms` the placement may take a known pause.
  std::int64_t pause_shortfall_ms(std::size_t p, std::int64_t gap_ms) const;
  std::int64_t first_frame_delay_ms() const;
  std::int64_t to_timeline(std::uint64_t frames) const;

  const Recording& r_;
  const CopyDamage& d_;
  const HostLeft& left_;
  std::size_t last_epoch_ = 0;
  std::optional<std::int64_t> base_ms_;  // host ms less wall ms, the latest
};

// A warning names the slot by its own source and index (or a range of them).
bool named_as_itself(const std::vector<std::string>& warnings, const Key& k);

// A manifest_record_left_out warning names the record of the slot at its
// place among the manifest's records (from 1), or names the slot without one.
bool record_named(const std::vector<std::string>& warnings, const Key& k, std::size_t at);

}  // namespace kelvarotest::real
