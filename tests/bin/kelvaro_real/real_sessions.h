#pragma once
// Sessions recorded by tasmerig in the simulated world, with the files a
// host keeps beside them, and kelvaro's run on each intact copy: recorded
// once per test run into the build tree, then read by the damage tests.
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvarotest::real {

namespace fs = std::filesystem;

// Where the recordings lie: one directory per session, each holding
// `session/` (as the helper and the host left it), `events.jsonl` (every
// event the helper wrote), `intact/` (a copy finalised by kelvaro) and
// `intact.txt` (that run's standard error and exit status).
fs::path recordings_dir();

// The names of the recordings, in a fixed order.
const std::vector<std::string>& recording_names();

// Records every session side by side (anew when `fresh`, else only when
// the last recording did not complete), then finalises each intact copy.
// Empty on success, else what went wrong.
std::string ensure_recordings(bool fresh);

// One segment as the recording left it.
struct Segment {
  std::string source;
  std::uint64_t index = 0;
  std::uint64_t file_frames = 0;             // whole frames in the file
  std::optional<nlohmann::json> record;      // its "segment_closed" event, when the helper sent one
  std::optional<nlohmann::json> checkpoint;  // its sidecar, when one was written
  std::size_t record_line = 0;               // its line in manifest.jsonl (with a record)
  std::size_t pauses_before = 0;             // the pauses completed before it opened
};

// A pause between the segments recorded before it and after it, on the
// helper's monotonic clock (the records' host times).
struct Pause {
  std::int64_t start_ns = 0;  // the last segment before it ends
  std::int64_t end_ns = 0;    // the first segment after it starts
  std::uint64_t epoch = 0;
};

struct Recording {
  std::string name;
  fs::path dir;  // the recording's directory
  std::vector<std::string> sources;
  std::uint32_t rate = 24000;
  bool killed = false;
  // The longest buffer a device of its world delivers, in milliseconds:
  // how far apart the two sources' frames may lie at a cut both share.
  double buffer_ms = 0;
  std::vector<nlohmann::json> events;
  std::map<std::string, std::vector<Segment>> segments;  // by source, in index order
  std::vector<Pause> pauses;
  std::string manifest_text;
  std::string journal_text;
  // kelvaro on the intact copy.
  int intact_exit = -1;
  std::string intact_err;

  fs::path session() const { return dir / "session"; }
  fs::path intact() const { return dir / "intact"; }
  // The time paused before the host time, in nanoseconds.
  std::int64_t paused_before_ns(std::int64_t host_ns) const;
};

// Reads a recording made by ensure_recordings().
Recording load_recording(const std::string& name);

// A checkpoint's UTC time in ms since the epoch; nothing when it is not one.
std::optional<std::int64_t> utc_ms(const std::string& text);

}  // namespace kelvarotest::real
