#include "recorder/export/manifest.h"

#include <algorithm>
#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "recorder/export/export_constants.h"
#include "recorder/recovery/file_io.h"
#include "recorder/recovery/strict_json.h"
#include "recorder/recovery/utf8.h"

namespace recorder::exporter {
namespace {

using nlohmann::json;

// Calls `visit` with every manifest line that is a JSON object with a string
// "type", in file order, until it returns false. A missing manifest has no lines.
IoResult<void> for_each_record(const std::filesystem::path& session_dir,
                               const std::function<bool(const json& record, const std::string& type)>& visit) {
  const auto path = session_dir / kManifestFileName;
  const auto name = link_status(path);
  if (!name) return {};
  // A link may be another session's manifest: it is not read.
  if (name->symlink) return IoError::symbolic_link();
  auto file = File::open_read(path);
  if (!file) return file.error();
  BufferedReader reader(*file);

  std::string line;
  bool overlong = false;
  bool stop = false;
  const auto take_line = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxManifestLineBytes) overlong = true;
    if (!overlong) {
      if (is_valid_utf8(line)) {
        const json value = json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (value.is_object()) {
          const auto type = value.find("type");
          if (type != value.end() && type->is_string() && !visit(value, type->get_ref<const std::string&>())) {
            stop = true;
          }
        }
      }
    }
    line.clear();
    overlong = false;
  };

  std::array<std::uint8_t, kIoBufferBytes> chunk{};
  while (!stop) {
    auto n = reader.read(chunk);
    if (!n) return n.error();
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n && !stop; ++i) {
      const char c = static_cast<char>(chunk[i]);
      if (c == '\n') {
        take_line();
      } else if (!overlong) {
        // One byte past the limit is kept: it may be the CR of a CRLF ending.
        if (line.size() > kMaxManifestLineBytes) {
          overlong = true;
          line.clear();
        } else {
          line.push_back(c);
        }
      }
    }
  }
  if (!stop && (!line.empty() || overlong)) take_line();
  return {};
}

// A member that must be a non-negative integer fitting 64 bits. `absent` is
// true when the member is not there at all.
struct U64Member {
  bool absent = true;
  std::optional<std::uint64_t> value;
};
U64Member u64_member(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return {};
  return U64Member{false, json_u64(*it)};
}

bool string_member_is(const json& record, const char* key, std::string_view expected) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// A segment_closed record of the source, as far as it gives a slot: its
// index, its length (frames at a rate, else a non-zero wall duration) and
// its host clock stamps. Nothing for any other record.
std::optional<ClosedRecord> closed_record(const json& record, const std::string& type, std::string_view source) {
  if (type != "segment_closed" || !string_member_is(record, "source", source)) return std::nullopt;
  // No fallback from a malformed first choice to the second.
  auto index = u64_member(record, "seq");
  if (index.absent) index = u64_member(record, "index");
  if (!index.value) return std::nullopt;
  ClosedRecord out;
  out.index = *index.value;
  const auto start = u64_member(record, "host_time_start_ns").value;
  const auto end = u64_member(record, "host_time_end_ns").value;
  if (start && end && *end >= *start) out.span = RecordedSpan{*start, *end};
  // The segment's frames say its length exactly, at the rate it was
  // recorded at; its wall duration, in whole milliseconds, only where a
  // record gives no frames. A segment of 0 frames takes no time.
  auto frames = u64_member(record, "canonical_frames");
  if (frames.absent) frames = u64_member(record, "frames");
  if (!frames.absent) {
    if (!frames.value) return std::nullopt;
    const auto rate = u64_member(record, "canonical_rate").value;
    const std::uint64_t hz = rate && *rate != 0 ? *rate : kExportRate;
    out.slot_frames = sat_mul_div_ceil(*frames.value, kExportRate, hz);
    auto stated = u64_member(record, "wall_clock_ms");
    if (stated.absent) stated = u64_member(record, "duration_ms");
    out.length = {*frames.value, hz, stated.value};
    return out;
  }
  auto duration = u64_member(record, "wall_clock_ms");
  if (duration.absent) duration = u64_member(record, "duration_ms");
  if (!duration.value || *duration.value == 0) return std::nullopt;
  out.slot_frames = sat_mul_div_ceil(*duration.value, kExportRate, 1000);
  out.length = {*duration.value, 0};
  return out;
}

// A segment_closed record of the source sets its index's slot, and the
// length it wrote and its place among the source's records when those are asked for.
void take_segment_closed(SlotMap& slots, const json& record, const std::string& type, std::string_view source,
                         RecordedLengths* written = nullptr, std::vector<ClosedRecord>* closed = nullptr,
                         std::size_t line = 0) {
  auto taken = closed_record(record, type, source);
  if (!taken) return;
  slots[taken->index] = taken->slot_frames;
  if (written != nullptr) (*written)[taken->index] = taken->length;
  if (closed != nullptr) {
    taken->line = line;
    closed->push_back(*taken);
  }
}

// The times a record gives of the session: a recording state's elapsed
// time, a closed segment's host clock stamps.
void take_times(SessionTimes& times, const json& record, const std::string& type) {
  if (type == "source_recording_state") {
    if (const auto elapsed = u64_member(record, "elapsed_ms").value) {
      times.latest_elapsed_ms = std::max(times.latest_elapsed_ms.value_or(0), *elapsed);
    }
    return;
  }
  if (type != "segment_closed") return;
  RecordedSpans* spans = string_member_is(record, "source", "mic")      ? &times.mic_spans
                         : string_member_is(record, "source", "system") ? &times.system_spans
                                                                        : nullptr;
  auto index = u64_member(record, "seq");
  if (index.absent) index = u64_member(record, "index");
  const auto start = u64_member(record, "host_time_start_ns").value;
  const auto end = u64_member(record, "host_time_end_ns").value;
  if (spans == nullptr || !index.value || !start || !end || *end < *start) return;
  (*spans)[*index.value] = {*start, *end};
}

// A system source_recording_state record opens or closes an interval.
void take_recording_state(SystemRecordingStates& states, const json& record, const std::string& type) {
  if (type != "source_recording_state" || !string_member_is(record, "source", "system")) return;
  const auto recording = record.find("recording");
  if (recording == record.end() || !recording->is_boolean()) return;
  const auto elapsed = u64_member(record, "elapsed_ms").value;
  if (!elapsed) return;
  if (recording->get<bool>()) {
    if (!states.open_since) states.open_since = *elapsed;
  } else {
    if (states.open_since && *elapsed > *states.open_since) states.closed.push_back({*states.open_since, *elapsed});
    states.open_since.reset();
  }
  states.seen = true;
}

// True for a record that tells of a route recovery.
bool is_route_recovery(const json& record, const std::string& type) {
  if (type == "source_recovered") return true;
  if (type == "source_failed") {
    const auto it = record.find("recoverable");
    return it != record.end() && it->is_boolean() && it->get<bool>();
  }
  if (type == "route_trace") {
    return string_member_is(record, "stage", "source_recovery_failed") ||
           string_member_is(record, "stage", "source_recovery_timeout") ||
           string_member_is(record, "stage", "source_recovery_retrying") ||
           string_member_is(record, "stage", "route_coordinator_source_failed");
  }
  return false;
}

}  // namespace

std::uint64_t recorded_ms(const RecordedSpans& spans) {
  std::uint64_t ns = 0;
  const RecordedSpan* previous = nullptr;
  std::uint64_t previous_index = 0;
  for (const auto& [index, span] : spans) {
    ns = sat_add(ns, span.end_ns - span.start_ns);
    if (previous != nullptr && index - previous_index > 1 && span.start_ns > previous->end_ns) {
      ns = sat_add(ns, span.start_ns - previous->end_ns);
    }
    previous = &span;
    previous_index = index;
  }
  return ns / 1'000'000;
}

std::optional<std::uint64_t> SessionTimes::span_ms() const {
  std::optional<std::uint64_t> span = latest_elapsed_ms;
  for (const auto* spans : {&mic_spans, &system_spans}) {
    if (!spans->empty()) span = std::max(span.value_or(0), recorded_ms(*spans));
  }
  return span;
}

SystemRecordingIntervals SystemRecordingStates::until(std::uint64_t end_ms) const {
  SystemRecordingIntervals result{closed, seen};
  if (open_since && end_ms > *open_since) result.intervals.push_back({*open_since, end_ms});
  return result;
}

IoResult<SessionManifest> read_manifest(const std::filesystem::path& session_dir) {
  SessionManifest manifest;
  std::size_t line = 0;
  auto r = for_each_record(session_dir, [&](const json& record, const std::string& type) {
    ++line;
    take_segment_closed(manifest.mic_slots, record, type, "mic", &manifest.mic_records, &manifest.mic_closed, line);
    take_segment_closed(manifest.system_slots, record, type, "system", &manifest.system_records,
                        &manifest.system_closed, line);
    take_recording_state(manifest.system_states, record, type);
    if (!manifest.route_recovery) manifest.route_recovery = is_route_recovery(record, type);
    take_times(manifest.times, record, type);
    return true;
  });
  if (!r) return r.error();
  return manifest;
}

IoResult<SlotMap> read_manifest_entries(const std::filesystem::path& session_dir, std::string_view source) {
  SlotMap slots;
  auto r = for_each_record(session_dir, [&](const json& record, const std::string& type) {
    take_segment_closed(slots, record, type, source);
    return true;
  });
  if (!r) return r.error();
  return slots;
}

IoResult<SystemRecordingIntervals> read_system_recording_intervals(const std::filesystem::path& session_dir,
                                                                   std::uint64_t end_ms) {
  SystemRecordingStates states;
  auto r = for_each_record(session_dir, [&](const json& record, const std::string& type) {
    take_recording_state(states, record, type);
    return true;
  });
  if (!r) return r.error();
  return states.until(end_ms);
}

IoResult<bool> read_manifest_stage(const std::filesystem::path& session_dir) {
  bool found = false;
  auto r = for_each_record(session_dir, [&](const json& record, const std::string& type) {
    found = is_route_recovery(record, type);
    return !found;
  });
  if (!r) return r.error();
  return found;
}

}  // namespace recorder::exporter
