#include "recorder/export/placement.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/layout.h"
#include "recorder/export/report.h"
#include "recorder/export/timeline.h"
#include "recorder/recovery/caf.h"
#include "segment_format/segment_format.h"

namespace recorder::exporter {
namespace {

using recovery::CheckpointSidecar;
using recovery::SegmentRecovery;
using recovery::SegmentSource;
using recovery::UnusableSegment;
using Segments = std::vector<SegmentRecovery>;

// Indices between two that the session names are filled in up to this many;
// a wider jump comes from a file name, not a recording, and stays unknown.
constexpr std::uint64_t kMaxFilledRun = 1000;
// Two writers checkpoint a moment apart: wall times this close agree.
constexpr std::uint64_t kWallToleranceMs = 1000;
// One instant on the session clock as two sources' sidecars, or two records'
// host clock stamps, give it (the sidecars' wall time is the writer's, a
// moment after the audio).
constexpr std::uint64_t kClockToleranceMs = 400;
constexpr std::uint64_t kHostToleranceMs = 50;
// Two sources' segments of one stretch differ by the rest of a write at
// each end: only more than this is a torn file's or an early checkpoint's.
constexpr std::uint64_t kLowerBoundSlackMs = 250;
// Two counts of one segment's frames at the export rate, each rounded up from its own rate.
constexpr std::uint64_t kFramesAgree = 2;
// A sidecar's audio time shorter than this gives no rate worth judging a header by.
constexpr std::int64_t kMinRateAudioMs = 100;

// Rates a recording is made at; a rate the evidence gives is one of these,
// or one the session's own headers and records use, within 2 %.
constexpr std::array<std::uint32_t, 11> kCommonRates{8000,  11025, 12000, 16000, 22050, 24000,
                                                     32000, 44100, 48000, 88200, 96000};

std::string slot_name(SegmentSource source, std::uint64_t index) {
  return std::string(recovery::source_dir_name(source)) + " segment " + std::to_string(index);
}

std::string ms_text(std::uint64_t frames) { return std::to_string(frames_to_ms(frames)) + "ms"; }

// Export frames at a rate, and back.
std::uint64_t to_export(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || rate == kExportRate) return frames;
  return sat_mul_div_ceil(frames, kExportRate, rate);
}
std::uint64_t from_export(std::uint64_t frames, std::uint32_t rate) {
  if (rate == 0 || rate == kExportRate) return frames;
  return sat_mul_div_ceil(frames, rate, kExportRate);
}

// A segment whose file holds a header (and so a rate of its own).
bool has_header(const SegmentRecovery& segment) { return segment.bytes != 0; }

class Placer {
 public:
  explicit Placer(const PlacementInput& input) : in_(input) {}

  SessionPlacement run() {
    collect_rates();
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      auto& out = side(source);
      out.segments = source == SegmentSource::Mic ? in_.mic : in_.system;
      adopt_renamed(source);
    }
    bound_records();
    own_rows(SegmentSource::Mic);
    own_rows(SegmentSource::System);
    weigh_records(SegmentSource::Mic);
    weigh_records(SegmentSource::System);
    find_anchors();
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) build_table(source);
    weigh_journal_pauses();
    for (const bool by_session : {false, true}) {
      judge_rates(SegmentSource::Mic, by_session);
      judge_rates(SegmentSource::System, by_session);
    }
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      weigh_trailing_by_other(source);
      weigh_trailing_between_pauses(source);
      weigh_trailing_past_full_checkpoint(source);
    }
    resolve();
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) apply(source);
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [order, text] : findings_) placement_.findings.push_back(std::move(text));
    return std::move(placement_);
  }

 private:
  SourcePlacement& side(SegmentSource source) {
    return source == SegmentSource::Mic ? placement_.mic : placement_.system;
  }
  static SegmentSource other(SegmentSource source) {
    return source == SegmentSource::Mic ? SegmentSource::System : SegmentSource::Mic;
  }
  const SlotMap* record_slots(SegmentSource source) const {
    if (in_.manifest == nullptr) return nullptr;
    return source == SegmentSource::Mic ? &in_.manifest->mic_slots : &in_.manifest->system_slots;
  }
  const RecordedLengths* records_written(SegmentSource source) const {
    if (in_.manifest == nullptr) return nullptr;
    return source == SegmentSource::Mic ? &in_.manifest->mic_records : &in_.manifest->system_records;
  }
  void note(std::uint64_t index, SegmentSource source, std::string text) {
    // Mic before system at one index, indices ascending.
    findings_.emplace_back(std::make_pair(index, source == SegmentSource::Mic ? 0 : 1), std::move(text));
  }

  // ---- Rates ----

  void collect_rates() {
    for (const auto rate : kCommonRates) known_rates_.insert(rate);
    for (const auto* list : {&in_.mic, &in_.system}) {
      for (const auto& segment : *list) {
        if (has_header(segment) && segment.sample_rate != 0) known_rates_.insert(segment.sample_rate);
      }
    }
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      if (const auto* written = records_written(source)) {
        for (const auto& [index, length] : *written) {
          if (length.frames_rate != 0 && length.frames_rate <= 0xFFFFFFFFULL) {
            known_rates_.insert(static_cast<std::uint32_t>(length.frames_rate));
          }
        }
      }
    }
  }

  // The known rate nearest to `rate`, within 2 %.
  std::optional<std::uint32_t> snap(double rate) const {
    if (!(rate >= 1.0) || rate > 1e7) return std::nullopt;
    std::optional<std::uint32_t> best;
    for (const auto known : known_rates_) {
      if (!recovery::rates_agree(rate, known)) continue;
      if (!best || std::abs(rate - known) < std::abs(rate - *best)) best = known;
    }
    return best;
  }

  // The rate a sidecar's frames and audio time give.
  std::optional<std::uint32_t> sidecar_rate(const CheckpointSidecar& sidecar) const {
    if (sidecar.audio_time_ms_at_checkpoint < kMinRateAudioMs) return std::nullopt;
    return snap(static_cast<double>(sidecar.frames_written) * 1000.0 /
                static_cast<double>(sidecar.audio_time_ms_at_checkpoint));
  }

  // The rate of a source at an index when its own file does not say: its
  // sidecar's, its record's, the source's segments around it, the other
  // source's, any record's. Never a default while the session says one.
  std::uint32_t rate_at_index(SegmentSource source, std::uint64_t index, const CheckpointSidecar* sidecar) const {
    if (sidecar != nullptr) {
      if (const auto rate = sidecar_rate(*sidecar)) return *rate;
    }
    if (const auto* written = records_written(source)) {
      if (const auto it = written->find(index); it != written->end() && it->second.frames_rate != 0) {
        if (const auto rate = snap(static_cast<double>(it->second.frames_rate))) return *rate;
      }
    }
    for (const SegmentSource from : {source, other(source)}) {
      Segments headed;
      for (const auto& segment : source == from ? side(from).segments : input_list(from)) {
        if (has_header(segment)) headed.push_back(segment);
      }
      if (!headed.empty()) return rate_at(headed, index);
    }
    for (const SegmentSource from : {source, other(source)}) {
      if (const auto* written = records_written(from)) {
        for (const auto& [i, length] : *written) {
          if (length.frames_rate != 0) {
            if (const auto rate = snap(static_cast<double>(length.frames_rate))) return *rate;
          }
        }
      }
    }
    return kExportRate;
  }
  const Segments& input_list(SegmentSource source) const { return source == SegmentSource::Mic ? in_.mic : in_.system; }
  const SourcePlacement& side(SegmentSource source) const {
    return source == SegmentSource::Mic ? placement_.mic : placement_.system;
  }

  // ---- The table ----

  // A file named as one segment whose sidecar, moved with it, names another
  // that has no file of its own: the recording's own record places it.
  void adopt_renamed(SegmentSource source) {
    auto& segments = side(source).segments;
    std::set<std::uint64_t> taken;
    for (const auto& segment : segments) taken.insert(segment.index);
    for (const auto& warning : in_.warnings) {
      if (const auto* unusable = std::get_if<UnusableSegment>(&warning); unusable && unusable->source == source) {
        taken.insert(unusable->index);
      }
    }
    bool moved = false;
    for (auto& segment : segments) {
      if (!segment.sidecar || segment.sidecar->segment_index == segment.index) continue;
      const std::uint64_t named = segment.sidecar->segment_index;
      // The helper numbers its segments from 1.
      if (named == 0 || taken.contains(named) || !vouches(*segment.sidecar)) continue;
      note(named, source,
           warning_text("segment_placed_by_sidecar",
                        slot_name(source, named) + " (" + segment.path.string() + "): its file's name says segment " +
                            std::to_string(segment.index) + ", its sidecar segment " + std::to_string(named) +
                            "; placed as segment " + std::to_string(named)));
      taken.erase(segment.index);
      taken.insert(named);
      segment.index = named;
      moved = true;
    }
    if (moved) {
      std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    }
  }

  // A sidecar consistent in itself: its offset is its frames'.
  static bool vouches(const CheckpointSidecar& sidecar) {
    return recovery::checkpoint_data_offset(sidecar).has_value();
  }

  // The manifest's records, bounded by the segments they record.
  void bound_records() {
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      const SlotMap* slots = record_slots(source);
      if (slots == nullptr) continue;
      records_[source == SegmentSource::Mic ? 0 : 1] = *slots;
      SlotMap own;
      for (const auto& segment : side(source).segments) own[segment.index] = segment_own_frames(segment);
      for (const auto& warning : in_.warnings) {
        const auto* unusable = std::get_if<UnusableSegment>(&warning);
        if (unusable == nullptr || unusable->source != source || !unusable->data_bytes) continue;
        own[unusable->index] = to_export(*unusable->data_bytes / recovery::kCafBytesPerFrame,
                                         rate_at_index(source, unusable->index, nullptr));
      }
      auto& bounded = records_[source == SegmentSource::Mic ? 0 : 1];
      for (const auto& record : bound_manifest_slots(bounded, own, side(source).segments)) {
        std::string text = slot_name(source, record.index) + ": its manifest record claims " +
                           written_length(source, record) + ", more than a segment holds; ";
        text += record.kept_frames ? "its place keeps the " + ms_text(*record.kept_frames) + " its file gives"
                                   : "the index takes no length from it";
        note(record.index, source, warning_text("manifest_record_bounded", text));
      }
      for (auto it = bounded.begin(); it != bounded.end();) {
        const auto why = record_contradiction(source, it->first);
        if (!why) {
          ++it;
          continue;
        }
        // Its duration and its host clock stamps, where they agree, outvote its frames.
        const auto agreed = record_duration_agreed(source, it->first);
        note(it->first, source,
             warning_text("manifest_record_left_out",
                          slot_name(source, it->first) + ": its manifest record " + *why +
                              (agreed ? "; the index takes the " + std::to_string(*agreed / 1'000'000) +
                                            "ms its duration and host clock stamps agree on"
                                      : "; the index takes no length from it")));
        if (agreed) {
          // To the nearest frame at the record's rate (the stamps count the
          // frames' own time), then to the export rate as frames convert.
          const std::uint64_t rate =
              std::min<std::uint64_t>(records_written(source)->at(it->first).frames_rate, 0xFFFFFFFFU);
          const std::uint64_t frames = sat_add(sat_mul(*agreed, rate), 500'000'000) / 1'000'000'000;
          it->second = to_export(frames, static_cast<std::uint32_t>(rate));
          agreed_written_[source == SegmentSource::Mic ? 0 : 1][it->first] = frames;
          ++it;
        } else {
          it = bounded.erase(it);
        }
      }
    }
  }

  // A record whose frames disagree with the duration it states, or with its
  // own host clock stamps, contradicts itself. Nothing when it does not.
  std::optional<std::string> record_contradiction(SegmentSource source, std::uint64_t index) const {
    const auto* written = records_written(source);
    if (written == nullptr) return std::nullopt;
    const auto it = written->find(index);
    if (it == written->end() || it->second.frames_rate == 0) return std::nullopt;
    const RecordedLength& length = it->second;
    const double frames_ms = static_cast<double>(length.value) * 1000.0 / static_cast<double>(length.frames_rate);
    const auto disagrees = [frames_ms](double ms) {
      return std::abs(frames_ms - ms) > static_cast<double>(kHostToleranceMs) + 0.02 * std::max(frames_ms, ms);
    };
    const std::string claim = "gives " + written_length(source, {index, 0, std::nullopt}) + " (" +
                              std::to_string(static_cast<std::uint64_t>(frames_ms)) + "ms)";
    if (length.duration_ms && disagrees(static_cast<double>(*length.duration_ms))) {
      return claim + " but a duration of " + std::to_string(*length.duration_ms) + "ms";
    }
    const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
    if (const auto span = spans.find(index); span != spans.end()) {
      const std::uint64_t ms = (span->second.end_ns - span->second.start_ns) / 1'000'000;
      if (disagrees(static_cast<double>(ms))) return claim + " but its host clock stamps " + std::to_string(ms) + "ms";
    }
    return std::nullopt;
  }

  // The span of a record's host clock stamps (ns) where the duration it
  // states agrees with it.
  std::optional<std::uint64_t> record_duration_agreed(SegmentSource source, std::uint64_t index) const {
    const auto* written = records_written(source);
    const auto it = written->find(index);
    if (it == written->end() || !it->second.duration_ms) return std::nullopt;
    const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
    const auto span = spans.find(index);
    if (span == spans.end()) return std::nullopt;
    const double stamped = static_cast<double>(span->second.end_ns - span->second.start_ns) / 1e6;
    const double stated = static_cast<double>(*it->second.duration_ms);
    if (std::abs(stamped - stated) > static_cast<double>(kHostToleranceMs) + 0.02 * std::max(stamped, stated)) {
      return std::nullopt;
    }
    return span->second.end_ns - span->second.start_ns;
  }

  // What a bounded record claimed, as it wrote it: a conversion of a corrupt
  // figure to milliseconds could saturate and name a length nobody wrote.
  std::string written_length(SegmentSource source, const BoundedRecord& record) const {
    const auto* written = records_written(source);
    const auto it = written->find(record.index);
    if (it == written->end()) return ms_text(record.claimed_frames);
    const RecordedLength& length = it->second;
    if (length.frames_rate == 0) return std::to_string(length.value) + "ms";
    std::string text = std::to_string(length.value) + " frames";
    if (length.frames_rate != kExportRate) text += " at " + std::to_string(length.frames_rate) + " Hz";
    return text;
  }

  // A vouching sidecar as times, bounded as a record is: no more than a
  // segment holds at its rate. One that claims more is named and left out.
  std::optional<SidecarTimes> sidecar_times(SegmentSource source, std::uint64_t index, const CheckpointSidecar& sidecar,
                                            const std::filesystem::path& segment_path, std::uint32_t rate) {
    if (!vouches(sidecar)) return std::nullopt;
    if (sidecar.frames_written > segment_format::kMaxSegmentFrames) {
      auto path = segment_path;
      note(index, source,
           warning_text("sidecar_left_out", slot_name(source, index) + "'s sidecar (" +
                                                path.replace_extension("checkpoint").string() + ") claims " +
                                                std::to_string(sidecar.frames_written) +
                                                " frames, more than a segment holds; the segment is read without it"));
      return std::nullopt;
    }
    SidecarTimes times;
    times.frames = to_export(sidecar.frames_written, rate);
    if (const auto span = sidecar_span(sidecar, rate)) {
      times.start_ms = span->start_ns / 1'000'000;
      times.end_ms = span->end_ns / 1'000'000;
      times.end_utc_ms = parse_utc_ms(sidecar.checkpoint_at_utc);
    }
    return times;
  }

  std::map<std::uint64_t, SlotRecord>& rows_of(SegmentSource source) {
    return rows_[source == SegmentSource::Mic ? 0 : 1];
  }

  // The rows of the indices a source has something of its own at: a
  // segment file, an unusable one (or a lost file's sidecar), a record.
  void own_rows(SegmentSource source) {
    auto& out = side(source);
    auto& rows = rows_of(source);
    for (std::size_t i = 0; i < out.segments.size(); ++i) {
      auto& segment = out.segments[i];
      SlotRecord& row = rows[segment.index];
      row.index = segment.index;
      row.segment = i;
      row.rate = has_header(segment)
                     ? segment.sample_rate
                     : rate_at_index(source, segment.index, segment.sidecar ? &*segment.sidecar : nullptr);
      if (!has_header(segment)) segment.sample_rate = row.rate;  // an emptied file keeps the session's rate
      row.held_frames = segment_material_frames(segment);
      if (segment.sidecar) {
        const std::uint32_t rate = sidecar_rate(*segment.sidecar).value_or(row.rate);
        row.sidecar = sidecar_times(source, segment.index, *segment.sidecar, segment.path, rate);
      }
    }
    for (const auto& warning : in_.warnings) {
      const auto* unusable = std::get_if<UnusableSegment>(&warning);
      if (unusable == nullptr || unusable->source != source || rows.contains(unusable->index)) continue;
      SlotRecord& row = rows[unusable->index];
      row.index = unusable->index;
      row.unusable = true;
      row.rate = rate_at_index(source, unusable->index, unusable->sidecar ? &*unusable->sidecar : nullptr);
      if (unusable->data_bytes) row.size_frames = to_export(*unusable->data_bytes / 2, row.rate);
      if (unusable->sidecar) {
        row.sidecar = sidecar_times(source, unusable->index, *unusable->sidecar, unusable->path, row.rate);
      }
      unusable_paths_[{source, unusable->index}] = unusable;
    }
    for (const auto& [index, frames] : records_[source == SegmentSource::Mic ? 0 : 1]) {
      SlotRecord& row = rows[index];
      row.index = index;
      row.record_frames = frames;
      row.record_stamped = stamped(source, index);
    }
  }

  // Where a segment's file and its sidecar agree, a record that claims more
  // is contradicted by both, and left out. Where the sidecar and the record
  // agree on less than the file holds, what lies beyond is no recording's
  // (bytes appended to the file), and is left out.
  void weigh_records(SegmentSource source) {
    auto& out = side(source);
    auto& records = records_[source == SegmentSource::Mic ? 0 : 1];
    const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
    for (auto& [index, row] : rows_of(source)) {
      if (!row.segment || !row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      const std::uint64_t record = *row.record_frames;
      if (row.sidecar && agree(row.sidecar->frames, row.held_frames) && record > row.held_frames + kFramesAgree) {
        note(index, source,
             warning_text("manifest_record_left_out", slot_name(source, index) + ": its manifest record gives " +
                                                          ms_text(record) + ", but its file and its sidecar agree on " +
                                                          ms_text(row.held_frames) +
                                                          "; the index takes no length from the record"));
        row.record_frames.reset();
        records.erase(index);
      } else if (const auto written = written_frames(source, index, segment.sample_rate);
                 written && segment.frames > *written + kFramesAgree &&
                 // A checkpoint short of a stamped record is an early one.
                 ((row.sidecar && agree(row.sidecar->frames, record)) ||
                  ((!row.sidecar || row.sidecar->frames < record) && stamped(source, index)))) {
        note(index, source,
             warning_text("segment_trailing_data_left_out",
                          slot_name(source, index) + " (" + segment.path.string() + ") holds " +
                              ms_text(row.held_frames - record) + " more than " +
                              (row.sidecar ? "its sidecar and " : "") +
                              "its manifest record say was written; that rest is left out"));
        segment.frames = *written;
        row.held_frames = segment_material_frames(segment);
      }
    }
  }

  // Where no record says what was written, a final sidecar the other
  // source's segment of the same stretch confirms does: its own file and
  // sidecar agree on the length the sidecar gives, and the clock shows the
  // two cover one stretch. What the file holds beyond is left out.
  void weigh_trailing_by_other(SegmentSource source) {
    auto& out = side(source);
    const auto& theirs = side(other(source)).table;
    const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
    for (auto& row : out.table) {
      if (!row.segment || !row.sidecar || row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      if (!segment.sidecar || segment.frames <= segment.sidecar->frames_written + kFramesAgree) continue;
      const auto twin = std::find_if(theirs.begin(), theirs.end(), [&](const auto& r) { return r.index == row.index; });
      if (twin == theirs.end() || !twin->segment || !final_length(*twin) ||
          !agree(twin->held_frames, row.sidecar->frames) ||
          !covers_same_stretch(source, row.index, row.index).value_or(false)) {
        continue;
      }
      note(row.index, source,
           warning_text("segment_trailing_data_left_out",
                        slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                            ms_text(row.held_frames - row.sidecar->frames) + " more than its sidecar and " +
                            slot_name(other(source), row.index) +
                            ", recorded beside it, say was written; that rest is left out"));
      segment.frames = segment.sidecar->frames_written;
      row.held_frames = segment_material_frames(segment);
    }
  }

  // A pause seals both sources at one instant, and both start again at
  // one: between two such boundaries (or the session's start) the two
  // sources hold the same frames. A file with nothing of its own that says
  // what was written (no record; no sidecar, or an earlier checkpoint),
  // holding more than the other source's whole segment of such a stretch,
  // holds bytes appended to it: they are left out.
  void weigh_trailing_between_pauses(SegmentSource source) {
    auto& out = side(source);
    const auto& theirs = side(other(source)).table;
    for (auto& row : out.table) {
      if (!row.segment || row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      const auto twin = std::find_if(theirs.begin(), theirs.end(), [&](const auto& r) { return r.index == row.index; });
      if (twin == theirs.end() || !twin->segment || !final_length(*twin) ||
          row.held_frames <= twin->held_frames + kFramesAgree ||
          (row.sidecar && row.sidecar->frames > twin->held_frames + kFramesAgree) ||
          !sealed_stretch(source, row.index)) {
        continue;
      }
      const auto& theirs_segment = side(other(source)).segments[*twin->segment];
      note(row.index, source,
           warning_text("segment_trailing_data_left_out",
                        slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                            ms_text(row.held_frames - twin->held_frames) + " more than " +
                            slot_name(other(source), row.index) +
                            ", recorded beside it between the same pauses, says was written; that rest is left out"));
      segment.frames = theirs_segment.sample_rate == segment.sample_rate
                           ? theirs_segment.frames
                           : from_export(twin->held_frames, segment.sample_rate);
      row.held_frames = segment_material_frames(segment);
    }
  }

  // The helper closes a segment after the write that brings it to a full
  // segment's frames: a checkpoint that counts as many is its last, and
  // what the file holds beyond it was appended. With no record to weigh
  // against it, that rest is left out.
  void weigh_trailing_past_full_checkpoint(SegmentSource source) {
    auto& out = side(source);
    for (auto& row : out.table) {
      if (!row.segment || !row.sidecar || row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      if (!segment.sidecar || segment.sidecar->frames_written < segment_format::kFramesPerSegment ||
          segment.frames <= segment.sidecar->frames_written + kFramesAgree) {
        continue;
      }
      note(row.index, source,
           warning_text("segment_trailing_data_left_out",
                        slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                            ms_text(row.held_frames - row.sidecar->frames) +
                            " more than its sidecar, which counts a full segment, says was written; that rest is "
                            "left out"));
      segment.frames = segment.sidecar->frames_written;
      row.held_frames = segment_material_frames(segment);
    }
  }

  // Whether a source's index lies between boundaries a pause (or the
  // session's start) sets for both sources: before it neither source has an
  // index, or the pause lies between the index before it and it; and the
  // pause lies between it and the index after it.
  bool sealed_stretch(SegmentSource source, std::uint64_t index) {
    const auto has = [this](SegmentSource from, std::uint64_t i) {
      const auto& table = side(from).table;
      return std::any_of(table.begin(), table.end(), [i](const auto& r) { return r.index == i; });
    };
    const bool first = !has(source, index - 1) && !has(other(source), index - 1);
    return (first || paused_between(source, index - 1)) && paused_between(source, index);
  }

  // Whether a pause lies between index k and k + 1 of both sources: the
  // other source's two lie apart by more than the clock's tolerance, and
  // this source's k ends, or its k + 1 starts, at the same instant as the other's.
  bool paused_between(SegmentSource source, std::uint64_t k) {
    const SegmentSource them = other(source);
    const ClockSpan their_end = clock_span(them, k);
    const ClockSpan their_start = clock_span(them, k + 1);
    const auto apart = ends_by(their_end, their_start, true, true);
    const auto touching = same_instant(their_end, true, their_start, false);
    if (!apart || !*apart || !touching || *touching) return false;
    return same_instant(clock_span(source, k), true, their_end, true).value_or(false) ||
           same_instant(clock_span(source, k + 1), false, their_start, false).value_or(false);
  }

  // The frames a record gives as written, when it counts them at `rate`
  // (a header at another rate is judged later, by the rates).
  std::optional<std::uint64_t> written_frames(SegmentSource source, std::uint64_t index, std::uint32_t rate) const {
    const auto* written = records_written(source);
    if (written == nullptr) return std::nullopt;
    const auto it = written->find(index);
    if (it == written->end() || it->second.frames_rate != rate) return std::nullopt;
    // A record whose frames were set aside counts what its duration and stamps agree on.
    const auto& agreed = agreed_written_[source == SegmentSource::Mic ? 0 : 1];
    if (const auto a = agreed.find(index); a != agreed.end()) return a->second;
    return it->second.value;
  }

  // A record whose frames its own host clock stamps confirm (one that
  // contradicts them was left out before).
  bool stamped(SegmentSource source, std::uint64_t index) const {
    if (in_.manifest == nullptr) return false;
    const auto& spans = source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
    return spans.contains(index);
  }

  // The indices the session's records place: a manifest record's, and a
  // sidecar's wall time where the other source's sidecar of the index
  // confirms it, where every index before it has a known length, or at the
  // session's first file (what was lost before it lies between the
  // session's start and its wall time), within what the other source holds
  // (or in a one-source session), or within the journal's span. A file's
  // own sidecar beyond all of that vouches for nothing: it may be a copy's.
  // Up to the last of them every index is a slot of both sources, the lost
  // ones included; beyond it a bare file name is all that speaks.
  void find_anchors() {
    for (const auto* rows : {&rows_[0], &rows_[1]}) {
      for (const auto& [index, row] : *rows) named_.insert(index);
    }
    const std::set<std::uint64_t>& indices = named_;
    if (indices.empty()) return;
    const auto exact = [this](std::uint64_t index) {
      for (const auto* rows : {&rows_[0], &rows_[1]}) {
        if (const auto it = rows->find(index); it != rows->end() && own_length(it->second)) return true;
      }
      return false;
    };
    // The first file of the session: a sidecar there bounds what was lost before it.
    std::uint64_t first_file = kU64Max;
    for (const auto* rows : {&rows_[0], &rows_[1]}) {
      for (const auto& [index, row] : *rows) {
        if (row.segment || row.unusable) first_file = std::min(first_file, index);
      }
    }
    // The last index each source holds anything at; a source with nothing
    // (a one-source session) bounds nothing.
    std::array<std::uint64_t, 2> last_other{kU64Max, kU64Max};
    for (int i = 0; i < 2; ++i) {
      if (!rows_[i].empty()) last_other[i] = rows_[i].rbegin()->first;
    }
    std::uint64_t expected = std::min<std::uint64_t>(*indices.begin(), 1);
    bool all_known_before = true;
    for (const std::uint64_t index : indices) {
      if (index != expected) all_known_before = false;  // an index no file or record names lies before it
      const auto mic = rows_[0].find(index);
      const auto system = rows_[1].find(index);
      const auto wall = [](const auto& rows, const auto& it) -> const SidecarTimes* {
        if (it == rows.end() || !it->second.sidecar || it->second.sidecar->end_ms == 0) return nullptr;
        return &*it->second.sidecar;
      };
      const SidecarTimes* a = wall(rows_[0], mic);
      const SidecarTimes* b = wall(rows_[1], system);
      const bool confirmed =
          a != nullptr && b != nullptr &&
          (a->end_ms > b->end_ms ? a->end_ms - b->end_ms : b->end_ms - a->end_ms) <= kWallToleranceMs;
      // A lone sidecar beyond everything the other source holds may be a copy's.
      const bool within_other = a != nullptr ? index <= last_other[1] : index <= last_other[0];
      if ((a != nullptr || b != nullptr) && (confirmed || all_known_before || index <= first_file || within_other ||
                                             within_journal(a) || within_journal(b))) {
        counted_walls_.insert(index);
      }
      const bool recorded = (mic != rows_[0].end() && mic->second.record_frames) ||
                            (system != rows_[1].end() && system->second.record_frames);
      if (recorded || counted_walls_.contains(index)) last_anchor_ = index;
      if (!exact(index)) all_known_before = false;
      expected = index + 1;
    }
  }

  // A sidecar whose span lies within the journal's recording lines: the
  // host's record of the session vouches for its times.
  bool within_journal(const SidecarTimes* times) const {
    if (times == nullptr || in_.journal == nullptr || !times->end_utc_ms) return false;
    const auto tolerance = static_cast<std::int64_t>(kWallToleranceMs);
    const std::int64_t start = *times->end_utc_ms - static_cast<std::int64_t>(times->end_ms - times->start_ms);
    return start + tolerance >= in_.journal->first_utc_ms && *times->end_utc_ms <= in_.journal->last_utc_ms + tolerance;
  }

  // ---- The session clock ----

  // Where one index of a source lay: on the sidecars' wall clock (ms into
  // the session) and on the host clock of the manifest's records (ns). Both
  // clocks are one for the two sources.
  struct ClockSpan {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> wall_ms;
    std::optional<RecordedSpan> host_ns;
  };
  ClockSpan clock_span(SegmentSource source, std::uint64_t index) {
    ClockSpan span;
    const auto& rows = rows_of(source);
    if (const auto it = rows.find(index); it != rows.end() && it->second.sidecar && it->second.sidecar->end_ms != 0) {
      span.wall_ms = std::pair{it->second.sidecar->start_ms, it->second.sidecar->end_ms};
    }
    if (in_.manifest != nullptr) {
      const auto& spans =
          source == SegmentSource::Mic ? in_.manifest->times.mic_spans : in_.manifest->times.system_spans;
      if (const auto it = spans.find(index);
          it != spans.end() && records_[source == SegmentSource::Mic ? 0 : 1].contains(index)) {
        span.host_ns = it->second;
      }
    }
    return span;
  }

  // Whether `a` (an end) lies at or before `b` (a start), on a clock both give, within its tolerance:
  // nothing when no clock gives both.
  static std::optional<bool> ends_by(const ClockSpan& a, const ClockSpan& b, bool a_end, bool b_start) {
    if (a.host_ns && b.host_ns) {
      const std::uint64_t x = a_end ? a.host_ns->end_ns : a.host_ns->start_ns;
      const std::uint64_t y = b_start ? b.host_ns->start_ns : b.host_ns->end_ns;
      return x <= y + kHostToleranceMs * 1'000'000;
    }
    if (a.wall_ms && b.wall_ms) {
      const std::uint64_t x = a_end ? a.wall_ms->second : a.wall_ms->first;
      const std::uint64_t y = b_start ? b.wall_ms->first : b.wall_ms->second;
      return x <= y + kClockToleranceMs;
    }
    return std::nullopt;
  }

  // Two instants the same within the clock's tolerance.
  static std::optional<bool> same_instant(const ClockSpan& a, bool a_end, const ClockSpan& b, bool b_end) {
    const auto before = ends_by(a, b, a_end, !b_end);
    const auto after = ends_by(b, a, b_end, !a_end);
    if (!before || !after) return std::nullopt;
    return *before && *after;
  }

  // The other source's index lies after this source's last own index ended:
  // this source lost it, rather than never having had it.
  bool after_source_end(const ClockSpan& own_end, SegmentSource other_source, std::uint64_t index) {
    const ClockSpan theirs = clock_span(other_source, index);
    // It starts where this source ended, or later, and runs on past that end.
    return ends_by(own_end, theirs, true, true).value_or(false) &&
           !ends_by(theirs, own_end, true, false).value_or(true);
  }

  void build_table(SegmentSource source) {
    auto& out = side(source);
    auto& rows = rows_of(source);
    const bool present = source == SegmentSource::Mic ? in_.mic_present : in_.system_present;
    // A source that left nothing (not recorded, or not asked for) has no slots.
    if (rows.empty() && !present) return;
    if (!named_.empty()) {
      const std::set<std::uint64_t>& indices = named_;
      // The helper numbers from 1: what lies before the first named index is lost too.
      std::uint64_t previous = std::min<std::uint64_t>(*indices.begin(), 1);
      const auto& own = rows_of(source);
      const bool has_own = !own.empty();
      const std::uint64_t own_last = has_own ? own.rbegin()->first : 0;
      const ClockSpan own_end = has_own ? clock_span(source, own_last) : ClockSpan{};
      for (const std::uint64_t index : indices) {
        // Beyond the records, what follows them without a gap is the
        // session's too, and what lies between this source's own files.
        if (index > last_anchor_.value_or(0) && index != previous && !own.contains(index)) break;
        // A device change rotates one source alone, so the other's later
        // indices are no loss of this one's unless they lie after its end.
        if (has_own && index > own_last && !after_source_end(own_end, other(source), index)) break;
        if (index >= previous && index - previous <= kMaxFilledRun) {
          for (std::uint64_t i = previous; i < index; ++i) rows[i].index = i;
        }
        rows[index].index = index;
        previous = index + 1;
      }
    }
    for (auto& [index, row] : rows) {
      if (row.rate == 0) row.rate = rate_at_index(source, index, nullptr);
      out.table.push_back(row);
      if (row.sidecar && row.sidecar->end_ms != 0) {
        out.walls[index] =
            RecordedSpan{sat_mul(row.sidecar->start_ms, 1'000'000), sat_mul(row.sidecar->end_ms, 1'000'000)};
      }
    }
  }

  // A header whose rate the evidence of its slot contradicts is damaged:
  // the segment is read at the rate the evidence gives.
  // First by each slot's own evidence, then, once every such header is
  // judged, by the rate the rest of the session shares.
  void judge_rates(SegmentSource source, bool by_session) {
    auto& out = side(source);
    for (auto& row : out.table) {
      if (!row.segment) continue;
      auto& segment = out.segments[*row.segment];
      if (!has_header(segment) || segment.frames == 0) continue;
      const bool judged = std::any_of(segment.warnings.begin(), segment.warnings.end(), [](const auto& w) {
        return std::holds_alternative<recovery::HeaderRateContradicted>(w);
      });
      if (judged) continue;
      auto [rate, by] = by_session ? session_rate(source, segment) : evidence_rate(source, row, segment);
      if (!rate || recovery::rates_agree(*rate, segment.sample_rate)) continue;
      const std::string hz = std::to_string(*rate) + "Hz";
      note(row.index, source,
           warning_text("segment_header_rate_contradicted",
                        slot_name(source, row.index) + " (" + segment.path.string() + "): its header says " +
                            std::to_string(segment.sample_rate) + "Hz, " + by + " " + hz + "; read at " + hz));
      segment.sample_rate = *rate;
      row.rate = *rate;
      row.held_frames = segment_material_frames(segment);
      if (segment.sidecar) row.sidecar = sidecar_times(source, row.index, *segment.sidecar, segment.path, *rate);
    }
  }

  // A header of its own with nothing of its slot to judge it by: the rate
  // every other segment of the session shares, where at its header's rate
  // the source would outlast the session (the other source, or the
  // journal's span when there is no other) and at the shared rate would not.
  std::pair<std::optional<std::uint32_t>, std::string> session_rate(SegmentSource source,
                                                                    const SegmentRecovery& segment) const {
    std::optional<std::uint32_t> shared;
    for (const auto* list : {&side(source).segments, &side(other(source)).segments}) {
      for (const auto& s : *list) {
        if (&s == &segment || !has_header(s) || s.frames == 0) continue;
        if (shared && !recovery::rates_agree(*shared, s.sample_rate)) return {std::nullopt, {}};
        if (!shared) shared = s.sample_rate;
      }
    }
    if (!shared || recovery::rates_agree(*shared, segment.sample_rate)) return {std::nullopt, {}};
    const auto total = [](const Segments& list) {
      std::uint64_t sum = 0;
      for (const auto& s : list) sum = sat_add(sum, segment_material_frames(s));
      return sum;
    };
    // How long the session ran by what else it holds: the other source's
    // audio, the manifest's host clock stamps, the journal less its pauses.
    std::optional<std::uint64_t> session;
    const auto longest = [&session](std::uint64_t frames) { session = std::max(session.value_or(0), frames); };
    if (!side(other(source)).segments.empty()) longest(total(side(other(source)).segments));
    if (in_.manifest != nullptr) {
      if (const auto span = in_.manifest->times.span_ms()) longest(ms_to_frames(*span));
    }
    if (in_.journal != nullptr && in_.journal->last_utc_ms > in_.journal->first_utc_ms) {
      std::uint64_t paused = 0;
      for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
        const auto& p = in_.journal->pauses[i];
        if (!pauses_left_out_.contains(i) && p.end_utc_ms > p.start_utc_ms) {
          paused = sat_add(paused, static_cast<std::uint64_t>(p.end_utc_ms - p.start_utc_ms));
        }
      }
      longest(ms_to_frames(
          sat_sub(static_cast<std::uint64_t>(in_.journal->last_utc_ms - in_.journal->first_utc_ms), paused)));
    }
    if (!session) return {std::nullopt, {}};
    const std::uint64_t as_read = total(side(source).segments);
    SegmentRecovery at_shared = segment;
    at_shared.sample_rate = *shared;
    const std::uint64_t as_shared =
        sat_add(sat_sub(as_read, segment_material_frames(segment)), segment_material_frames(at_shared));
    const auto off = [&session](std::uint64_t frames) {
      return frames > *session ? frames - *session : *session - frames;
    };
    // Other sources may have lost audio too: the shared rate need only come
    // nearer the session's length than the header's, which misses it by more
    // than a second.
    if (off(as_read) <= ms_to_frames(kWallToleranceMs) || off(as_shared) >= off(as_read)) return {std::nullopt, {}};
    return {shared, "the session's other segments"};
  }

  // The rate a whole file's frames have by its slot's other evidence: its
  // sidecar's frames and audio time; its manifest record, when the file
  // holds the frames it records, or in milliseconds, when the file would
  // outlast it (a torn file is shorter, never longer).
  std::pair<std::optional<std::uint32_t>, std::string> evidence_rate(SegmentSource source, const SlotRecord& row,
                                                                     const SegmentRecovery& segment) const {
    // A checkpoint's frames and audio time give the rate at any point of the
    // file's writing, an early one too.
    if (segment.sidecar && vouches(*segment.sidecar) && segment.sidecar->frames_written <= segment.frames) {
      if (const auto rate = sidecar_rate(*segment.sidecar)) return {rate, "its sidecar"};
    }
    if (const auto* written = records_written(source)) {
      if (const auto it = written->find(row.index); it != written->end()) {
        const RecordedLength& length = it->second;
        if (length.frames_rate != 0 && length.value == segment.frames) {
          if (const auto rate = snap(static_cast<double>(length.frames_rate))) return {rate, "its manifest record"};
        }
        // A record in milliseconds also counts a short segment's slot: only a
        // file that would outlast it is judged by it.
        if (length.frames_rate == 0 && length.value >= static_cast<std::uint64_t>(kMinRateAudioMs) &&
            static_cast<double>(row.held_frames) > static_cast<double>(ms_to_frames(length.value)) * 1.02) {
          const double rate = static_cast<double>(segment.frames) * 1000.0 / static_cast<double>(length.value);
          if (const auto snapped = snap(rate)) return {snapped, "its manifest record"};
        }
      }
    }
    return {std::nullopt, {}};
  }

  // ---- Resolution ----

  // The length a source's own evidence fixes for a slot, in the order of
  // trust: the file's audio (or what its sidecar vouches beyond it), the
  // sidecar, the manifest record, an unusable file's size.
  static std::optional<ResolvedSlot> own_length(const SlotRecord& row) {
    if (row.segment && row.held_frames != 0) {
      // A record left standing (none contradicts it) that gives more than
      // the file and its checkpoint tells of a file cut short.
      if (row.record_frames && *row.record_frames > row.held_frames + kFramesAgree &&
          (!row.sidecar || *row.record_frames > row.sidecar->frames)) {
        return ResolvedSlot{row.index, *row.record_frames, SlotBasis::Record};
      }
      if (row.sidecar && row.sidecar->frames > row.held_frames) {
        return ResolvedSlot{row.index, row.sidecar->frames, SlotBasis::Sidecar};
      }
      return ResolvedSlot{row.index, row.held_frames, SlotBasis::File};
    }
    // A checkpoint is a lower bound of what was written; the record, made as
    // the segment closed, its whole length.
    if (row.sidecar && (!row.record_frames || row.sidecar->frames >= *row.record_frames)) {
      return ResolvedSlot{row.index, row.sidecar->frames, SlotBasis::Sidecar};
    }
    if (row.record_frames) return ResolvedSlot{row.index, *row.record_frames, SlotBasis::Record};
    if (row.size_frames && *row.size_frames != 0) return ResolvedSlot{row.index, *row.size_frames, SlotBasis::FileSize};
    return std::nullopt;
  }

  // One session clock for both sources' sidecars: each index's earliest
  // end and latest start, and the offset from it to UTC.
  struct Walls {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> spans;  // index -> (start_ms, end_ms)
    std::optional<std::int64_t> utc_offset_ms;
  };

  Walls source_walls(SegmentSource source) {
    Walls walls;
    for (const auto* out : {&placement_.mic, &placement_.system}) {
      for (const auto& row : out->table) {
        if (!row.sidecar || row.sidecar->end_ms == 0 || !counted_walls_.contains(row.index)) continue;
        if (!walls.utc_offset_ms && row.sidecar->end_utc_ms) {
          walls.utc_offset_ms = *row.sidecar->end_utc_ms - static_cast<std::int64_t>(row.sidecar->end_ms);
        }
        if (out == &side(source))
          walls.spans.insert_or_assign(row.index, std::pair{row.sidecar->start_ms, row.sidecar->end_ms});
      }
    }
    // A source's lost slots lie between its own segments; the other source's
    // wall stands in for one of its own segments whose sidecar is gone only
    // where the session clock does not show that the two cover different
    // stretches (the other source rotates on its own at a device change).
    for (const auto& row : side(other(source)).table) {
      if (!row.sidecar || row.sidecar->end_ms == 0 || !counted_walls_.contains(row.index) ||
          walls.spans.contains(row.index)) {
        continue;
      }
      const auto& own = side(source).table;
      const bool held = std::any_of(own.begin(), own.end(), [&](const auto& r) { return r.index == row.index; });
      if (held && covers_same_stretch(source, row.index, row.index).value_or(true)) {
        walls.spans.emplace(row.index, std::pair{row.sidecar->start_ms, row.sidecar->end_ms});
      }
    }
    // Wall times run forward with the indices: a span that starts well
    // before an earlier index ended is no record of its index (a copy's).
    std::optional<std::uint64_t> end;
    for (auto it = walls.spans.begin(); it != walls.spans.end();) {
      if (end && it->second.first + kWallToleranceMs < *end) {
        it = walls.spans.erase(it);
        continue;
      }
      end = it->second.second;
      ++it;
    }
    return walls;
  }

  // The journal's pauses within [from_ms, to_ms) of the session clock.
  std::uint64_t paused_ms(const Walls& walls, std::uint64_t from_ms, std::uint64_t to_ms) const {
    if (in_.journal == nullptr || !walls.utc_offset_ms || to_ms <= from_ms) return 0;
    const std::int64_t from = *walls.utc_offset_ms + static_cast<std::int64_t>(from_ms);
    const std::int64_t to = *walls.utc_offset_ms + static_cast<std::int64_t>(to_ms);
    std::uint64_t paused = 0;
    for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
      if (pauses_left_out_.contains(i)) continue;
      const auto& pause = in_.journal->pauses[i];
      const std::int64_t start = std::max(pause.start_utc_ms, from);
      const std::int64_t end = std::min(pause.end_utc_ms, to);
      if (end > start) paused = sat_add(paused, static_cast<std::uint64_t>(end - start));
    }
    return paused;
  }

  // A slot whose length two pieces of its own evidence agree on: its file
  // and its sidecar or record, or a lost file's sidecar and record.
  static bool final_length(const SlotRecord& row) {
    const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
    const bool held = row.segment && row.held_frames != 0;
    if (held && row.sidecar && agree(row.sidecar->frames, row.held_frames)) return true;
    if (held && row.record_frames && agree(*row.record_frames, row.held_frames)) return true;
    return row.sidecar && row.record_frames && agree(row.sidecar->frames, *row.record_frames);
  }

  // A segment opened as the recording ended: its header, no sample, and
  // nothing of the session that says more. It takes no time.
  static bool opened_at_the_end(const SlotRecord& row, const SourcePlacement& out) {
    return row.segment && has_header(out.segments[*row.segment]) && row.held_frames == 0 && !row.sidecar &&
           !row.record_frames && &row == &out.table.back();
  }

  // Whether the other source's indices [first, last] cover the same stretch
  // of the session clock as this source's lost ones: the stretch starts at a
  // boundary both share (this source's index before it ended where the
  // other's first one starts, or where the other's index before it ended;
  // or neither source has an index before it), and ends at one both share
  // likewise (or this source ends with it). Nothing when no clock tells.
  std::optional<bool> covers_same_stretch(SegmentSource source, std::uint64_t first, std::uint64_t last) {
    const SegmentSource them = other(source);
    const auto has = [this](SegmentSource from, std::uint64_t index) {
      const auto& table = side(from).table;
      return std::any_of(table.begin(), table.end(), [index](const auto& r) { return r.index == index; });
    };
    // Any candidate true: true; every one false: false; else nothing.
    const auto any = [](std::initializer_list<std::optional<bool>> candidates) {
      bool untold = false;
      for (const auto& c : candidates) {
        if (c && *c) return std::optional<bool>(true);
        untold = untold || !c;
      }
      return untold ? std::nullopt : std::optional<bool>(false);
    };
    // The boundary before the stretch: this source's index before it ended
    // where the other's first starts (or a pause the journal records lies
    // between), or both sources' indices before it ended together.
    std::optional<bool> starts;
    if (!has(source, first - 1)) {
      starts = !has(them, first - 1);
    } else {
      const ClockSpan before = clock_span(source, first - 1);
      auto met = meets(before, clock_span(them, first));
      // A pause seals both sources: where the other did not pause, neither did this one.
      if (!met && same_instant(clock_span(them, first - 1), true, clock_span(them, first), false).value_or(false)) {
        met = false;
      }
      starts = any({met, same_instant(before, true, clock_span(them, first - 1), true)});
    }
    std::optional<bool> ends = true;
    if (has(source, last + 1)) {
      const ClockSpan after = clock_span(source, last + 1);
      auto met = meets(clock_span(them, last), after);
      if (!met && same_instant(clock_span(them, last), true, clock_span(them, last + 1), false).value_or(false)) {
        met = false;
      }
      ends = any({met, same_instant(after, false, clock_span(them, last + 1), false)});
    }
    if ((starts && !*starts) || (ends && !*ends)) return false;
    if (starts && ends) return true;
    return std::nullopt;
  }

  // Whether the span `a` ends where `b` starts on the session clock,
  // directly or across the pauses the journal records between them; nothing
  // when no clock gives both, or a gap lies between and no journal tells
  // whether it was a pause.
  std::optional<bool> meets(const ClockSpan& a, const ClockSpan& b) const {
    const auto direct = same_instant(a, true, b, false);
    if (!direct || *direct || !a.wall_ms || !b.wall_ms || b.wall_ms->first <= a.wall_ms->second) return direct;
    if (in_.journal == nullptr || !utc_offset_) return std::nullopt;
    Walls clock;
    clock.utc_offset_ms = utc_offset_;
    const std::uint64_t gap = b.wall_ms->first - a.wall_ms->second;
    const std::uint64_t paused = paused_ms(clock, a.wall_ms->second, b.wall_ms->first);
    return (gap > paused ? gap - paused : paused - gap) <= kClockToleranceMs;
  }

  void resolve() {
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) resolve_source(source);
    journal_pauses_used_ = in_.journal != nullptr && !in_.journal->pauses.empty();
  }

  // The journal's pause lines that its other lines contradict, and the
  // pauses a segment's recording runs through (a pause seals both
  // sources), are named and left out.
  void weigh_journal_pauses() {
    if (in_.journal == nullptr) return;
    const std::string journal = std::string(journal::kJournalFileName) + ": pause epoch ";
    for (const auto& fault : in_.journal->left_out) {
      note(kU64Max, SegmentSource::Mic,
           warning_text("journal_pause_left_out", journal + std::to_string(fault.epoch) + " " + fault.why));
    }
    for (const auto* out : {&placement_.mic, &placement_.system}) {
      for (const auto& row : out->table) {
        if (!utc_offset_ && row.sidecar && row.sidecar->end_ms != 0 && row.sidecar->end_utc_ms) {
          utc_offset_ = *row.sidecar->end_utc_ms - static_cast<std::int64_t>(row.sidecar->end_ms);
        }
      }
    }
    if (!utc_offset_) return;
    const std::optional<std::int64_t>& utc_offset = utc_offset_;
    const auto tolerance = static_cast<std::int64_t>(kClockToleranceMs);
    for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
      const auto& pause = in_.journal->pauses[i];
      for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
        const auto through = std::find_if(side(source).table.begin(), side(source).table.end(), [&](const auto& row) {
          if (!row.sidecar || row.sidecar->end_ms == 0 || !counted_walls_.contains(row.index)) return false;
          const std::int64_t start = *utc_offset + static_cast<std::int64_t>(row.sidecar->start_ms);
          const std::int64_t end = *utc_offset + static_cast<std::int64_t>(row.sidecar->end_ms);
          return start + tolerance <= pause.start_utc_ms && pause.end_utc_ms + tolerance <= end;
        });
        if (through == side(source).table.end() || !pauses_left_out_.insert(i).second) continue;
        note(kU64Max, SegmentSource::Mic,
             warning_text("journal_pause_left_out",
                          journal + std::to_string(pause.epoch) + " lies within " + slot_name(source, through->index) +
                              "'s recording, which a pause would have sealed; it is left out"));
      }
    }
  }

  void resolve_source(SegmentSource source) {
    auto& out = side(source);
    std::map<std::uint64_t, ResolvedSlot> resolved;
    std::map<std::uint64_t, ResolvedSlot> theirs;
    for (const auto& row : side(other(source)).table) {
      if (const auto own = own_length(row)) theirs.emplace(row.index, *own);
    }
    std::vector<std::uint64_t> unknown;
    for (const auto& row : out.table) {
      if (const auto own = own_length(row)) {
        resolved.emplace(row.index, *own);
      } else if (!opened_at_the_end(row, out)) {
        unknown.push_back(row.index);
      }
    }
    // What a torn file or an early checkpoint gives is a lower bound: the
    // other source's segment of the same stretch, where the clock shows it
    // is that (its neighbours' boundaries are this source's), gives more.
    for (const auto& row : out.table) {
      const auto own = resolved.find(row.index);
      const auto twin = theirs.find(row.index);
      if (own == resolved.end() || twin == theirs.end() || final_length(row) ||
          twin->second.frames <= sat_add(own->second.frames, ms_to_frames(kLowerBoundSlackMs))) {
        continue;
      }
      const auto& table = out.table;
      const bool followed =
          std::any_of(table.begin(), table.end(), [&](const auto& r) { return r.index == row.index + 1; });
      if (followed && covers_same_stretch(source, row.index, row.index).value_or(false)) {
        own->second = {row.index, twin->second.frames, SlotBasis::OtherSource};
      }
    }
    // A run of lost indices takes the other source's lengths unless the
    // session clock shows its segments of those indices cover another stretch.
    for (std::size_t i = 0; i < unknown.size();) {
      if (!theirs.contains(unknown[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j + 1 < unknown.size() && unknown[j + 1] == unknown[j] + 1 && theirs.contains(unknown[j + 1])) ++j;
      const auto covers = covers_same_stretch(source, unknown[i], unknown[j]);
      for (std::size_t k = i; k <= j && covers.value_or(true); ++k) {
        resolved[unknown[k]] = {unknown[k], theirs.at(unknown[k]).frames, SlotBasis::OtherSource};
      }
      i = j + 1;
    }
    // The rest: bounded, where this source's walls stand on both sides, by
    // the time between them less the journal's pauses and the known slots
    // among them; the first slots by the session's start, the last ones (no
    // wall after them) by the journal's end.
    const Walls walls = source_walls(source);
    std::vector<std::uint64_t> left;
    for (const auto index : unknown) {
      if (!resolved.contains(index)) left.push_back(index);
    }
    std::map<std::uint64_t, std::uint32_t> rates;
    for (const auto& row : out.table) rates.emplace(row.index, row.rate);
    for (auto it = left.begin(); it != left.end();) {
      const std::uint64_t k = *it;
      const auto after = walls.spans.upper_bound(k);
      const auto before = after == walls.spans.begin() ? walls.spans.end() : std::prev(after);
      const std::uint64_t low_index = before == walls.spans.end() ? 0 : before->first;
      const std::uint64_t from_ms = before == walls.spans.end() ? 0 : before->second.second;
      std::optional<std::uint64_t> to_ms;
      std::uint64_t high_index = kU64Max;
      if (after != walls.spans.end()) {
        to_ms = after->second.first;
        high_index = after->first;
      } else if (in_.journal != nullptr && walls.utc_offset_ms && in_.journal->last_utc_ms > *walls.utc_offset_ms) {
        to_ms = static_cast<std::uint64_t>(in_.journal->last_utc_ms - *walls.utc_offset_ms);
      }
      std::vector<std::uint64_t> run;
      while (it != left.end() && *it < high_index) run.push_back(*it++);
      if (!to_ms || *to_ms <= from_ms) continue;
      const std::uint64_t gap_ms = *to_ms - from_ms - std::min(*to_ms - from_ms, paused_ms(walls, from_ms, *to_ms));
      std::uint64_t budget = ms_to_frames(gap_ms);
      for (auto f = resolved.upper_bound(low_index); f != resolved.end() && f->first < high_index; ++f) {
        budget = sat_sub(budget, f->second.frames);
      }
      // A lost segment took some time: a run the bound leaves no time for
      // is no run of the recording's (a copy's far index), and stays unknown.
      if (budget < run.size() * kExportFramesPerMs) continue;
      // Earlier slots first, each at most a full segment: none is given less than it had.
      for (const std::uint64_t index : run) {
        const std::uint64_t given = std::min(budget, default_slot_frames(rates[index]));
        budget -= given;
        resolved[index] = {index, given, SlotBasis::Walls};
      }
    }
    for (const auto& row : out.table) {
      const auto it = resolved.find(row.index);
      out.slots_resolved.push_back(it != resolved.end() ? it->second : ResolvedSlot{row.index, 0, SlotBasis::Unknown});
    }
  }

  // ---- The result: slots, segments' own lengths, and names ----

  // What gave a slot its length, as a phrase ending in its verb.
  std::string gives(SegmentSource source, const ResolvedSlot& slot) const {
    switch (slot.basis) {
      case SlotBasis::Sidecar:
        return "its sidecar vouches for";
      case SlotBasis::Record:
        return "its manifest record gives";
      case SlotBasis::FileSize:
        return "its file's size gives";
      case SlotBasis::OtherSource:
        return slot_name(other(source), slot.index) + ", recorded beside it, gives";
      case SlotBasis::Walls:
        return std::string("its neighbours' wall times leave") +
               (journal_pauses_used_ ? ", less the journal's pauses" : "");
      case SlotBasis::File:
      case SlotBasis::Unknown:
        break;
    }
    return {};
  }

  void apply(SegmentSource source) {
    auto& out = side(source);
    const std::uint64_t last_segment = out.segments.empty() ? 0 : out.segments.back().index;
    const std::uint64_t first_segment = out.segments.empty() ? kU64Max : out.segments.front().index;
    for (std::size_t i = 0; i < out.table.size(); ++i) {
      const SlotRecord& row = out.table[i];
      const ResolvedSlot& slot = out.slots_resolved[i];
      const bool past_audio = out.segments.empty() || row.index > last_segment;
      const std::string name = slot_name(source, row.index);
      if (row.segment) {
        auto& segment = out.segments[*row.segment];
        if (slot.basis != SlotBasis::Unknown) out.slots[row.index] = slot.frames;
        // A record of a wall duration only (no host clock stamps) may well be
        // longer than what the device delivered: the slot keeps it, unnamed,
        // and the file its own length.
        if (slot.basis == SlotBasis::File || (slot.basis == SlotBasis::Record && !row.record_stamped)) continue;
        if (slot.basis == SlotBasis::Unknown) {
          // A header and no sample, and nothing that says more: a segment opened
          // as the recording ended, whole in what it holds.
          if (has_header(segment)) continue;
          note(row.index, source,
               warning_text("unusable_segment_left_out",
                            name + " (" + segment.path.string() + "): it holds no audio; its length is unknown"));
          continue;
        }
        // Its own length, so that it keeps its place even as its source's last.
        segment.checkpoint_frames = std::max(segment.frames, from_export(slot.frames, segment.sample_rate));
        note(row.index, source,
             warning_text("segment_shorter_than_checkpoint",
                          name + " (" + segment.path.string() + ") holds " + ms_text(row.held_frames) + " of the " +
                              ms_text(slot.frames) + " " + gives(source, slot) + "; the rest of its place is silence"));
        continue;
      }
      if (slot.basis != SlotBasis::Unknown) out.slots[row.index] = slot.frames;
      const std::string keeps = past_audio ? "; the source's audio ends before it, so nothing of it is kept"
                                           : "; its place keeps " + ms_text(slot.frames) + " of silence";
      if (row.unusable) {
        const UnusableSegment& unusable = *unusable_paths_.at({source, row.index});
        std::string text = name + " (" + unusable.path.string() + "): " + unusable.reason;
        if (slot.basis == SlotBasis::Unknown) {
          text += "; its length is unknown";
          if (row.index < first_segment) out.first_unknown = std::min(out.first_unknown.value_or(row.index), row.index);
        } else {
          text += keeps;
          if (!past_audio && (slot.basis == SlotBasis::OtherSource || slot.basis == SlotBasis::Walls)) {
            text += ", as " + gives(source, slot);
          }
        }
        note(row.index, source, warning_text("unusable_segment_left_out", text));
        continue;
      }
      // No file and no sidecar of this source.
      if (slot.basis == SlotBasis::OtherSource && !past_audio) {
        note(row.index, source,
             warning_text("segment_slot_from_other_source",
                          name + ": " + ms_text(slot.frames) + " of silence, the length of " +
                              slot_name(other(source), row.index) + ", recorded beside it"));
        continue;
      }
      if (slot.basis == SlotBasis::Unknown) {
        // A run of such indices is named once.
        std::size_t last = i;
        while (last + 1 < out.table.size() && out.slots_resolved[last + 1].basis == SlotBasis::Unknown &&
               !out.table[last + 1].segment && !out.table[last + 1].unusable &&
               out.table[last + 1].index == out.table[last].index + 1) {
          ++last;
        }
        const bool run = last != i;
        std::string text = (run ? std::string(recovery::source_dir_name(source)) + " segments " +
                                      std::to_string(row.index) + "-" + std::to_string(out.table[last].index) +
                                      ": their files and sidecars are gone; nothing records their length"
                                : name + ": its file and sidecar are gone; nothing records its length");
        if (row.index < first_segment && !out.segments.empty()) {
          text += run ? ", so the source starts after them" : ", so the source starts after it";
        }
        note(row.index, source, warning_text("segment_missing", text));
        i = last;
        continue;
      }
      std::string text = name + ": its file and sidecar are gone";
      { text += keeps + (past_audio ? "" : ", as " + gives(source, slot)); }
      note(row.index, source, warning_text("segment_missing", text));
    }
  }

  const PlacementInput& in_;
  SessionPlacement placement_;
  std::set<std::uint32_t> known_rates_;
  std::array<SlotMap, 2> records_;                           // the manifest's slots, bounded: mic, system
  // The frames, at their record's rate, of the records set aside whose duration and stamps agree: mic, system.
  std::array<std::map<std::uint64_t, std::uint64_t>, 2> agreed_written_;
  std::array<std::map<std::uint64_t, SlotRecord>, 2> rows_;  // mic, system
  std::set<std::uint64_t> counted_walls_;  // indices whose sidecars' wall times bound their neighbours
  std::optional<std::uint64_t> last_anchor_;
  std::set<std::uint64_t> named_;  // the indices either source has something of its own at
  std::map<std::pair<SegmentSource, std::uint64_t>, const UnusableSegment*> unusable_paths_;
  std::vector<std::pair<std::pair<std::uint64_t, int>, std::string>> findings_;
  bool journal_pauses_used_ = false;
  std::optional<std::int64_t> utc_offset_;  // the sidecars' wall clock to UTC
  std::set<std::size_t> pauses_left_out_;   // the journal's pauses a segment's recording runs through
};

}  // namespace

SessionPlacement place_session(const PlacementInput& input) { return Placer(input).run(); }

std::size_t plan_warning_count(const std::vector<recovery::RecoveryWarning>& warnings,
                               const SessionPlacement& placement) {
  const auto about_a_slot = static_cast<std::size_t>(std::count_if(
      warnings.begin(), warnings.end(), [](const auto& w) { return std::holds_alternative<UnusableSegment>(w); }));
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
