/*
 * Finds where each recorded segment's samples lie in kelvaro's per-source timelines, and checks
 * that placement against the recording's host times. needle_of resamples a segment file to the
 * timeline rate, find_all searches read_timeline's samples for it, and intact_placement keeps each
 * single whole match as an offset and records every disagreement as a failure. recording and
 * oracle cache one Recording and one Oracle per name in static maps; oracle loads its recording
 * through recording first.
 */
#include "tests/bin/kelvaro_real/real_placement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "segment_format/segment_format.h"

namespace kelvarotest::real {
namespace {

// How far the intact placement may lie from the recording's own host times.
constexpr std::int64_t kEventToleranceFrames = 5 * kFramesPerMs;

// Linear interpolation between neighbouring samples, halves away from zero:
// what kelvaro does to every segment not at the timeline's rate.
Samples to_timeline_rate(const Samples& samples, std::uint32_t rate) {
  if (rate == kTimelineRate || samples.empty()) return samples;
  // step counts source frames per timeline frame: 48000 Hz gives step 2, so 1001 samples become
  // ceil(500.5) = 501 outputs.
  const double step = static_cast<double>(rate) / static_cast<double>(kTimelineRate);
  const auto count = static_cast<std::size_t>(std::ceil(static_cast<double>(samples.size()) / step));
  Samples out(count);
  const std::size_t last = samples.size() - 1;
  for (std::size_t i = 0; i < count; ++i) {
    const double pos = step * static_cast<double>(i);
    const double floor_pos = std::floor(pos);
    const auto m = static_cast<std::size_t>(floor_pos);
    // Indices past the end are clamped to the last sample, so the final output repeats it rather
    // than reading out of range.
    const double a = samples[std::min(m, last)];
    const double b = samples[std::min(m + 1, last)];
    // Worked example: a = 100, b = 101 at fraction 0.5 gives 100.5, which std::round takes to 101.
    out[i] = static_cast<std::int16_t>(std::clamp(std::round(a + (b - a) * (pos - floor_pos)), -32768.0, 32767.0));
  }
  return out;
}

Oracle intact_placement(const Recording& r) {
  Oracle o;
  testsupport::RunResult run;
  run.err = r.intact_err;
  run.exitCode = r.intact_exit;
  const auto duration = value_of(run, "duration_ms");
  // A run whose stderr has no duration_ms value gets a duration of 0.
  o.duration_ms = duration.empty() ? 0 : std::stoll(duration);
  if (r.intact_exit != 0) o.failures.push_back("kelvaro exits " + std::to_string(r.intact_exit));
  for (const auto& source : r.sources) {
    const Samples timeline = read_timeline(r.intact(), source);
    for (const auto& s : r.segments.at(source)) {
      if (s.file_frames == 0) continue;
      const auto found = find_all(timeline, needle_of(r, s));
      if (!found) continue;  // silence throughout: found nowhere in particular
      const auto whole = std::count_if(found->begin(), found->end(), [](const Match& m) { return m.whole; });
      // Only a match found whole exactly once gives an offset; tail matches cut by the timeline's
      // end are not counted, and zero or several whole matches become a failure.
      if (whole == 1) {
        o.offset[{source, s.index}] = static_cast<std::int64_t>(
            std::find_if(found->begin(), found->end(), [](const Match& m) { return m.whole; })->at);
      } else {
        o.failures.push_back(key_text({source, s.index}) + " (" + std::to_string(s.file_frames) + " frames) lies " +
                             std::to_string(whole) + " times whole in the intact timeline");
      }
    }
  }
  // The recording's own events: each segment starts at its host time less
  // the pauses before it, all on one clock; compared by differences to the
  // first segment placed.
  // A segment without a record (its helper killed) starts where the one
  // before it ended, or where the pause before it did.
  const auto start_ns = [&](const Segment& s) -> std::optional<std::int64_t> {
    if (s.record) return (*s.record)["host_time_start_ns"].get<std::int64_t>();
    const auto& list = r.segments.at(s.source);
    const auto it = std::find_if(list.begin(), list.end(), [&](const Segment& x) { return x.index == s.index; });
    // The first segment of a source, without its own record, has nothing before it to start from.
    if (it == list.begin()) return std::nullopt;
    const Segment& before = *std::prev(it);
    // A pause it follows ends where the first record after it starts: a killed recording may have none.
    if (before.pauses_before != s.pauses_before) {
      // pauses_before counts pause fences seen before the segment opened, while r.pauses keeps
      // only pauses that resumed, so the count can exceed the list.
      if (s.pauses_before > r.pauses.size()) return std::nullopt;
      return r.pauses[s.pauses_before - 1].end_ns;
    }
    if (!before.record) return std::nullopt;
    return (*before.record)["host_time_end_ns"].get<std::int64_t>();
  };
  std::optional<std::pair<Key, std::int64_t>> reference;
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) {
      const auto at = o.offset.find({source, s.index});
      const auto begins = start_ns(s);
      if (at == o.offset.end() || !begins) continue;
      const auto host = *begins;
      // Host time less pauses, in timeline frames: 2.5e9 ns with 0.5e9 ns paused gives 2e9 * 24000
      // / 1e9 = 48000.
      const std::int64_t expected = (host - r.paused_before_ns(host)) * kTimelineRate / 1'000'000'000;
      // The first segment with both an offset and a start sets the reference, so its own off is 0
      // and the host clock's origin cancels for the rest.
      if (!reference) reference = {{source, s.index}, at->second - expected};
      const auto off = at->second - expected - reference->second;
      // The tolerance is 5 ms, or 120 frames at 24 kHz.
      if (std::abs(off) > kEventToleranceFrames) {
        o.failures.push_back(key_text({source, s.index}) + " lies at frame " + std::to_string(at->second) + ", " +
                             std::to_string(off) + " frames from where its host time puts it beside " +
                             key_text(reference->first));
      }
    }
  }
  return o;
}

}  // namespace

std::optional<std::vector<Match>> find_all(const Samples& timeline, const Samples& needle) {
  std::size_t anchor = 0;
  // The anchor is the first non-zero sample whose next two samples each differ from the one
  // before, with at least four samples after it.
  while (anchor + 4 < needle.size() &&
         !(needle[anchor] != 0 && needle[anchor + 1] != needle[anchor] && needle[anchor + 2] != needle[anchor + 1])) {
    ++anchor;
  }
  // An all-silent or too-short needle has no anchor and gives nullopt, unlike an empty vector for
  // a needle found nowhere.
  if (anchor + 4 >= needle.size()) return std::nullopt;
  std::vector<Match> out;
  // Starting q at anchor keeps p = q - anchor from wrapping below zero.
  for (std::size_t q = anchor; q + 2 < timeline.size(); ++q) {
    if (timeline[q] != needle[anchor] || timeline[q + 1] != needle[anchor + 1]) continue;
    const std::size_t p = q - anchor;
    // n shrinks when the needle would run past the timeline's end, allowing a tail match.
    const std::size_t n = std::min(needle.size(), timeline.size() - p);
    if (!std::equal(needle.begin(), needle.begin() + static_cast<std::ptrdiff_t>(n),
                    timeline.begin() + static_cast<std::ptrdiff_t>(p))) {
      continue;
    }
    if (n == needle.size()) {
      out.push_back({p, true});
    } else if (n >= kShortestTailMatch + anchor) {
      out.push_back({p, false});
    }
  }
  return out;
}

Samples read_timeline(const fs::path& session, const std::string& source) {
  const auto path = session / (source + "_timeline.caf");
  // A missing timeline gives no samples, so every search in it finds nothing.
  return fs::exists(path) ? caf_samples(path) : Samples{};
}

Samples needle_of(const Recording& r, const Segment& s) {
  return to_timeline_rate(caf_samples(r.session() / s.source / segment_format::file_name(s.index)), r.rate);
}

std::string key_text(const Key& k) { return k.first + " segment " + std::to_string(k.second); }

const Recording& recording(const std::string& name) {
  static std::map<std::string, Recording> loaded;
  auto it = loaded.find(name);
  if (it == loaded.end()) it = loaded.emplace(name, load_recording(name)).first;
  return it->second;
}

const Oracle& oracle(const std::string& name) {
  static std::map<std::string, Oracle> built;
  auto it = built.find(name);
  // Building an oracle loads its recording through the recording cache when that is not yet
  // loaded.
  if (it == built.end()) it = built.emplace(name, intact_placement(recording(name))).first;
  return it->second;
}

void need_recordings() {
  const auto failed = ensure_recordings(false);
  // ensure_recordings(false) returns at once when the complete marker exists, and otherwise
  // records every plan.
  ASSERT_TRUE(failed.empty()) << failed;
}

const Segment& segment_at(const Recording& r, const Key& k) {
  const auto& list = r.segments.at(k.first);
  // The source must be in the recording and the index must be among its segments.
  return *std::find_if(list.begin(), list.end(), [&](const Segment& s) { return s.index == k.second; });
}

}  // namespace kelvarotest::real
