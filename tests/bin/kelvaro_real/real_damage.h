#pragma once
// Damage done to a copy of a recorded session: to each segment's file, its
// sidecar and its manifest record, to the host's files, and lines of
// another session's manifest appended. Shared by the tests that hold the
// damaged copies to the intact placement.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/bin/kelvaro_real/real_placement.h"

namespace kelvarotest::real {

// A file lost, emptied, cut, with bytes appended, its header's rate a lie,
// or cut in its data with its header's rate a lie too.
enum class FileDamage { Kept, Lost, Emptied, CutInHeader, CutInData, Trailing, HeaderRate, CutInDataHeaderRate };
inline constexpr std::array<const char*, 8> kFileDamageNames{
    "kept",        "file lost", "emptied",     "cut in header",
    "cut in data", "trailing",  "header rate", "cut in data, header rate"};
inline bool cut_in_data(FileDamage f) { return f == FileDamage::CutInData || f == FileDamage::CutInDataHeaderRate; }
inline bool header_rate_lies(FileDamage f) {
  return f == FileDamage::HeaderRate || f == FileDamage::CutInDataHeaderRate;
}
// A sidecar lost, an earlier checkpoint of the segment (consistent in itself),
// or its clock moved: its UTC time alone, its wall time alone, or both alike.
enum class SidecarDamage { Kept, Lost, Stale, UtcMoved, WallMoved, ClockMoved };
inline constexpr std::array<const char*, 6> kSidecarDamageNames{
    "sidecar kept",       "sidecar lost", "stale sidecar", "sidecar UTC moved", "sidecar wall time moved",
    "sidecar clock moved"};
// A record that claims more frames; more frames and duration; or more in
// everything it says (frames, duration, wall_clock_ms, its end stamp).
enum class RecordDamage { Kept, Frames, FramesAndDuration, Consistent };
inline constexpr std::array<const char*, 4> kRecordDamageNames{
    "record kept", "record lies frames", "record lies frames and duration", "record lies consistently"};

struct SegmentDamage {
  FileDamage file = FileDamage::Kept;
  SidecarDamage sidecar = SidecarDamage::Kept;
  RecordDamage record = RecordDamage::Kept;
  std::uint64_t bytes = 0;              // left after a cut; appended as trailing bytes
  double header_rate = 0;               // what a lying header says
  std::uint64_t stale_frames_less = 0;  // how much earlier the stale checkpoint was
  double record_factor = 1;             // how much more a lying record claims
  std::int64_t clock_moved_ms = 0;      // how far a moved sidecar clock moved

  bool any() const {
    return file != FileDamage::Kept || sidecar != SidecarDamage::Kept || record != RecordDamage::Kept;
  }
};

enum class HostDamage { Kept, Lost, Cut };
// A pause line lost, an epoch's lines written twice, or an epoch that never
// happened: anywhere, or inside a segment whose file and sidecar are lost.
enum class PauseLineDamage { Missing, Doubled, Invented, InventedInLostSlot };
inline constexpr std::array<const char*, 4> kPauseLineDamageNames{
    "pause line missing", "pause epoch doubled", "pause epoch invented", "pause epoch invented inside a lost slot"};

struct CopyDamage {
  std::uint64_t seed = 0;  // what the bytes appended and the journal's damage draw from
  std::map<Key, SegmentDamage> segments;
  HostDamage manifest = HostDamage::Kept;
  std::size_t manifest_cut = 0;
  std::string foreign;            // a recording whose manifest's lines are appended; empty for none
  std::size_t foreign_first = 0;  // the first of its lines appended, from 0
  std::size_t foreign_lines = 0;  // how many
  std::vector<PauseLineDamage> journal_lines;
  HostDamage journal = HostDamage::Kept;
  std::size_t journal_cut = 0;

  const SegmentDamage& at(const Key& k) const;
};

// What the copy's host files still hold, as written.
struct HostLeft {
  bool manifest = true;                   // a manifest is there
  std::set<Key> records;                  // honest records whose line survived whole
  std::set<Key> lines;                    // records whose line survived whole, honest or not
  std::vector<Key> foreign;               // another session's records appended, by its source and index
  std::vector<std::size_t> foreign_at;    // and by their place among the manifest's records, from 1
  bool journal = true;                    // a journal is there
  bool journal_sources = true;            // its first line, naming the sources recorded, survives whole
  std::set<std::uint64_t> epochs_intact;  // pause epochs whose lines all survive once, as written
  bool journal_tampered = false;          // a pause line missing, doubled or invented
  bool journal_ends = true;               // its last line (the helper's exit, for a stopped session) survives
};

// Writes the damaged copy of the recording at `session`.
HostLeft write_damaged(const Recording& r, const CopyDamage& d, const std::filesystem::path& session);

// One segment's damage, in words.
std::string describe(const SegmentDamage& d);
// The whole damage, in words, with the recording's segments.
std::string describe(const Recording& r, const CopyDamage& d);

}  // namespace kelvarotest::real
