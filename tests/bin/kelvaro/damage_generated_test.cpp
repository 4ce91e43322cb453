// Sessions generated from a seed, as the capture helper and the host leave
// them (one or both sources, 1 to 8 segments with pauses or rotations between
// them, 24 or 48 kHz, every segment's samples its own, the manifest, the
// journal with its pause epochs), then damaged at random per segment and per
// host file. kelvaro runs on each twice, and what must hold whatever the
// damage is checked:
//   1. it succeeds while one whole segment remains;
//   2. every whole segment lies in its source's timeline, at its intact
//      offset where the evidence left fixes every slot before it, and
//      otherwise never earlier than that nor later than the time nothing left
//      in the session accounts for. A slot is fixed by its own file, sidecar
//      or record, or, as its source's only slot without one between two cuts
//      the session shows both sources share, by the other source's slots
//      there; a journal pause line counts where a sidecar beside it confirms it;
//   3. the two sources' segments of one index start together, where the
//      same evidence places both;
//   4. every damaged segment the session still gives evidence of is named
//      (up to its source's own last file or record);
//   5. a rerun gives the same hash and idempotency key;
//   6. nothing is written beside the session.
//
// Seeds 1..320 are spread over 8 shards (seed s runs in shard s % 8), which
// ctest runs in parallel. VR_DAMAGE_SEEDS=N runs seeds 1..N in all instead;
// VR_DAMAGE_SEED=S runs seed S alone, as a failure's message says.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "segment_format/segment_format.h"
#include "tests/bin/kelvaro/damage_checks.h"
#include "tests/bin/kelvaro/kelvaro_session.h"

namespace kelvarotest {
namespace {

constexpr std::uint64_t kShards = 8;
constexpr std::uint64_t kDefaultSeeds = 320;
// The session clock's zero as UTC milliseconds.
constexpr std::int64_t kUtcOrigin = 1'780'000'000'000;
// The timelines' frames per millisecond.
constexpr std::size_t kTimelineFramesPerMs = 24;
// A match cut by the timeline's end counts only with this many samples.
constexpr std::size_t kShortestTailMatch = 16;

// ---- The recording ----

struct Shape {
  std::vector<std::string> sources;
  std::uint32_t rate = 24000;
  std::vector<std::int64_t> length_ms;  // per slot, 0-based
  std::vector<std::int64_t> pause_ms;   // after each slot but the last; 0 is a rotation
  bool with_expected = false;           // kelvaro is given the recording's length

  std::size_t slots() const { return length_ms.size(); }
  std::uint64_t frames(std::size_t k) const { return static_cast<std::uint64_t>(length_ms[k]) * rate / 1000; }
  // Session clock time at the slot's first frame.
  std::int64_t start_ms(std::size_t k) const {
    std::int64_t at = 0;
    for (std::size_t j = 0; j < k; ++j) at += length_ms[j] + pause_ms[j];
    return at;
  }
  std::int64_t end_ms(std::size_t k) const { return start_ms(k) + length_ms[k]; }
  // Recorded time before the slot: pauses are not recording time.
  std::int64_t audio_ms_before(std::size_t k) const {
    std::int64_t at = 0;
    for (std::size_t j = 0; j < k; ++j) at += length_ms[j];
    return at;
  }
};

enum class Damage { Kept, FileLost, SidecarLost, BothLost, Emptied, CutInHeader, CutInData, HeaderRate, Renamed };
constexpr std::array<const char*, 9> kDamageNames{"kept",        "file lost",   "sidecar lost",
                                                  "both lost",   "emptied",     "cut in header",
                                                  "cut in data", "header rate", "renamed"};

struct SegmentDamage {
  Damage kind = Damage::Kept;
  std::uint64_t bytes_left = 0;  // the file's size after a cut
  double header_rate = 0;        // what a lying header says
  std::uint64_t new_index = 0;   // the name a renamed segment took
};

enum class HostDamage { Kept, Lost, Halved };
constexpr std::array<const char*, 3> kHostDamageNames{"kept", "lost", "cut in half"};

struct Generated {
  std::uint64_t seed = 0;
  Shape shape;
  std::map<std::string, std::vector<SegmentDamage>> damage;
  HostDamage manifest = HostDamage::Kept;
  HostDamage journal = HostDamage::Kept;

  const SegmentDamage& at(const std::string& source, std::size_t k) const { return damage.at(source)[k]; }
};

SegmentDamage random_damage(Random& rnd, const Shape& shape, std::size_t k, std::vector<std::uint64_t>& taken) {
  SegmentDamage d;
  const auto roll = rnd.between(0, 119);  // kept 40 %, each of the eight damages 7.5 %
  d.kind = roll < 48 ? Damage::Kept : static_cast<Damage>(1 + (roll - 48) / 9);
  const std::uint64_t data_bytes = 2 * shape.frames(k);
  if (d.kind == Damage::CutInHeader) d.bytes_left = static_cast<std::uint64_t>(rnd.between(1, 67));
  if (d.kind == Damage::CutInData) {
    d.bytes_left = segment_format::kHeaderBytes + static_cast<std::uint64_t>(rnd.between(1, data_bytes - 1));
  }
  if (d.kind == Damage::HeaderRate) {
    const std::array<double, 3> lies{shape.rate / 2.0, shape.rate * 2.0, 1000.0};
    d.header_rate = lies[static_cast<std::size_t>(rnd.between(0, 2))];
  }
  if (d.kind == Damage::Renamed) {
    do {
      d.new_index = shape.slots() + 1 + static_cast<std::uint64_t>(rnd.between(0, 2 * shape.slots()));
    } while (std::find(taken.begin(), taken.end(), d.new_index) != taken.end());
    taken.push_back(d.new_index);
  }
  return d;
}

HostDamage random_host_damage(Random& rnd) {
  const auto roll = rnd.between(0, 3);
  return roll < 2 ? HostDamage::Kept : roll == 2 ? HostDamage::Lost : HostDamage::Halved;
}

Generated generate(std::uint64_t seed) {
  Random rnd(seed);
  Generated g;
  g.seed = seed;
  Shape& shape = g.shape;
  const auto sources = rnd.between(1, 10);
  shape.sources = sources <= 6   ? std::vector<std::string>{"mic", "system"}
                  : sources <= 8 ? std::vector<std::string>{"mic"}
                                 : std::vector<std::string>{"system"};
  const auto n = static_cast<std::size_t>(rnd.between(1, 8));
  shape.rate = rnd.percent(50) ? 24000 : 48000;
  for (std::size_t k = 0; k < n; ++k) shape.length_ms.push_back(rnd.between(200, 1500));
  for (std::size_t k = 0; k + 1 < n; ++k) shape.pause_ms.push_back(rnd.percent(75) ? rnd.between(300, 3000) : 0);
  shape.with_expected = rnd.percent(50);
  for (const auto& source : shape.sources) {
    std::vector<std::uint64_t> taken;
    for (std::size_t k = 0; k < n; ++k) g.damage[source].push_back(random_damage(rnd, shape, k, taken));
  }
  g.manifest = random_host_damage(rnd);
  g.journal = random_host_damage(rnd);
  return g;
}

// The segment's samples at its own rate: its own, never 0, |v| in [500, 20000].
Samples segment_samples(std::uint64_t seed, const std::string& source, std::size_t k, std::uint64_t frames) {
  std::seed_seq seq{static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32),
                    static_cast<std::uint32_t>(source == "mic" ? 1 : 2), static_cast<std::uint32_t>(k)};
  std::mt19937_64 gen(seq);
  Samples out(frames);
  for (auto& v : out) {
    const auto r = gen();
    const auto magnitude = static_cast<std::int16_t>(500 + (r >> 1) % 19501);
    v = (r & 1) != 0 ? magnitude : static_cast<std::int16_t>(-magnitude);
  }
  return out;
}

// The samples as the 24 kHz timeline holds them: from 48 kHz every other one.
Samples at_timeline_rate(const Samples& samples, std::uint32_t rate) {
  if (rate == 24000) return samples;
  Samples out;
  for (std::size_t i = 0; i < samples.size(); i += 2) out.push_back(samples[i]);
  return out;
}

// ---- Writing the session ----

fs::path segment_path(const Session& s, const std::string& source, std::uint64_t index) {
  return s.dir() / source / segment_format::file_name(index);
}
fs::path sidecar_path(const Session& s, const std::string& source, std::uint64_t index) {
  return fs::path(segment_path(s, source, index)).replace_extension("checkpoint");
}

// The last checkpoint the helper writes as it seals the segment.
std::string sidecar_text(const Shape& shape, std::size_t k) {
  nlohmann::ordered_json j;
  j["schema_version"] = segment_format::kSidecarSchemaVersion;
  j["segment_index"] = k + 1;
  j["frames_written"] = shape.frames(k);
  j["byte_offset"] = segment_format::kDataOffset + segment_format::kBytesPerFrame * shape.frames(k);
  j["wall_time_ms_at_checkpoint"] = shape.end_ms(k);
  j["audio_time_ms_at_checkpoint"] = shape.length_ms[k];
  j["checkpoint_at_utc"] = iso_utc(kUtcOrigin + shape.end_ms(k));
  return j.dump(2) + "\n";
}

// The helper's "segment_closed" event as the host keeps it in the manifest.
std::string manifest_record(const Shape& shape, const std::string& source, std::size_t k) {
  const auto host_ns = [](std::int64_t ms) { return 5'000'000'000'000LL + ms * 1'000'000; };
  nlohmann::ordered_json j;
  j["type"] = "segment_closed";
  j["source"] = source;
  j["index"] = k + 1;
  j["seq"] = k + 1;
  j["path"] = source + "/" + segment_format::file_name(k + 1);
  j["bytes"] = segment_format::kHeaderBytes + 2 * shape.frames(k);
  j["frames"] = shape.frames(k);
  j["canonical_frames"] = shape.frames(k);
  j["duration_ms"] = shape.length_ms[k];
  j["wall_clock_ms"] = shape.length_ms[k];
  j["canonical_rate"] = shape.rate;
  j["canonical_channels"] = 1;
  j["native_rate_start"] = shape.rate;
  j["native_rate_end"] = shape.rate;
  j["native_channels_start"] = 1;
  j["native_channels_end"] = 1;
  j["host_time_start_ns"] = host_ns(shape.start_ms(k));
  j["host_time_end_ns"] = host_ns(shape.end_ms(k));
  j["peak"] = 0.6;
  j["rms"] = 0.3;
  j["silence_injected_ms"] = 0;
  j["format"] = "caf_pcm_s16le";
  return j.dump() + "\n";
}

// A host file's text and where the lines that matter end in it.
struct HostFile {
  std::string text;
  std::map<std::string, std::size_t> line_end;  // by a name of the line

  void add(const std::string& name, const std::string& line) {
    text += line;
    line_end[name] = text.size();
  }
};

std::string record_name(const std::string& source, std::size_t k) { return source + " " + std::to_string(k); }
std::string pause_name(std::size_t k) { return "pause " + std::to_string(k); }

HostFile manifest_file(const Shape& shape) {
  HostFile f;
  for (std::size_t k = 0; k < shape.slots(); ++k) {
    for (const auto& source : shape.sources) f.add(record_name(source, k), manifest_record(shape, source, k));
  }
  return f;
}

// The host creates the session this long before the helper's clock starts.
constexpr std::int64_t kCreatedBeforeClockMs = 40;

// The host's journal: its wall start is the session's creation; each pause
// is one epoch; the helper exits as the recording ends.
HostFile journal_file(const Shape& shape) {
  constexpr std::int64_t kCreated = kUtcOrigin - kCreatedBeforeClockMs;
  const auto line = [](std::int64_t wall, const std::string& event) {
    return "{\"schema_version\":1,\"monotonic_ms\":" + std::to_string(wall - kCreated) +
           ",\"wall_utc_ms\":" + std::to_string(wall) + ",\"type\":" + event + "}\n";
  };
  const auto has = [&shape](const char* source) {
    return std::find(shape.sources.begin(), shape.sources.end(), source) != shape.sources.end() ? "true" : "false";
  };
  HostFile f;
  f.add("created", line(kCreated, std::string("\"session_created\",\"session_id\":\"gen\",\"mic_requested\":") +
                                      has("mic") + ",\"system_requested\":" + has("system")));
  f.add("helper", line(kCreated + 10, "\"helper_started\",\"pid\":4242"));
  std::uint64_t epoch = 0;
  for (std::size_t k = 0; k + 1 < shape.slots(); ++k) {
    if (shape.pause_ms[k] == 0) continue;
    ++epoch;
    f.add(
        "pause started " + std::to_string(k),
        line(kUtcOrigin + shape.end_ms(k), "\"pause_epoch_started\",\"epoch\":" + std::to_string(epoch) +
                                               ",\"logical_time_ms\":" + std::to_string(shape.audio_ms_before(k + 1))));
    f.add(pause_name(k),
          line(kUtcOrigin + shape.start_ms(k + 1), "\"pause_epoch_ended\",\"epoch\":" + std::to_string(epoch)));
  }
  f.add("exited", line(kUtcOrigin + shape.end_ms(shape.slots() - 1), "\"helper_exited\",\"code\":0"));
  return f;
}

// Which lines of a host file survive its damage whole, line feed included.
bool line_survives(const HostFile& f, HostDamage damage, const std::string& name) {
  const auto it = f.line_end.find(name);
  if (it == f.line_end.end() || damage == HostDamage::Lost) return false;
  return damage == HostDamage::Kept || it->second <= f.text.size() / 2;
}

void write_host_file(const Session& s, const char* name, const HostFile& f, HostDamage damage) {
  if (damage == HostDamage::Lost) return;
  testsupport::writeFile(s.dir() / name, damage == HostDamage::Kept ? f.text : f.text.substr(0, f.text.size() / 2));
}

void damage_segment(const Session& s, const Generated& g, const std::string& source, std::size_t k) {
  const auto& d = g.at(source, k);
  const auto file = segment_path(s, source, k + 1);
  const auto sidecar = sidecar_path(s, source, k + 1);
  switch (d.kind) {
    case Damage::Kept:
      break;
    case Damage::FileLost:
      fs::remove(file);
      break;
    case Damage::SidecarLost:
      fs::remove(sidecar);
      break;
    case Damage::BothLost:
      fs::remove(file);
      fs::remove(sidecar);
      break;
    case Damage::Emptied:
      fs::resize_file(file, 0);
      break;
    case Damage::CutInHeader:
    case Damage::CutInData:
      fs::resize_file(file, d.bytes_left);
      break;
    case Damage::HeaderRate:
      testsupport::writeFile(file, caf_file(segment_samples(g.seed, source, k, g.shape.frames(k)), d.header_rate));
      break;
    case Damage::Renamed:
      fs::rename(file, segment_path(s, source, d.new_index));
      fs::rename(sidecar, sidecar_path(s, source, d.new_index));
      break;
  }
}

void write_session(Session& s, const Generated& g, const HostFile& manifest, const HostFile& journal) {
  const Shape& shape = g.shape;
  for (const auto& source : shape.sources) {
    for (std::size_t k = 0; k < shape.slots(); ++k) {
      s.segment(source, k + 1, segment_samples(g.seed, source, k, shape.frames(k)), shape.rate);
      testsupport::writeFile(sidecar_path(s, source, k + 1), sidecar_text(shape, k));
    }
    for (std::size_t k = 0; k < shape.slots(); ++k) damage_segment(s, g, source, k);
  }
  write_host_file(s, "manifest.jsonl", manifest, g.manifest);
  write_host_file(s, "journal.jsonl", journal, g.journal);
}

// ---- What the damaged session still says ----

// Where a whole segment may start in its timeline, in frames.
struct Bounds {
  std::int64_t offset = 0;  // its intact offset
  std::int64_t lo = 0, hi = 0;
  bool may_be_left_out = false;  // if named

  bool holds(std::size_t at) const {
    return static_cast<std::int64_t>(at) >= lo && static_cast<std::int64_t>(at) <= hi;
  }
  std::string text() const {
    if (lo == hi) return "at frame " + std::to_string(offset);
    return "within frames " + std::to_string(lo) + ".." + std::to_string(hi) + " (intact offset " +
           std::to_string(offset) + ")";
  }
};

class Evidence {
 public:
  Evidence(const Generated& g, const HostFile& manifest, const HostFile& journal) : g_(g) {
    for (const auto& source : g.shape.sources) {
      for (std::size_t k = 0; k < g.shape.slots(); ++k) {
        record_[source].push_back(line_survives(manifest, g.manifest, record_name(source, k)));
      }
    }
    for (std::size_t k = 0; k + 1 < g.shape.slots(); ++k) {
      pause_line_.push_back(line_survives(journal, g.journal, pause_name(k)));
    }
    created_line_ = line_survives(journal, g.journal, "created");
  }

  // The segment's audio is all there and readable, whatever its name or header says.
  bool whole(const std::string& source, std::size_t k) const {
    const auto kind = g_.at(source, k).kind;
    return kind == Damage::Kept || kind == Damage::SidecarLost || kind == Damage::HeaderRate || kind == Damage::Renamed;
  }
  bool sidecar(const std::string& source, std::size_t k) const {
    const auto kind = g_.at(source, k).kind;
    return kind != Damage::SidecarLost && kind != Damage::BothLost;
  }
  bool any_sidecar(std::size_t k) const {
    return std::any_of(g_.shape.sources.begin(), g_.shape.sources.end(),
                       [&](const std::string& s) { return sidecar(s, k); });
  }
  bool record(const std::string& source, std::size_t k) const { return record_.at(source)[k]; }
  // Something of the slot's own says how long it is: its whole file, its
  // sidecar or its record.
  bool own(const std::string& source, std::size_t k) const {
    return whole(source, k) || sidecar(source, k) || record(source, k);
  }
  // Something left says how long the pause after slot k was: its journal
  // lines, where a sidecar beside it confirms them (a pause line alone may
  // be an invented one), or the sidecars on both sides of it in one source.
  bool pause_recorded(std::size_t k) const {
    return (pause_line_[k] && (any_sidecar(k) || any_sidecar(k + 1))) ||
           std::any_of(g_.shape.sources.begin(), g_.shape.sources.end(),
                       [&](const std::string& s) { return sidecar(s, k) && sidecar(s, k + 1); });
  }
  std::int64_t unrecorded_pause_ms() const {
    std::int64_t sum = 0;
    for (std::size_t k = 0; k + 1 < g_.shape.slots(); ++k) {
      if (!pause_recorded(k)) sum += g_.shape.pause_ms[k];
    }
    return sum;
  }
  // Neither a sidecar after unfixed slot j nor the whole journal tells where
  // the slot ends on the session clock.
  bool unanchored(std::size_t j) const {
    if (g_.journal == HostDamage::Kept) return false;
    for (std::size_t m = j + 1; m < g_.shape.slots(); ++m) {
      if (any_sidecar(m)) return false;
    }
    return true;
  }

  // Both sources were cut after slot k at one instant, as what is left
  // shows it: a pause seals both sources and the stop ends both, but only a
  // clock that shows both sources' boundaries there (their sidecars' wall
  // times, their records' host stamps, a journal pause line that both touch)
  // tells that this source's boundary and the other's are the same cut.
  bool shared_after(std::size_t k) const {
    const Shape& shape = g_.shape;
    if (shape.sources.size() != 2) return false;
    const std::string mic = "mic", system = "system";
    if (k + 1 == shape.slots()) {
      // The stop: both last segments whole and final, ending together on one clock.
      for (const auto& s : shape.sources) {
        if (!whole(s, k) || (!sidecar(s, k) && !record(s, k))) return false;
      }
      return (sidecar(mic, k) && sidecar(system, k)) || (record(mic, k) && record(system, k));
    }
    for (const std::size_t at : {k, k + 1}) {
      if ((sidecar(mic, at) && sidecar(system, at)) || (record(mic, at) && record(system, at))) return true;
    }
    const auto touches = [&](const std::string& s) { return sidecar(s, k) || sidecar(s, k + 1); };
    if (shape.pause_ms[k] > 0 && pause_line_[k] && touches(mic) && touches(system)) return true;
    for (const auto& s : shape.sources) {
      const std::string& o = s == mic ? system : mic;
      if (shape.pause_ms[k] > 400 && sidecar(s, k) && sidecar(s, k + 1) && touches(o)) return true;
    }
    return false;
  }

  // The stretches between shared cuts: each is slots (first, last], 0-based inclusive.
  struct Stretch {
    std::size_t first = 0, last = 0;
    bool total_known = false;  // one source's slots there all have their own length
  };
  std::vector<Stretch> stretches() const {
    std::vector<Stretch> out;
    std::size_t first = 0;
    for (std::size_t k = 0; k < g_.shape.slots(); ++k) {
      if (!shared_after(k)) continue;
      Stretch st{first, k, false};
      for (const auto& s : g_.shape.sources) {
        bool all = true;
        for (std::size_t j = first; j <= k; ++j) all = all && own(s, j);
        st.total_known = st.total_known || all;
      }
      out.push_back(st);
      first = k + 1;
    }
    return out;
  }

  // Slot j of the source has its length from what is left: its own, or as
  // its source's one slot without one between two shared cuts where the
  // other source's slots all have theirs.
  bool fixed(const std::string& source, std::size_t j) const {
    if (own(source, j)) return true;
    for (const auto& st : stretches()) {
      if (j < st.first || j > st.last) continue;
      std::size_t unknown = 0;
      for (std::size_t m = st.first; m <= st.last; ++m) unknown += own(source, m) ? 0 : 1;
      return st.total_known && unknown == 1;
    }
    return false;
  }

  // The stretches before slot k of the source where its place is not
  // fixed: two segments of the two sources after the same ones move together.
  std::set<std::size_t> unfixed_before(const std::string& source, std::size_t k) const {
    std::set<std::size_t> out;
    const auto all = stretches();
    std::size_t covered = 0;  // slots before it that the stretches hold
    for (const auto& st : all) {
      if (st.first >= k) break;
      if (st.last < k) {
        if (!st.total_known) out.insert(st.first);
        covered = st.last + 1;
        continue;
      }
      for (std::size_t j = st.first; j < k; ++j) {
        if (!fixed(source, j)) out.insert(st.first);
      }
      covered = k;
    }
    for (std::size_t j = covered; j < k; ++j) {
      if (!own(source, j)) out.insert(j + 1000);  // beyond every shared cut: the slot alone
    }
    return out;
  }

  // Where the whole segment of slot k of the source may start: at its
  // intact offset when everything before it is fixed; else never earlier
  // (but for 2 ms of rounding per unfixed slot before it), nor later than
  // the pauses nothing records and the unfixed slots after it could have
  // pushed it.
  Bounds bounds(const std::string& source, std::size_t k) const {
    const Shape& shape = g_.shape;
    const auto frames = [](std::int64_t ms) { return ms * static_cast<std::int64_t>(kTimelineFramesPerMs); };
    Bounds b;
    b.offset = frames(shape.audio_ms_before(k));
    b.lo = b.hi = b.offset;
    if (unfixed_before(source, k).empty()) return b;
    std::int64_t unfixed = 0;
    for (std::size_t j = 0; j < k; ++j) {
      if (fixed(source, j)) continue;
      ++unfixed;
      b.may_be_left_out = b.may_be_left_out || unanchored(j);
    }
    std::int64_t unfixed_after_ms = 0;
    for (std::size_t j = k + 1; j < shape.slots(); ++j) {
      if (!own(source, j)) unfixed_after_ms += shape.length_ms[j];
    }
    const std::int64_t tolerance = frames(2 * std::max<std::int64_t>(unfixed, 1));
    b.lo = b.offset - tolerance;
    b.hi = b.offset + frames(unrecorded_pause_ms() + unfixed_after_ms) + tolerance;
    // The time between the session's creation and its clock's start is
    // recorded nowhere: a length taken from the journal's span includes it.
    b.hi += frames(kCreatedBeforeClockMs);
    return b;
  }
  // The session still shows that the source was recorded.
  bool source_known(const std::string& source) const {
    if (created_line_) return true;
    for (std::size_t k = 0; k < g_.shape.slots(); ++k) {
      if (g_.at(source, k).kind != Damage::BothLost || record(source, k)) return true;
    }
    return false;
  }
  // The highest index any file or record left names (renamed files by their
  // sidecar's index), 1-based; 0 for none.
  std::size_t last_known_index() const {
    std::size_t last = 0;
    for (const auto& source : g_.shape.sources) last = std::max(last, last_known_index(source));
    return last;
  }
  // The same for one source's own files and records.
  std::size_t last_known_index(const std::string& source) const {
    std::size_t last = 0;
    for (std::size_t k = 0; k < g_.shape.slots(); ++k) {
      if (g_.at(source, k).kind != Damage::BothLost || record(source, k)) last = k + 1;
    }
    return last;
  }

 private:
  const Generated& g_;
  std::map<std::string, std::vector<bool>> record_;
  std::vector<bool> pause_line_;
  bool created_line_ = false;
};

// ---- Running and reading the outcome ----

std::string outside_entries(const Session& s) { return kelvarotest::outside_entries(s.tmp(), s.dir()); }

struct Match {
  std::size_t at = 0;
  bool whole = true;  // else cut by the timeline's end
};

// Where the needle lies in the timeline: whole, or cut by its end.
std::vector<Match> find_all(const Samples& timeline, const Samples& needle) {
  std::vector<Match> out;
  if (needle.empty()) return out;
  for (std::size_t p = 0; p < timeline.size(); ++p) {
    if (timeline[p] != needle[0]) continue;
    const std::size_t n = std::min(needle.size(), timeline.size() - p);
    if (!std::equal(needle.begin(), needle.begin() + static_cast<std::ptrdiff_t>(n),
                    timeline.begin() + static_cast<std::ptrdiff_t>(p))) {
      continue;
    }
    if (n == needle.size()) {
      out.push_back({p, true});
    } else if (n >= kShortestTailMatch) {
      out.push_back({p, false});
    }
  }
  return out;
}

Samples read_timeline(const Session& s, const std::string& source) {
  const auto path = s.dir() / (source + "_timeline.caf");
  return fs::exists(path) ? caf_samples(path) : Samples{};
}

// ---- The checks ----

class Checker {
 public:
  Checker(const Generated& g, const Evidence& e, const Session& s, const testsupport::RunResult& first)
      : g_(g), e_(e), warnings_(warning_texts(first)) {
    for (const auto& source : g.shape.sources) timeline_[source] = read_timeline(s, source);
  }

  const std::vector<std::string>& failures() const { return failures_; }

  void exit_status(const testsupport::RunResult& first) {
    bool any_whole = false;
    for (const auto& source : g_.shape.sources) {
      for (std::size_t k = 0; k < g_.shape.slots(); ++k) any_whole = any_whole || e_.whole(source, k);
    }
    if (any_whole && first.exitCode != 0) fail(1, "exit status " + std::to_string(first.exitCode));
  }

  void placement() {
    for (const auto& source : g_.shape.sources) {
      for (std::size_t k = 0; k < g_.shape.slots(); ++k) {
        if (e_.whole(source, k)) place(source, k);
      }
    }
  }

  void side_by_side() {
    if (g_.shape.sources.size() != 2) return;
    for (std::size_t k = 0; k < g_.shape.slots(); ++k) {
      const auto mic = start_.find({"mic", k});
      const auto system = start_.find({"system", k});
      if (mic == start_.end() || system == start_.end() || mic->second == system->second) continue;
      // Only where what moves one moves the other: both fixed, or after the
      // same stretches whose length nothing left fixes.
      if (e_.unfixed_before("mic", k) != e_.unfixed_before("system", k)) continue;
      fail(3, "segment " + std::to_string(k + 1) + ": mic starts at frame " + std::to_string(mic->second) +
                  ", system at " + std::to_string(system->second));
    }
  }

  void naming() {
    const std::size_t last = e_.last_known_index();
    for (const auto& source : g_.shape.sources) {
      if (!e_.source_known(source)) continue;
      for (std::size_t k = 0; k < g_.shape.slots() && k < last; ++k) {
        const auto& d = g_.at(source, k);
        if (d.kind == Damage::Kept || d.kind == Damage::SidecarLost) continue;
        // Past a source's own last trace only the session clock tells a loss
        // from an index it never had (a device change rotates one source
        // alone): naming those is not asked of every session.
        if (k >= e_.last_known_index(source)) continue;
        if (!is_named(source, k)) {
          fail(4, source + " segment " + std::to_string(k + 1) + " (" + kDamageNames[static_cast<int>(d.kind)] +
                      ") is named by no warning");
        }
      }
    }
  }

  void rerun(const testsupport::RunResult& first, const testsupport::RunResult& again) {
    if (first.exitCode != 0) return;
    if (again.exitCode != 0) {
      fail(5, "the rerun exits " + std::to_string(again.exitCode));
    } else if (value_of(again, "sha256") != value_of(first, "sha256") ||
               value_of(again, "idempotency_key") != value_of(first, "idempotency_key")) {
      fail(5, "the rerun gives sha256=" + value_of(again, "sha256") +
                  " idempotency_key=" + value_of(again, "idempotency_key"));
    }
  }

  void outside(const std::string& before, const std::string& after) {
    if (before != after) fail(6, "beside the session, before:\n" + before + "after:\n" + after);
  }

 private:
  bool is_named(const std::string& source, std::size_t k) const {
    std::vector<std::uint64_t> files{k + 1};
    if (g_.at(source, k).kind == Damage::Renamed) files.push_back(g_.at(source, k).new_index);
    return named(warnings_, source, k + 1, files);
  }

  // Check 2 for one whole segment.
  void place(const std::string& source, std::size_t k) {
    const Shape& shape = g_.shape;
    const Samples needle = at_timeline_rate(segment_samples(g_.seed, source, k, shape.frames(k)), shape.rate);
    const Samples& timeline = timeline_.at(source);
    const Bounds b = e_.bounds(source, k);
    const auto size = static_cast<std::int64_t>(timeline.size());
    // The host's duration (the recording's length) cut the timeline: what the
    // bounds let start late may be cut with it.
    const bool cut_to_host_duration =
        shape.with_expected &&
        size >= shape.audio_ms_before(shape.slots()) * static_cast<std::int64_t>(kTimelineFramesPerMs);
    const auto matches = find_all(timeline, needle);
    const auto good = std::find_if(matches.begin(), matches.end(),
                                   [&](const Match& m) { return b.holds(m.at) && (m.whole || cut_to_host_duration); });
    if (good != matches.end()) {
      start_[{source, k}] = good->at;
      return;
    }
    const std::string what = source + " segment " + std::to_string(k + 1) + " (" +
                             kDamageNames[static_cast<int>(g_.at(source, k).kind)] + ", " +
                             std::to_string(needle.size()) + " frames)";
    const auto whole = std::find_if(matches.begin(), matches.end(), [&](const Match& m) { return m.whole; });
    if (whole != matches.end()) {
      start_[{source, k}] = whole->at;
      fail(2, what + " starts at frame " + std::to_string(whole->at) + ", must start " + b.text());
      return;
    }
    if (cut_to_host_duration && b.hi + static_cast<std::int64_t>(kShortestTailMatch) >= size) return;
    if (b.may_be_left_out && is_named(source, k)) return;
    fail(2, what + " is not whole in its timeline of " + std::to_string(size) + " frames" +
                (matches.empty() ? "" : " (only cut, at frame " + std::to_string(matches.front().at) + ")") +
                "; it must start " + b.text() + (b.may_be_left_out ? ", or be left out and named" : ""));
  }

  void fail(int check, const std::string& text) { failures_.push_back("check " + std::to_string(check) + ": " + text); }

  const Generated& g_;
  const Evidence& e_;
  std::vector<std::string> warnings_;
  std::map<std::string, Samples> timeline_;
  std::map<std::pair<std::string, std::size_t>, std::size_t> start_;
  std::vector<std::string> failures_;
};

std::string describe(const Generated& g) {
  const Shape& shape = g.shape;
  std::ostringstream out;
  out << "seed " << g.seed << " (replay: VR_DAMAGE_SEED=" << g.seed
      << " kelvaro_tests --gtest_filter='*KelvaroDamageGenerated*'): sources";
  for (const auto& s : shape.sources) out << " " << s;
  out << ", " << shape.slots() << " segments at " << shape.rate << " Hz, lengths ms [";
  for (std::size_t k = 0; k < shape.slots(); ++k) out << (k ? " " : "") << shape.length_ms[k];
  out << "], pauses ms [";
  for (std::size_t k = 0; k + 1 < shape.slots(); ++k) out << (k ? " " : "") << shape.pause_ms[k];
  out << "], expected duration "
      << (shape.with_expected ? std::to_string(shape.audio_ms_before(shape.slots())) + " ms" : "none") << "\n";
  for (const auto& source : shape.sources) {
    out << "  " << source << ":";
    for (std::size_t k = 0; k < shape.slots(); ++k) {
      const auto& d = g.at(source, k);
      out << " " << k + 1 << "=" << kDamageNames[static_cast<int>(d.kind)];
      if (d.kind == Damage::CutInHeader || d.kind == Damage::CutInData) out << "(" << d.bytes_left << " bytes)";
      if (d.kind == Damage::HeaderRate) out << "(" << d.header_rate << " Hz)";
      if (d.kind == Damage::Renamed) out << "(as " << segment_format::file_name(d.new_index) << ")";
    }
    out << "\n";
  }
  out << "  manifest " << kHostDamageNames[static_cast<int>(g.manifest)] << ", journal "
      << kHostDamageNames[static_cast<int>(g.journal)] << "\n";
  return out.str();
}

// The failures of one seed; empty when everything holds.
std::vector<std::string> run_seed(std::uint64_t seed, std::string& report) {
  const Generated g = generate(seed);
  const HostFile manifest = manifest_file(g.shape);
  const HostFile journal = journal_file(g.shape);
  Session s("gen");
  write_session(s, g, manifest, journal);
  const Evidence evidence(g, manifest, journal);

  std::vector<std::string> args{s.dir().string()};
  if (g.shape.with_expected) args.push_back(std::to_string(g.shape.audio_ms_before(g.shape.slots())));
  const std::string before = outside_entries(s);
  const auto first = run_kelvaro(args);
  Checker check(g, evidence, s, first);
  const auto again = run_kelvaro(args);

  check.exit_status(first);
  check.placement();
  check.side_by_side();
  check.naming();
  check.rerun(first, again);
  check.outside(before, outside_entries(s));
  report = describe(g) + "kelvaro:\n" + first.err + "rerun:\n" + again.err;
  return check.failures();
}

class KelvaroDamageGenerated : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(KelvaroDamageGenerated, WholeSegmentsKeepTheirPlaceAndDamageIsNamed) {
  for (const auto seed : shard_seeds(GetParam(), kShards, "VR_DAMAGE_SEED", "VR_DAMAGE_SEEDS", kDefaultSeeds)) {
    std::string report;
    const auto failures = run_seed(seed, report);
    report_seed_failures("damage", seed, failures, report);
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, KelvaroDamageGenerated, ::testing::Range<std::uint64_t>(0, kShards));

}  // namespace
}  // namespace kelvarotest
