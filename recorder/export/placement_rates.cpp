// The rate of every segment header, judged once by its own slot's evidence
// and then by the session's, before any length is read at it.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

#include "recorder/export/export_constants.h"
#include "recorder/export/layout.h"
#include "recorder/export/placement_table_builder.h"
#include "recorder/export/report.h"
#include "recorder/export/timeline.h"
#include "recorder/recovery/caf.h"
#include "segment_format/segment_format.h"

namespace recorder::exporter::placement_detail {

void TableBuilder::judge_header_rates() {
  collect_rates();
  // First the headers nothing of their own slot judges, by the rate the
  // rest of the session confirms; then each by its own slot's evidence; then,
  // once every such header is judged, by the rate the session's segments share.
  read_at_session_rate();
  for (const bool by_session : {false, true}) {
    for (const SegmentSource source : kSources) judge_rates(source, by_session);
  }
}

void TableBuilder::collect_rates() {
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
std::optional<std::uint32_t> TableBuilder::snap(double rate) const {
  if (!(rate >= 1.0) || rate > 1e7) return std::nullopt;
  std::optional<std::uint32_t> best;
  for (const auto known : known_rates_) {
    if (!recovery::rates_agree(rate, known)) continue;
    if (!best || std::abs(rate - known) < std::abs(rate - *best)) best = known;
  }
  return best;
}

// The rate a sidecar's frames and audio time give.
std::optional<std::uint32_t> TableBuilder::sidecar_rate(const CheckpointSidecar& sidecar) const {
  if (sidecar.audio_time_ms_at_checkpoint < kMinRateAudioMs) return std::nullopt;
  return snap(static_cast<double>(sidecar.frames_written) * 1000.0 /
              static_cast<double>(sidecar.audio_time_ms_at_checkpoint));
}

// The rate of a source at an index when its own file does not say: its
// sidecar's, its record's, the source's segments around it, the other
// source's, any record's. Never a default while the session says one.
std::uint32_t TableBuilder::rate_at_index(SegmentSource source, std::uint64_t index,
                                          const CheckpointSidecar* sidecar) const {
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

// A header whose rate the evidence of its slot contradicts is damaged:
// the segment is read at the rate the evidence gives.
// First by each slot's own evidence, then, once every such header is
// judged, by the rate the rest of the session shares.
void TableBuilder::judge_rates(SegmentSource source, bool by_session) {
  for (auto& segment : t_.of(source).segments) {
    if (!has_header(segment) || segment.frames == 0) continue;
    // A header its own slot's evidence confirms stands, whatever the rest of the session shares.
    if (const auto own = evidence_rate(source, segment).first;
        by_session && own && recovery::rates_agree(*own, segment.sample_rate)) {
      continue;
    }
    auto [rate, by] = by_session ? session_rate(source, segment) : evidence_rate(source, segment);
    if (!rate || recovery::rates_agree(*rate, segment.sample_rate)) continue;
    read_at(source, segment, *rate, by);
  }
}

// A header the evidence `by` names contradicts: the segment is read at `rate`, and that is said.
void TableBuilder::read_at(SegmentSource source, SegmentRecovery& segment, std::uint32_t rate, const std::string& by) {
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
std::pair<std::optional<std::uint32_t>, std::string> TableBuilder::session_rate(SegmentSource source,
                                                                                const SegmentRecovery& segment) const {
  std::optional<std::uint32_t> shared;
  std::size_t sharing = 0;
  for (const auto* list : {&t_.of(source).segments, &t_.of(other(source)).segments}) {
    for (const auto& s : *list) {
      if (&s == &segment || !has_header(s) || s.frames == 0) continue;
      if (shared && !recovery::rates_agree(*shared, s.sample_rate)) return {std::nullopt, {}};
      if (!shared) shared = s.sample_rate;
      ++sharing;
    }
  }
  if (!shared || recovery::rates_agree(*shared, segment.sample_rate)) return {std::nullopt, {}};
  // One header against one other: nothing says which of the two is right.
  if (sharing < 2) return {std::nullopt, {}};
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
    if (const auto span = t_.records_span_ms) longest(ms_to_frames(*span));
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
std::pair<std::optional<std::uint32_t>, std::string> TableBuilder::evidence_rate(SegmentSource source,
                                                                                 const SegmentRecovery& segment) const {
  // A checkpoint's frames and audio time give the rate at any point of the
  // file's writing, an early one too, and of a file torn short of it.
  if (segment.sidecar && vouches(*segment.sidecar)) {
    if (const auto rate = sidecar_rate(*segment.sidecar)) {
      const auto& own = t_.of(source).segments;
      const bool shared = std::any_of(own.begin(), own.end(), [&](const SegmentRecovery& other) {
        return &other != &segment && has_header(other) && recovery::rates_agree(other.sample_rate, *rate);
      });
      return {rate, shared ? "its sidecar and the source's other segments" : "its sidecar"};
    }
  }
  if (const auto* written = records_written(source)) {
    if (const auto it = written->find(segment.index); it != written->end()) {
      const RecordedLength& length = it->second;
      if (length.frames_rate != 0 && length.value == segment.frames) {
        if (const auto rate = snap(static_cast<double>(length.frames_rate))) return {rate, "its manifest record"};
      }
      // A record in milliseconds also counts a short segment's slot: only a
      // file that would outlast it is judged by it.
      if (length.frames_rate == 0 && length.value >= static_cast<std::uint64_t>(kMinRateAudioMs) &&
          static_cast<double>(segment_material_frames(segment)) >
              static_cast<double>(ms_to_frames(length.value)) * (1.0 + kOutlastsRecordShare)) {
        const double rate = static_cast<double>(segment.frames) * 1000.0 / static_cast<double>(length.value);
        if (const auto snapped = snap(rate)) return {snapped, "its manifest record"};
      }
    }
  }
  return {std::nullopt, {}};
}

std::vector<TableBuilder::RateVote> TableBuilder::rate_votes() const {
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
std::optional<std::uint32_t> TableBuilder::confirmed_session_rate(const std::vector<RateVote>& votes,
                                                                  SegmentSource leave_source,
                                                                  std::uint64_t leave_index) {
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
void TableBuilder::read_at_session_rate() {
  const std::vector<RateVote> votes = rate_votes();
  for (const SegmentSource source : {SegmentSource::Mic, SegmentSource::System}) {
    for (auto& segment : t_.of(source).segments) {
      if (!has_header(segment) || segment.frames == 0) continue;
      if (segment.sidecar && vouches(*segment.sidecar) && sidecar_rate(*segment.sidecar)) continue;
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

}  // namespace recorder::exporter::placement_detail
