#pragma once
// Where kelvaro put each segment of a recorded session: the segments'
// samples found in the source timelines, and the placement of each intact
// copy, checked against the recording's own events. Shared by the tests
// that damage copies of the recordings.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/bin/kelvaro/kelvaro_session.h"
#include "tests/bin/kelvaro_real/real_sessions.h"

namespace kelvarotest::real {

inline constexpr std::int64_t kTimelineRate = 24000;
inline constexpr std::int64_t kFramesPerMs = kTimelineRate / 1000;
// A match cut by the timeline's end counts only with this many samples.
inline constexpr std::size_t kShortestTailMatch = 16;

struct Match {
  std::size_t at = 0;
  bool whole = true;  // else cut by the timeline's end
};

// Where the needle lies in the timeline, found by its first stretch of
// varying samples (silence matches anywhere); nothing when it has none.
std::optional<std::vector<Match>> find_all(const Samples& timeline, const Samples& needle);

// A source's timeline in a finalised session; empty when there is none.
Samples read_timeline(const fs::path& session, const std::string& source);

// A segment's samples as its source's timeline holds them: resampled from
// its rate to the timeline's as every segment is, from its first sample.
Samples needle_of(const Recording& r, const Segment& s);

using Key = std::pair<std::string, std::uint64_t>;  // source, index
std::string key_text(const Key& k);

// The intact placement: where each segment lies, found once and whole, in
// the intact copy's timelines, and where that disagrees with the events.
struct Oracle {
  std::map<Key, std::int64_t> offset;
  std::int64_t duration_ms = 0;
  std::vector<std::string> failures;
};

// Each loaded (and checked) once per test program.
const Recording& recording(const std::string& name);
const Oracle& oracle(const std::string& name);

// Records the sessions unless a complete recording is there.
void need_recordings();

// The segment of a recording at a key.
const Segment& segment_at(const Recording& r, const Key& k);

}  // namespace kelvarotest::real
