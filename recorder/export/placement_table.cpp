// The placement's first stage: what the session says of every index of
// each source, its evidence weighed before anything reads a length from it.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/layout.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/report.h"
#include "recorder/export/timeline.h"
#include "recorder/recovery/caf.h"
#include "segment_format/segment_format.h"

namespace recorder::exporter::placement_detail {
namespace {

using recovery::CheckpointSidecar;
using recovery::SegmentRecovery;
using recovery::UnusableSegment;
using Segments = std::vector<SegmentRecovery>;

// Indices between two that the session names are filled in up to this many;
// a wider jump comes from a file name, not a recording, and stays unknown.
constexpr std::uint64_t kMaxFilledRun = 1000;
// A sidecar's audio time shorter than this gives no rate worth judging a header by.
constexpr std::int64_t kMinRateAudioMs = 100;

// Rates a recording is made at; a rate the evidence gives is one of these,
// or one the session's own headers and records use, within 2 %.
constexpr std::array<std::uint32_t, 11> kCommonRates{8000,  11025, 12000, 16000, 22050, 24000,
                                                     32000, 44100, 48000, 88200, 96000};

class TableBuilder {
 public:
  explicit TableBuilder(const PlacementInput& input) : in_(input) { t_.input = &input; }

  PlacementTable run() && {
    collect_rates();
    for (const SegmentSource source : kSources) {
      t_.of(source).segments = input_list(source);
      adopt_renamed(source);
    }
    read_at_session_rate();
    bound_records();
    for (const SegmentSource source : kSources) own_rows(source);
    weigh_wall_clocks();
    for (const SegmentSource source : kSources) weigh_records(source);
    find_anchors();
    for (const SegmentSource source : kSources) extend_rows(source);
    weigh_journal_pauses();
    for (const bool by_session : {false, true}) {
      for (const SegmentSource source : kSources) judge_rates(source, by_session);
    }
    for (const SegmentSource source : kSources) {
      weigh_trailing_by_other(source);
      weigh_trailing_between_pauses(source);
      weigh_trailing_by_pauses(source);
    }
    return std::move(t_);
  }

 private:
  const SlotMap* record_slots(SegmentSource source) const {
    if (in_.manifest == nullptr) return nullptr;
    return source == SegmentSource::Mic ? &in_.manifest->mic_slots : &in_.manifest->system_slots;
  }
  const RecordedLengths* records_written(SegmentSource source) const {
    if (in_.manifest == nullptr) return nullptr;
    return source == SegmentSource::Mic ? &in_.manifest->mic_records : &in_.manifest->system_records;
  }
  void note(std::uint64_t index, SegmentSource source, std::string text) {
    t_.findings.push_back({index, source, std::move(text)});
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
      for (const auto& segment : source == from ? t_.of(from).segments : input_list(from)) {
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

  // ---- The table ----

  // A file named as one segment whose sidecar, moved with it, names another
  // that has no file of its own: the recording's own record places it.
  void adopt_renamed(SegmentSource source) {
    auto& segments = t_.of(source).segments;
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
      t_.of(source).records = *slots;
      SlotMap own;
      for (const auto& segment : t_.of(source).segments) own[segment.index] = segment_own_frames(segment);
      for (const auto& warning : in_.warnings) {
        const auto* unusable = std::get_if<UnusableSegment>(&warning);
        if (unusable == nullptr || unusable->source != source || !unusable->data_bytes) continue;
        own[unusable->index] = to_export(*unusable->data_bytes / recovery::kCafBytesPerFrame,
                                         rate_at_index(source, unusable->index, nullptr));
      }
      auto& bounded = t_.of(source).records;
      std::set<std::uint64_t> stamped_instead;
      for (const auto& record : bound_manifest_slots(bounded, own, t_.of(source).segments)) {
        std::string text = slot_name(source, record.index) + ": its manifest record claims " +
                           written_length(source, record) + ", more than a segment holds; ";
        // With no file, its duration and host clock stamps, where they agree, outvote its frames.
        const auto agreed = record.kept_frames ? std::nullopt : record_duration_agreed(source, record.index);
        if (record.kept_frames) {
          text += "its place keeps the " + ms_text(*record.kept_frames) + " its file gives";
        } else if (agreed) {
          text += "the index takes the " + std::to_string(*agreed / 1'000'000) +
                  "ms its duration and host clock stamps agree on";
          bounded[record.index] = stamped_frames(source, record.index, *agreed);
          stamped_instead.insert(record.index);
        } else {
          text += "the index takes no length from it";
        }
        note(record.index, source, warning_text("manifest_record_bounded", text));
      }
      for (auto it = bounded.begin(); it != bounded.end();) {
        const auto why = stamped_instead.contains(it->first) ? std::nullopt : record_contradiction(source, it->first);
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
          it->second = stamped_frames(source, it->first, *agreed);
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

  // A record's stamped span (ns) as export frames: to the nearest frame at
  // the record's rate (the stamps count the frames' own time), then to the
  // export rate as frames convert.
  std::uint64_t stamped_frames(SegmentSource source, std::uint64_t index, std::uint64_t span_ns) const {
    const std::uint64_t rate = std::min<std::uint64_t>(records_written(source)->at(index).frames_rate, 0xFFFFFFFFU);
    return to_export(frames_in(span_ns, rate), static_cast<std::uint32_t>(rate));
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
    sidecar_paths_[{side_of(source), index}] = std::filesystem::path(segment_path).replace_extension("checkpoint");
    if (walls_left_out_.contains({side_of(source), index})) return times;
    if (const auto span = sidecar_span(sidecar, rate)) {
      times.start_ms = span->start_ns / 1'000'000;
      times.end_ms = span->end_ns / 1'000'000;
      times.end_utc_ms = parse_utc_ms(sidecar.checkpoint_at_utc);
    }
    return times;
  }

  // The rows of the indices a source has something of its own at: a
  // segment file, an unusable one (or a lost file's sidecar), a record.
  void own_rows(SegmentSource source) {
    auto& out = t_.of(source);
    auto& rows = out.rows;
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
      t_.of(source).unusable[unusable->index] = unusable;
    }
    for (const auto& [index, frames] : t_.of(source).records) {
      SlotRecord& row = rows[index];
      row.index = index;
      row.record_frames = frames;
      row.record_stamped = stamped(source, index);
    }
  }

  // Every sidecar is written with its wall time on the session clock and
  // its UTC time, one moment: all of a session's give one offset between
  // the two clocks. A sidecar whose offset none of the others share, where
  // others share one, has a wall time (or UTC time) that is no record of
  // the session's clock: its times are named and left out, its frames kept.
  void weigh_wall_clocks() {
    struct Stamp {
      int side;
      std::uint64_t index;
      std::int64_t offset;
    };
    std::vector<Stamp> stamps;
    for (const SegmentSource source : kSources) {
      for (const auto& [index, row] : t_.of(source).rows) {
        if (const auto offset = row.sidecar ? utc_offset(*row.sidecar) : std::nullopt) {
          stamps.push_back({side_of(source), index, *offset});
        }
      }
    }
    const auto agree = [](std::int64_t a, std::int64_t b) {
      return (a > b ? a - b : b - a) <= static_cast<std::int64_t>(kWallToleranceMs);
    };
    std::vector<std::pair<Stamp, std::int64_t>> outliers;  // and the offset two others share
    for (const auto& stamp : stamps) {
      const bool shared = std::any_of(stamps.begin(), stamps.end(),
                                      [&](const Stamp& s) { return &s != &stamp && agree(s.offset, stamp.offset); });
      if (shared) continue;
      // Two others that agree with each other, not with it.
      const auto others = std::find_if(stamps.begin(), stamps.end(), [&](const Stamp& a) {
        return &a != &stamp && std::any_of(stamps.begin(), stamps.end(), [&](const Stamp& b) {
          return &b != &stamp && &b != &a && agree(a.offset, b.offset);
        });
      });
      if (others != stamps.end()) outliers.emplace_back(stamp, others->offset);
    }
    for (const auto& [stamp, shared_offset] : outliers) {
      const SegmentSource source = stamp.side == 0 ? SegmentSource::Mic : SegmentSource::System;
      SidecarTimes& times = *t_.of(source).rows.at(stamp.index).sidecar;
      const std::int64_t off =
          stamp.offset > shared_offset ? stamp.offset - shared_offset : shared_offset - stamp.offset;
      note(stamp.index, source,
           warning_text("sidecar_wall_time_left_out",
                        slot_name(source, stamp.index) + "'s sidecar (" +
                            sidecar_paths_.at({stamp.side, stamp.index}).string() + ") puts its checkpoint " +
                            std::to_string(off) +
                            "ms off the clock the session's other sidecars share; its times are left out"));
      walls_left_out_.insert({stamp.side, stamp.index});
      times.start_ms = times.end_ms = 0;
      times.end_utc_ms.reset();
    }
  }

  // Where a segment's file and its sidecar agree, a record that claims more
  // is contradicted by both, and left out. Where the sidecar and the record
  // agree on less than the file holds, what lies beyond is no recording's
  // (bytes appended to the file), and is left out.
  void weigh_records(SegmentSource source) {
    auto& out = t_.of(source);
    auto& records = t_.of(source).records;
    const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
    for (auto& [index, row] : t_.of(source).rows) {
      if (!row.segment) continue;
      auto& segment = out.segments[*row.segment];
      if (!row.record_frames) {
        leave_out_past_rotation(source, row, segment);
        continue;
      }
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

  // A sidecar that counts a full segment's frames was written as the
  // segment rotated, after its last write: what its file holds beyond that
  // is no recording's (bytes appended to the file), and is left out.
  void leave_out_past_rotation(SegmentSource source, SlotRecord& row, SegmentRecovery& segment) {
    if (!row.sidecar || !segment.sidecar) return;
    const std::uint64_t vouched = segment.sidecar->frames_written;
    if (vouched < segment_format::kFramesPerSegment || segment.frames <= vouched) return;
    segment.frames = vouched;
    const std::uint64_t held = segment_material_frames(segment);
    note(row.index, source,
         warning_text("segment_trailing_data_left_out",
                      slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                          ms_text(row.held_frames - held) +
                          " more than its sidecar, written as it rotated, says was written; that rest is left out"));
    row.held_frames = held;
  }

  // The frames a record gives as written, when it counts them at `rate`
  // (a header at another rate is judged later, by the rates): where its
  // duration and host clock stamps agree against its frames, what they span.
  std::optional<std::uint64_t> written_frames(SegmentSource source, std::uint64_t index, std::uint32_t rate) const {
    const auto* written = records_written(source);
    if (written == nullptr) return std::nullopt;
    const auto it = written->find(index);
    if (it == written->end() || it->second.frames_rate != rate) return std::nullopt;
    if (record_contradiction(source, index)) {
      const auto agreed = record_duration_agreed(source, index);
      if (!agreed) return std::nullopt;
      return frames_in(*agreed, rate);
    }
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
    for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
      for (const auto& [index, row] : *rows) named_.insert(index);
    }
    const std::set<std::uint64_t>& indices = named_;
    if (indices.empty()) return;
    const auto exact = [this](std::uint64_t index) {
      for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
        if (const auto it = rows->find(index); it != rows->end() && own_length(it->second)) return true;
      }
      return false;
    };
    // The first file of the session: a sidecar there bounds what was lost before it.
    std::uint64_t first_file = kU64Max;
    for (const auto* rows : {&t_.sources[0].rows, &t_.sources[1].rows}) {
      for (const auto& [index, row] : *rows) {
        if (row.segment || row.unusable) first_file = std::min(first_file, index);
      }
    }
    // The last index each source holds anything at; a source with nothing
    // (a one-source session) bounds nothing.
    std::array<std::uint64_t, 2> last_other{kU64Max, kU64Max};
    for (int i = 0; i < 2; ++i) {
      if (!t_.sources[i].rows.empty()) last_other[i] = t_.sources[i].rows.rbegin()->first;
    }
    std::uint64_t expected = std::min<std::uint64_t>(*indices.begin(), 1);
    bool all_known_before = true;
    std::uint64_t latest_counted_end = 0;  // of the counted sidecars so far
    for (const std::uint64_t index : indices) {
      if (index != expected) all_known_before = false;  // an index no file or record names lies before it
      const auto mic = t_.sources[0].rows.find(index);
      const auto system = t_.sources[1].rows.find(index);
      const auto wall = [](const auto& rows, const auto& it) -> const SidecarTimes* {
        if (it == rows.end() || !it->second.sidecar || it->second.sidecar->end_ms == 0) return nullptr;
        return &*it->second.sidecar;
      };
      const SidecarTimes* a = wall(t_.sources[0].rows, mic);
      const SidecarTimes* b = wall(t_.sources[1].rows, system);
      const bool confirmed =
          a != nullptr && b != nullptr &&
          (a->end_ms > b->end_ms ? a->end_ms - b->end_ms : b->end_ms - a->end_ms) <= kWallToleranceMs;
      // A lone sidecar beyond everything the other source holds may be a
      // copy's, unless its clock runs on from the session's: a copy's starts
      // back where the segment it copies lay.
      const bool within_other = a != nullptr ? index <= last_other[1] : index <= last_other[0];
      const auto runs_on = [&](const SidecarTimes* times) {
        return times != nullptr && latest_counted_end != 0 && times->start_ms + kWallToleranceMs >= latest_counted_end;
      };
      if ((a != nullptr || b != nullptr) && (confirmed || all_known_before || index <= first_file || within_other ||
                                             within_journal(a) || within_journal(b) || runs_on(a) || runs_on(b))) {
        t_.counted_walls.insert(index);
        for (const SidecarTimes* times : {a, b}) {
          if (times != nullptr) latest_counted_end = std::max(latest_counted_end, times->end_ms);
        }
      }
      const bool recorded = (mic != t_.sources[0].rows.end() && mic->second.record_frames) ||
                            (system != t_.sources[1].rows.end() && system->second.record_frames);
      if (recorded || t_.counted_walls.contains(index)) last_anchor_ = index;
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

  void extend_rows(SegmentSource source) {
    auto& rows = t_.of(source).rows;
    const bool present = source == SegmentSource::Mic ? in_.mic_present : in_.system_present;
    // A source that left nothing (not recorded, or not asked for) has no slots.
    if (rows.empty() && !present) return;
    if (!named_.empty()) {
      const std::set<std::uint64_t>& indices = named_;
      // The helper numbers from 1: what lies before the first named index is lost too.
      std::uint64_t previous = std::min<std::uint64_t>(*indices.begin(), 1);
      const auto& own = t_.of(source).rows;
      const bool has_own = !own.empty();
      const std::uint64_t own_last = has_own ? own.rbegin()->first : 0;
      const ClockSpan own_end = has_own ? SessionClock(t_).span(source, own_last) : ClockSpan{};
      for (const std::uint64_t index : indices) {
        // Beyond the records, what follows them without a gap is the
        // session's too, and what lies between this source's own files.
        if (index > last_anchor_.value_or(0) && index != previous && !own.contains(index)) break;
        // A device change rotates one source alone, so the other's later
        // indices are no loss of this one's unless they lie after its end.
        if (has_own && index > own_last && !SessionClock(t_).after_source_end(own_end, other(source), index)) break;
        if (index >= previous && index - previous <= kMaxFilledRun) {
          for (std::uint64_t i = previous; i < index; ++i) rows[i].index = i;
        }
        rows[index].index = index;
        previous = index + 1;
      }
    }
    for (auto& [index, row] : rows) {
      if (row.rate == 0) row.rate = rate_at_index(source, index, nullptr);
    }
  }

  // A header whose rate the evidence of its slot contradicts is damaged:
  // the segment is read at the rate the evidence gives.
  // First by each slot's own evidence, then, once every such header is
  // judged, by the rate the rest of the session shares.
  void judge_rates(SegmentSource source, bool by_session) {
    auto& out = t_.of(source);
    for (auto& [index, row] : out.rows) {
      if (!row.segment) continue;
      auto& segment = out.segments[*row.segment];
      if (!has_header(segment) || segment.frames == 0) continue;
      const bool judged = std::any_of(segment.warnings.begin(), segment.warnings.end(), [](const auto& w) {
        return std::holds_alternative<recovery::HeaderRateContradicted>(w);
      });
      if (judged) continue;
      // A header its own slot's evidence confirms stands, whatever the rest of the session shares.
      if (const auto own = evidence_rate(source, row, segment).first;
          by_session && own && recovery::rates_agree(*own, segment.sample_rate)) {
        continue;
      }
      auto [rate, by] = by_session ? session_rate(source, segment) : evidence_rate(source, row, segment);
      if (!rate || recovery::rates_agree(*rate, segment.sample_rate)) continue;
      read_at(source, segment, *rate, by);
      row.rate = *rate;
      row.held_frames = segment_material_frames(segment);
      if (segment.sidecar) row.sidecar = sidecar_times(source, row.index, *segment.sidecar, segment.path, *rate);
    }
  }

  // A header the evidence `by` names contradicts: the segment is read at `rate`, and that is said.
  void read_at(SegmentSource source, SegmentRecovery& segment, std::uint32_t rate, const std::string& by) {
    const std::string hz = std::to_string(rate) + "Hz";
    note(segment.index, source,
         warning_text("segment_header_rate_contradicted",
                      slot_name(source, segment.index) + " (" + segment.path.string() + "): its header says " +
                          std::to_string(segment.sample_rate) + "Hz, " + by + " " + hz + "; read at " + hz));
    segment.sample_rate = rate;
  }

  // A header of its own with nothing of its slot to judge it by: the rate
  // every other segment of the session shares, where at its header's rate
  // the source would outlast the session (the other source, or the
  // journal's span when there is no other) and at the shared rate would not.
  std::pair<std::optional<std::uint32_t>, std::string> session_rate(SegmentSource source,
                                                                    const SegmentRecovery& segment) const {
    std::optional<std::uint32_t> shared;
    for (const auto* list : {&t_.of(source).segments, &t_.of(other(source)).segments}) {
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
    if (!t_.of(other(source)).segments.empty()) longest(total(t_.of(other(source)).segments));
    if (in_.manifest != nullptr) {
      if (const auto span = in_.manifest->times.span_ms()) longest(ms_to_frames(*span));
    }
    if (in_.journal != nullptr && in_.journal->last_utc_ms > in_.journal->first_utc_ms) {
      std::uint64_t paused = 0;
      for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
        const auto& p = in_.journal->pauses[i];
        if (!t_.pauses_left_out.contains(i) && p.end_utc_ms > p.start_utc_ms) {
          paused = sat_add(paused, static_cast<std::uint64_t>(p.end_utc_ms - p.start_utc_ms));
        }
      }
      longest(ms_to_frames(
          sat_sub(static_cast<std::uint64_t>(in_.journal->last_utc_ms - in_.journal->first_utc_ms), paused)));
    }
    if (!session) return {std::nullopt, {}};
    const std::uint64_t as_read = total(t_.of(source).segments);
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

  // One piece of the session's evidence of its rate beyond the headers: a
  // sidecar's frames and audio time, a record's rate; confirmed where the
  // header of its own slot gives the same.
  struct RateVote {
    SegmentSource source = SegmentSource::Mic;
    std::uint64_t index = 0;
    std::uint32_t rate = 0;
    bool confirmed = false;
  };
  std::vector<RateVote> rate_votes() const {
    std::vector<RateVote> votes;
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      std::map<std::uint64_t, const SegmentRecovery*> files;
      const auto give = [&](std::uint64_t index, std::optional<std::uint32_t> rate) {
        if (!rate) return;
        const auto file = files.find(index);
        const bool confirmed =
            file != files.end() && has_header(*file->second) && recovery::rates_agree(file->second->sample_rate, *rate);
        votes.push_back({source, index, *rate, confirmed});
      };
      for (const auto& segment : t_.of(source).segments) files[segment.index] = &segment;
      for (const auto& segment : t_.of(source).segments) {
        if (segment.sidecar && vouches(*segment.sidecar)) give(segment.index, sidecar_rate(*segment.sidecar));
      }
      for (const auto& warning : in_.warnings) {
        const auto* unusable = std::get_if<UnusableSegment>(&warning);
        if (unusable != nullptr && unusable->source == source && unusable->sidecar && vouches(*unusable->sidecar)) {
          give(unusable->index, sidecar_rate(*unusable->sidecar));
        }
      }
      if (const auto* written = records_written(source)) {
        for (const auto& [index, length] : *written) {
          if (length.frames_rate != 0) give(index, snap(static_cast<double>(length.frames_rate)));
        }
      }
    }
    return votes;
  }

  // The rate the votes of every slot but `leave`'s give, where all of them
  // agree and one is confirmed. The helper writes a session at one rate.
  static std::optional<std::uint32_t> confirmed_session_rate(const std::vector<RateVote>& votes,
                                                             SegmentSource leave_source, std::uint64_t leave_index) {
    std::optional<std::uint32_t> rate;
    bool confirmed = false;
    for (const auto& vote : votes) {
      if (vote.source == leave_source && vote.index == leave_index) continue;
      if (rate && !recovery::rates_agree(*rate, vote.rate)) return std::nullopt;
      if (!rate) rate = vote.rate;
      confirmed = confirmed || vote.confirmed;
    }
    if (!confirmed) return std::nullopt;
    return rate;
  }

  // A header nothing of its own slot confirms (no sidecar gives a rate, a
  // record gives another) is damaged where it contradicts the rate the rest
  // of the session confirms: the segment is read at that rate before its
  // frames are weighed against anything.
  void read_at_session_rate() {
    const std::vector<RateVote> votes = rate_votes();
    for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
      for (auto& segment : t_.of(source).segments) {
        if (!has_header(segment) || segment.frames == 0) continue;
        const bool judged = std::any_of(segment.warnings.begin(), segment.warnings.end(), [](const auto& w) {
          return std::holds_alternative<recovery::HeaderRateContradicted>(w);
        });
        // A sidecar's rate is the slot's own, judged by its own evidence.
        if (judged || (segment.sidecar && vouches(*segment.sidecar) && sidecar_rate(*segment.sidecar))) continue;
        const auto rate = confirmed_session_rate(votes, source, segment.index);
        if (!rate || recovery::rates_agree(*rate, segment.sample_rate)) continue;
        // Its own record's rate stands against the rest of the session.
        std::string by = "the session's other segments";
        if (const auto* written = records_written(source)) {
          if (const auto it = written->find(segment.index); it != written->end() && it->second.frames_rate != 0) {
            if (!recovery::rates_agree(static_cast<double>(it->second.frames_rate), *rate)) continue;
            if (it->second.value == segment.frames) by = "its manifest record";
          }
        }
        read_at(source, segment, *rate, by);
      }
    }
  }

  // Where no record says what was written, a final sidecar the other
  // source's segment of the same stretch confirms does: its own file and
  // sidecar agree on the length the sidecar gives, and the clock shows the
  // two cover one stretch. What the file holds beyond is left out.
  void weigh_trailing_by_other(SegmentSource source) {
    auto& out = t_.of(source);
    const auto& theirs = t_.of(other(source)).rows;
    const auto agree = [](std::uint64_t a, std::uint64_t b) { return (a > b ? a - b : b - a) <= kFramesAgree; };
    for (auto& [index, row] : out.rows) {
      if (!row.segment || !row.sidecar || row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      if (!segment.sidecar || segment.frames <= segment.sidecar->frames_written + kFramesAgree) continue;
      const auto found = theirs.find(row.index);
      const SlotRecord* twin = found == theirs.end() ? nullptr : &found->second;
      if (twin == nullptr || !twin->segment || !final_length(*twin) || !agree(twin->held_frames, row.sidecar->frames) ||
          !SessionClock(t_).covers_same_stretch(source, row.index, row.index).value_or(false)) {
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
    auto& out = t_.of(source);
    const auto& theirs = t_.of(other(source)).rows;
    for (auto& [index, row] : out.rows) {
      if (!row.segment || row.record_frames) continue;
      auto& segment = out.segments[*row.segment];
      const auto found = theirs.find(row.index);
      const SlotRecord* twin = found == theirs.end() ? nullptr : &found->second;
      // What the twin's own evidence agrees it holds: its file may be torn short of it.
      const auto twin_length = twin == nullptr ? std::nullopt : own_length(*twin);
      if (twin == nullptr || !twin->segment || !final_length(*twin) || !twin_length ||
          row.held_frames <= twin_length->frames + kFramesAgree ||
          (row.sidecar && row.sidecar->frames > twin_length->frames + kFramesAgree) ||
          !sealed_stretch(source, row.index)) {
        continue;
      }
      const auto& theirs_segment = t_.of(other(source)).segments[*twin->segment];
      note(row.index, source,
           warning_text("segment_trailing_data_left_out",
                        slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                            ms_text(row.held_frames - twin_length->frames) + " more than " +
                            slot_name(other(source), row.index) +
                            ", recorded beside it between the same pauses, says was written; that rest is left out"));
      segment.frames = theirs_segment.sample_rate == segment.sample_rate && twin_length->frames == twin->held_frames
                           ? theirs_segment.frames
                           : from_export(twin_length->frames, segment.sample_rate);
      row.held_frames = segment_material_frames(segment);
    }
  }

  // The journal gives the audio time each pause began at, and a pause
  // seals the source: its slots before the pause fill that time. Where one
  // file among them holds more than its sidecar, with no record to say
  // which is right, and the others' lengths are each confirmed, the pause
  // confirms the sidecar: what the file holds beyond it was appended.
  void weigh_trailing_by_pauses(SegmentSource source) {
    const journal::JournalTimes* journal = in_.journal;
    if (journal == nullptr || !t_.utc_offset_ms) return;
    auto& out = t_.of(source);
    for (std::size_t i = 0; i < journal->pauses.size(); ++i) {
      const auto& pause = journal->pauses[i];
      if (t_.pauses_left_out.contains(i) || pause.logical_ms == 0) continue;
      const auto wall_ms = [&](std::int64_t utc_ms) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(utc_ms - *t_.utc_offset_ms, 0));
      };
      auto rows = rows_before_resume(t_, source, wall_ms(pause.end_utc_ms));
      if (!rows) rows = rows_through_pause(t_, source, wall_ms(pause.start_utc_ms));
      if (!rows) continue;
      const SlotRecord* appended = nullptr;
      std::uint64_t known = 0;
      bool confirmed = true;
      for (const SlotRecord* row : *rows) {
        if (row->segment && row->sidecar && !row->record_frames &&
            row->held_frames > row->sidecar->frames + kFramesAgree) {
          confirmed = confirmed && appended == nullptr;
          appended = row;
          known = sat_add(known, row->sidecar->frames);
        } else if (const auto own = own_length(*row); own && final_length(*row)) {
          known = sat_add(known, own->frames);
        } else {
          confirmed = false;
        }
      }
      const std::uint64_t at = ms_to_frames(pause.logical_ms);
      if (appended == nullptr || !confirmed ||
          (known > at ? known - at : at - known) > kExportFramesPerMs + kFramesAgree) {
        continue;
      }
      SlotRecord& row = out.rows.at(appended->index);
      auto& segment = out.segments[*row.segment];
      note(row.index, source,
           warning_text("segment_trailing_data_left_out",
                        slot_name(source, row.index) + " (" + segment.path.string() + ") holds " +
                            ms_text(row.held_frames - row.sidecar->frames) +
                            " more than its sidecar and the journal's pause " + std::to_string(pause.epoch) +
                            " after it say was written; that rest is left out"));
      segment.frames = from_export(row.sidecar->frames, segment.sample_rate);
      row.held_frames = segment_material_frames(segment);
    }
  }

  // Whether a source's index lies between boundaries a pause (or the
  // session's start) sets for both sources: before it neither source has an
  // index, or the pause lies between the index before it and it; and the
  // pause lies between it and the index after it.
  bool sealed_stretch(SegmentSource source, std::uint64_t index) const {
    const auto has = [this](SegmentSource from, std::uint64_t i) { return t_.of(from).rows.contains(i); };
    const bool first = !has(source, index - 1) && !has(other(source), index - 1);
    return (first || paused_between(source, index - 1)) && paused_between(source, index);
  }

  // Whether a pause lies between index k and k + 1 of both sources: the
  // other source's two lie apart by more than the clock's tolerance, and
  // this source's k ends, or its k + 1 starts, at the same instant as the other's.
  bool paused_between(SegmentSource source, std::uint64_t k) const {
    const SegmentSource them = other(source);
    const SessionClock clock(t_);
    const ClockSpan their_end = clock.span(them, k);
    const ClockSpan their_start = clock.span(them, k + 1);
    const auto apart = SessionClock::ends_by(their_end, their_start, true, true);
    const auto touching = SessionClock::same_instant(their_end, true, their_start, false);
    if (!apart || !*apart || !touching || *touching) return false;
    return SessionClock::same_instant(clock.span(source, k), true, their_end, true).value_or(false) ||
           SessionClock::same_instant(clock.span(source, k + 1), false, their_start, false).value_or(false);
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
    // The offset most sidecars agree on: an early checkpoint copied over a
    // later one may keep the later one's UTC time.
    std::vector<std::int64_t> offsets;
    for (const auto& side : t_.sources) {
      for (const auto& [index, row] : side.rows) {
        if (const auto offset = row.sidecar ? utc_offset(*row.sidecar) : std::nullopt) offsets.push_back(*offset);
      }
    }
    std::size_t most = 0;
    for (const auto offset : offsets) {
      const auto agreeing = static_cast<std::size_t>(std::count_if(offsets.begin(), offsets.end(), [&](auto other) {
        return std::abs(other - offset) <= static_cast<std::int64_t>(kClockToleranceMs);
      }));
      if (agreeing > most) {
        most = agreeing;
        t_.utc_offset_ms = offset;
      }
    }
    if (!t_.utc_offset_ms) return;
    const std::optional<std::int64_t>& utc_offset = t_.utc_offset_ms;
    const auto tolerance = static_cast<std::int64_t>(kClockToleranceMs);
    for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
      const auto& pause = in_.journal->pauses[i];
      for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
        const auto& rows = t_.of(source).rows;
        const auto through = std::find_if(rows.begin(), rows.end(), [&](const auto& entry) {
          const SlotRecord& row = entry.second;
          if (!row.sidecar || row.sidecar->end_ms == 0 || !t_.counted_walls.contains(row.index)) return false;
          const std::int64_t start = *utc_offset + static_cast<std::int64_t>(row.sidecar->start_ms);
          const std::int64_t end = *utc_offset + static_cast<std::int64_t>(row.sidecar->end_ms);
          return start + tolerance <= pause.start_utc_ms && pause.end_utc_ms + tolerance <= end;
        });
        if (through == rows.end() || !t_.pauses_left_out.insert(i).second) continue;
        note(kU64Max, SegmentSource::Mic,
             warning_text("journal_pause_left_out",
                          journal + std::to_string(pause.epoch) + " lies within " + slot_name(source, through->first) +
                              "'s recording, which a pause would have sealed; it is left out"));
      }
    }
    confirm_journal_pauses();
  }

  // A pause seals both sources and starts both again: a pause line is
  // confirmed where a segment's sidecar ends as it starts or starts as it ends.
  void confirm_journal_pauses() {
    const auto near = [](std::int64_t a, std::int64_t b) {
      return std::abs(a - b) <= static_cast<std::int64_t>(kClockToleranceMs);
    };
    for (std::size_t i = 0; i < in_.journal->pauses.size(); ++i) {
      if (t_.pauses_left_out.contains(i)) continue;
      const auto& pause = in_.journal->pauses[i];
      for (const auto& side : t_.sources) {
        for (const auto& [index, row] : side.rows) {
          if (!row.sidecar || row.sidecar->end_ms == 0) continue;
          const std::int64_t start = *t_.utc_offset_ms + static_cast<std::int64_t>(row.sidecar->start_ms);
          const std::int64_t end = *t_.utc_offset_ms + static_cast<std::int64_t>(row.sidecar->end_ms);
          if (near(end, pause.start_utc_ms) || near(start, pause.end_utc_ms)) t_.pauses_confirmed.insert(i);
        }
      }
    }
  }
  const PlacementInput& in_;
  PlacementTable t_;
  std::set<std::uint32_t> known_rates_;
  std::optional<std::uint64_t> last_anchor_;
  std::set<std::uint64_t> named_;                           // the indices either source has something of its own at
  std::set<std::pair<int, std::uint64_t>> walls_left_out_;  // sidecars whose times are no session clock's
  std::map<std::pair<int, std::uint64_t>, std::filesystem::path> sidecar_paths_;
};

}  // namespace

PlacementTable build_placement_table(const PlacementInput& input) { return TableBuilder(input).run(); }

}  // namespace recorder::exporter::placement_detail
