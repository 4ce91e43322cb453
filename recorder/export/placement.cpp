#include "recorder/export/placement.h"

#include <algorithm>
#include <ctime>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_model.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter {

namespace placement_detail {

std::string slot_name(SegmentSource source, std::uint64_t index) {
  return std::string(recovery::source_dir_name(source)) + " segment " + std::to_string(index);
}

std::string ms_text(std::uint64_t frames) { return std::to_string(frames_to_ms(frames)) + "ms"; }

std::uint64_t to_export(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || rate == kExportRate) return frames;
  return sat_mul_div_ceil(frames, kExportRate, rate);
}
std::uint64_t from_export(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || rate == kExportRate) return frames;
  return sat_mul_div_ceil(frames, rate, kExportRate);
}

bool has_header(const recovery::SegmentRecovery& segment) { return segment.bytes != 0; }

SourcePlacement place_source(const PlacementTable& table, SegmentSource source, const SourceResolution& resolved) {
  const SourceTable& side = table.of(source);
  SourcePlacement out;
  out.segments = side.segments;
  out.slots_resolved = resolved.slots;
  const std::uint64_t first_segment = out.segments.empty() ? kU64Max : out.segments.front().index;
  std::size_t i = 0;
  for (const auto& [index, row] : side.rows) {
    const ResolvedSlot& slot = resolved.slots[i++];
    out.table.push_back(row);
    if (row.sidecar && row.sidecar->end_ms != 0) {
      out.walls[index] =
          RecordedSpan{sat_mul(row.sidecar->start_ms, 1'000'000), sat_mul(row.sidecar->end_ms, 1'000'000)};
    }
    if (slot.basis != SlotBasis::Unknown) {
      out.slots[index] = slot.frames;
    } else if (row.unusable && !row.segment && index < first_segment) {
      // An unusable segment whose length nothing tells, before all audio: the timeline starts there.
      out.first_unknown = std::min(out.first_unknown.value_or(index), index);
    }
    if (!row.segment || slot.basis == SlotBasis::Unknown || slot.basis == SlotBasis::File) continue;
    // A record of a wall duration only (no host clock stamps) may well be
    // longer than what the device delivered: the slot keeps it, and the
    // file its own length.
    if (slot.basis == SlotBasis::Record && !row.record_stamped) continue;
    auto& segment = out.segments[*row.segment];
    // What the rest of the session leaves a file that holds more: bytes appended to it.
    if (slot.frames + kFramesAgree < row.held_frames) {
      segment.frames = from_export(slot.frames, segment.sample_rate);
      continue;
    }
    // Its own length, so that it keeps its place even as its source's last.
    segment.checkpoint_frames = std::max(segment.frames, from_export(slot.frames, segment.sample_rate));
  }
  return out;
}

}  // namespace placement_detail

SessionPlacement place_session(const PlacementInput& input) {
  using namespace placement_detail;
  // Each stage a value the next one reads: the table of what the session
  // says of every index; the model of its evidence and every slot's length
  // it gives; each source's segments and slots; the layout of what nothing
  // places; the texts naming what is not whole audio and what gave way.
  const PlacementTable table = build_placement_table(input);
  SessionModel model = build_model(table);
  const ModelOutcome outcome = solve_model(table, model);
  PlacementResolution resolved;
  for (int side = 0; side < 2; ++side) {
    for (const auto& slot : outcome.slots[side]) {
      ResolvedSlot resolved_slot{slot.index, 0, SlotBasis::Unknown};
      if (slot.frames) {
        resolved_slot = {slot.index, *slot.frames, slot.basis, slot.open,
                         static_cast<std::uint64_t>(std::max<std::int64_t>(slot.lo, 0))};
        if (slot.hi < DifferenceSystem::kUnbounded) resolved_slot.most = static_cast<std::uint64_t>(slot.hi);
      }
      resolved[side].slots.push_back(resolved_slot);
    }
  }
  SessionPlacement placement;
  placement.mic = place_source(table, SegmentSource::Mic, resolved[0]);
  placement.system = place_source(table, SegmentSource::System, resolved[1]);
  auto layouts = lay_out(input, table, placement.mic, placement.system);
  placement.mic.layout = std::move(layouts[0]);
  placement.system.layout = std::move(layouts[1]);
  std::vector<Finding> findings = table.findings;
  for (auto& finding : name_slots(table, model, resolved)) findings.push_back(std::move(finding));
  for (auto& finding : name_dropped(table, model, outcome)) findings.push_back(std::move(finding));
  // By index, mic before system at one index; the journal's (at the last index) after every slot.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    return std::pair{a.index, side_of(a.source)} < std::pair{b.index, side_of(b.source)};
  });
  for (auto& finding : findings) placement.findings.push_back(std::move(finding.text));
  placement.layout_findings = name_layout(placement);
  return placement;
}

std::size_t plan_warning_count(const std::vector<recovery::RecoveryWarning>& warnings,
                               const SessionPlacement& placement) {
  const auto about_a_slot = static_cast<std::size_t>(std::count_if(warnings.begin(), warnings.end(), [](const auto& w) {
    return std::holds_alternative<recovery::UnusableSegment>(w);
  }));
  return warnings.size() - about_a_slot + placement.findings.size();
}

std::optional<std::int64_t> parse_utc_ms(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int consumed = 0;
  const std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &consumed) !=
      6) {
    return std::nullopt;
  }
  std::int64_t ms = 0;
  std::size_t at = static_cast<std::size_t>(consumed);
  if (at < s.size() && s[at] == '.') {
    int digits = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (digits < 3) ms = ms * 10 + (s[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
  }
  if (at + 1 != s.size() || s[at] != 'Z') return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const std::time_t seconds = ::timegm(&tm);
  return static_cast<std::int64_t>(seconds) * 1000 + ms;
}

}  // namespace recorder::exporter
