// The manifest's records of this session: one per index, within what a
// segment holds, agreeing with themselves and with the files.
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

const SlotMap* TableBuilder::record_slots(SegmentSource source) const {
  if (in_.manifest == nullptr) return nullptr;
  return &t_.of(source).recorded;
}

const RecordedLengths* TableBuilder::records_written(SegmentSource source) const {
  if (in_.manifest == nullptr) return nullptr;
  return &t_.of(source).written;
}

namespace {

// Two host clock instants one apart by no more than the clock's tolerance.
bool meet(std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kHostToleranceMs * 1'000'000; }

}  // namespace

// A record that counts the frames its index's file or sidecar holds is the session's own.
bool TableBuilder::record_confirmed(SegmentSource source, const ClosedRecord& record) const {
  if (record.length.frames_rate == 0) return false;
  const auto agree = [&](std::uint64_t frames) { return apart(frames, record.length.value) <= kFramesAgree; };
  for (const auto& segment : t_.of(source).segments) {
    if (segment.index != record.index) continue;
    if ((has_header(segment) && segment.frames != 0 && agree(segment.frames)) ||
        (segment.sidecar && vouches(*segment.sidecar) && agree(segment.sidecar->frames_written))) {
      return true;
    }
  }
  for (const auto& warning : in_.warnings) {
    const auto* unusable = std::get_if<UnusableSegment>(&warning);
    if (unusable != nullptr && unusable->source == source && unusable->index == record.index && unusable->sidecar &&
        vouches(*unusable->sidecar) && agree(unusable->sidecar->frames_written)) {
      return true;
    }
  }
  return false;
}

// Each source's records as the manifest lists them.
std::array<std::vector<ClosedRecord>, 2> TableBuilder::closed_records() const {
  return {in_.manifest->mic_closed, in_.manifest->system_closed};
}

// The session's host clock: the stamps of the records its files confirm,
// and of every record that meets one of them (a segment starts where the
// one before it ended, both sources stop and start again together).
std::set<const ClosedRecord*> TableBuilder::records_on_clock(const ClosedLists& closed) const {
  std::vector<std::uint64_t> instants;
  std::set<const ClosedRecord*> on_clock;
  const auto add = [&](const ClosedRecord& record) {
    on_clock.insert(&record);
    instants.push_back(record.span->start_ns);
    instants.push_back(record.span->end_ns);
  };
  for (const SegmentSource source : kSources) {
    for (const auto& record : closed[side_of(source)]) {
      if (record.span && record_confirmed(source, record)) add(record);
    }
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& list : closed) {
      for (const auto& record : list) {
        if (!record.span || on_clock.contains(&record)) continue;
        const bool meets = std::any_of(instants.begin(), instants.end(), [&](std::uint64_t at) {
          return meet(at, record.span->start_ns) || meet(at, record.span->end_ns);
        });
        if (!meets) continue;
        add(record);
        grew = true;
      }
    }
  }
  return on_clock;
}

// Where the session began on the host clock: a confirmed record's end less
// its sidecar's wall time (the wall clock starts with the session; a seal
// written late only makes this earlier), the latest that another agrees
// with. A wall time moved earlier makes it later, and would take the
// session's own records for another's: of starts none agrees with, the
// earliest.
std::optional<std::uint64_t> TableBuilder::session_start_ns(const ClosedLists& closed) const {
  std::vector<std::uint64_t> starts;
  for (const SegmentSource source : kSources) {
    for (const auto& record : closed[side_of(source)]) {
      if (!record.span || !record_confirmed(source, record)) continue;
      for (const auto& segment : t_.of(source).segments) {
        if (segment.index != record.index || !segment.sidecar || segment.sidecar->wall_time_ms_at_checkpoint <= 0) {
          continue;
        }
        const auto wall_ns =
            sat_mul(static_cast<std::uint64_t>(segment.sidecar->wall_time_ms_at_checkpoint), 1'000'000);
        if (record.span->end_ns >= wall_ns) starts.push_back(record.span->end_ns - wall_ns);
      }
    }
  }
  if (starts.empty()) return std::nullopt;
  std::sort(starts.begin(), starts.end());
  for (std::size_t i = starts.size(); i-- > 1;) {
    if (starts[i] - starts[i - 1] <= kWallToleranceMs * 1'000'000) return starts[i];
  }
  return starts.front();
}

// A record no recording of this session can have made: of a source the
// journal says the session did not record, or at a rate none of the
// session's headers and sidecars gives (the helper records a session at
// one rate).
std::optional<std::string> TableBuilder::foreign(SegmentSource source, const ClosedRecord& record) const {
  if (in_.journal != nullptr) {
    const auto requested = source == SegmentSource::Mic ? in_.journal->mic_requested : in_.journal->system_requested;
    if (requested && !*requested) {
      return "is of the " + std::string(recovery::source_dir_name(source)) +
             ", which the journal says the session did not record";
    }
  }
  // A record claiming more than a segment holds is corrupt, not another
  // session's: it is bounded later.
  if (record.length.frames_rate == 0 || record.length.value > segment_format::kMaxSegmentFrames) return std::nullopt;
  std::vector<double> rates;
  for (const auto* list : {&in_.mic, &in_.system}) {
    for (const auto& segment : *list) {
      if (has_header(segment) && segment.sample_rate != 0) rates.push_back(segment.sample_rate);
      if (segment.sidecar && segment.sidecar->audio_time_ms_at_checkpoint >= kMinRateAudioMs) {
        rates.push_back(static_cast<double>(segment.sidecar->frames_written) * 1000.0 /
                        static_cast<double>(segment.sidecar->audio_time_ms_at_checkpoint));
      }
    }
  }
  const auto rate = static_cast<double>(record.length.frames_rate);
  if (rates.empty() ||
      std::any_of(rates.begin(), rates.end(), [&](double r) { return recovery::rates_agree(r, rate); })) {
    return std::nullopt;
  }
  return "counts frames at " + std::to_string(record.length.frames_rate) +
         " Hz, a rate none of the session's segments and sidecars gives";
}

void TableBuilder::choose_records() {
  if (in_.manifest == nullptr) return;
  const ClosedLists closed = closed_records();
  const auto on_clock = records_on_clock(closed);
  const auto started_ns = session_start_ns(closed);
  // A record that began before the session did is another session's.
  const auto off_clock = [&](const ClosedRecord& record) {
    return record.span && started_ns && !on_clock.contains(&record) &&
           record.span->start_ns + kWallToleranceMs * 1'000'000 < *started_ns;
  };
  const auto leave_out = [&](SegmentSource source, const ClosedRecord& record, const std::string& why) {
    note(record.index, source,
         warning_text("manifest_record_left_out", slot_name(source, record.index) + ": its manifest record (the " +
                                                      std::to_string(record.line) + ". record of " + kManifestFileName +
                                                      ") " + why + "; it is another session's, and left out"));
  };
  for (const SegmentSource source : kSources) {
    std::map<std::uint64_t, std::vector<const ClosedRecord*>> by_index;
    for (const auto& record : closed[side_of(source)]) {
      if (const auto why = foreign(source, record)) {
        leave_out(source, record, *why);
      } else {
        by_index[record.index].push_back(&record);
      }
    }
    auto& side = t_.of(source);
    for (const auto& [index, records] : by_index) {
      // Of several, the one the file or sidecar confirms; else the one on the session's clock.
      std::vector<const ClosedRecord*> kept = records;
      if (kept.size() > 1) {
        std::vector<const ClosedRecord*> own;
        std::copy_if(kept.begin(), kept.end(), std::back_inserter(own),
                     [&](const ClosedRecord* r) { return record_confirmed(source, *r); });
        if (own.empty()) {
          std::copy_if(kept.begin(), kept.end(), std::back_inserter(own),
                       [&](const ClosedRecord* r) { return on_clock.contains(r); });
        }
        // The same line written twice is one record.
        if (own.size() > 1 && std::all_of(own.begin(), own.end(), [&](const ClosedRecord* r) {
              return r->length == own.front()->length && r->span == own.front()->span;
            })) {
          own.resize(1);
        }
        kept = own.size() == 1 ? own : std::vector<const ClosedRecord*>{};
      } else if (off_clock(*kept.front())) {
        kept.clear();
      }
      for (const ClosedRecord* record : records) {
        if (!kept.empty() && (record == kept.front() ||
                              (record->length == kept.front()->length && record->span == kept.front()->span))) {
          continue;
        }
        std::string why =
            records.size() > 1
                ? (kept.empty()
                       ? "is one of " + std::to_string(records.size()) +
                             " records of the index that nothing of the session tells apart"
                       : "is contradicted by the index's record that its " +
                             std::string(record_confirmed(source, *kept.front()) ? "file or sidecar" : "host clock") +
                             " confirms")
                : "begins on the host clock before the session did";
        leave_out(source, *record, why);
      }
      if (kept.empty()) continue;
      if (kept.front()->length != RecordedLength{}) side.written[index] = kept.front()->length;
      side.recorded[index] = kept.front()->slot_frames;
      if (kept.front()->span) side.stamps[index] = *kept.front()->span;
    }
  }
  for (const SegmentSource source : kSources) leave_out_overlapping_records(source, closed[side_of(source)]);
  // How long this session's records say it ran.
  SessionTimes times;
  times.latest_elapsed_ms = in_.manifest->times.latest_elapsed_ms;
  times.mic_spans = t_.sources[0].stamps;
  times.system_spans = t_.sources[1].stamps;
  t_.records_span_ms = times.span_ms();
}

// One source's segments follow each other on the host clock: a record
// whose stamps run past the start of the next record kept lies about its
// end (a forged record consistent in itself). Of the two, the one its file
// or sidecar confirms stands; else the later one, whose start nothing moved.
void TableBuilder::leave_out_overlapping_records(SegmentSource source, const std::vector<ClosedRecord>& list) {
  auto& side = t_.of(source);
  const auto confirmed_at = [&](std::uint64_t index) {
    return std::any_of(list.begin(), list.end(), [&](const ClosedRecord& r) {
      return r.index == index && side.written.contains(index) && r.length == side.written.at(index) &&
             record_confirmed(source, r);
    });
  };
  for (auto it = side.stamps.begin(); it != side.stamps.end() && std::next(it) != side.stamps.end();) {
    const auto next = std::next(it);
    if (it->second.end_ns <= next->second.start_ns + kHostToleranceMs * 1'000'000) {
      ++it;
      continue;
    }
    const bool drop_next = confirmed_at(it->first) && !confirmed_at(next->first);
    const std::uint64_t index = drop_next ? next->first : it->first;
    const std::uint64_t other = drop_next ? it->first : next->first;
    note(index, source,
         warning_text("manifest_record_left_out",
                      slot_name(source, index) + ": its manifest record's host clock stamps overlap those of " +
                          slot_name(source, other) + "'s; the index takes no length from it"));
    side.written.erase(index);
    side.recorded.erase(index);
    side.stamps.erase(index);
    it = side.stamps.begin();  // the order is checked again from the start
  }
}

// The manifest's records, bounded by the segments they record.
void TableBuilder::bound_records() {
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
std::optional<std::string> TableBuilder::record_contradiction(SegmentSource source, std::uint64_t index) const {
  const auto* written = records_written(source);
  if (written == nullptr) return std::nullopt;
  const auto it = written->find(index);
  if (it == written->end() || it->second.frames_rate == 0) return std::nullopt;
  const RecordedLength& length = it->second;
  const double frames_ms = static_cast<double>(length.value) * 1000.0 / static_cast<double>(length.frames_rate);
  const auto disagrees = [frames_ms](double ms) {
    return std::abs(frames_ms - ms) >
           static_cast<double>(kHostToleranceMs) + kRecordAgreeShare * std::max(frames_ms, ms);
  };
  const std::string claim = "gives " + written_length(source, {index, 0, std::nullopt}) + " (" +
                            std::to_string(static_cast<std::uint64_t>(frames_ms)) + "ms)";
  if (length.duration_ms && disagrees(static_cast<double>(*length.duration_ms))) {
    return claim + " but a duration of " + std::to_string(*length.duration_ms) + "ms";
  }
  const auto& spans = t_.of(source).stamps;
  if (const auto span = spans.find(index); span != spans.end()) {
    const std::uint64_t ms = (span->second.end_ns - span->second.start_ns) / 1'000'000;
    if (disagrees(static_cast<double>(ms))) return claim + " but its host clock stamps " + std::to_string(ms) + "ms";
  }
  return std::nullopt;
}

// The span of a record's host clock stamps (ns) where the duration it
// states agrees with it.
std::optional<std::uint64_t> TableBuilder::record_duration_agreed(SegmentSource source, std::uint64_t index) const {
  const auto* written = records_written(source);
  const auto it = written->find(index);
  if (it == written->end() || !it->second.duration_ms) return std::nullopt;
  const auto& spans = t_.of(source).stamps;
  const auto span = spans.find(index);
  if (span == spans.end()) return std::nullopt;
  const double stamped = static_cast<double>(span->second.end_ns - span->second.start_ns) / 1e6;
  const double stated = static_cast<double>(*it->second.duration_ms);
  if (std::abs(stamped - stated) >
      static_cast<double>(kHostToleranceMs) + kRecordAgreeShare * std::max(stamped, stated)) {
    return std::nullopt;
  }
  return span->second.end_ns - span->second.start_ns;
}

// A record's stamped span (ns) as export frames: to the nearest frame at
// the record's rate (the stamps count the frames' own time), then to the
// export rate as frames convert.
std::uint64_t TableBuilder::stamped_frames(SegmentSource source, std::uint64_t index, std::uint64_t span_ns) const {
  const std::uint64_t rate = std::min<std::uint64_t>(records_written(source)->at(index).frames_rate, 0xFFFFFFFFU);
  return to_export(frames_in(span_ns, rate), static_cast<std::uint32_t>(rate));
}

// What a bounded record claimed, as it wrote it: a conversion of a corrupt
// figure to milliseconds could saturate and name a length nobody wrote.
std::string TableBuilder::written_length(SegmentSource source, const BoundedRecord& record) const {
  const auto* written = records_written(source);
  const auto it = written->find(record.index);
  if (it == written->end()) return ms_text(record.claimed_frames);
  const RecordedLength& length = it->second;
  if (length.frames_rate == 0) return std::to_string(length.value) + "ms";
  std::string text = std::to_string(length.value) + " frames";
  if (length.frames_rate != kExportRate) text += " at " + std::to_string(length.frames_rate) + " Hz";
  return text;
}

// The frames a record gives as written, when it counts them at `rate`
// (a header at another rate is judged later, by the rates): where its
// duration and host clock stamps agree against its frames, what they span.
std::optional<std::uint64_t> TableBuilder::written_frames(SegmentSource source, std::uint64_t index,
                                                          std::uint32_t rate) const {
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
bool TableBuilder::stamped(SegmentSource source, std::uint64_t index) const {
  if (in_.manifest == nullptr) return false;
  const auto& spans = t_.of(source).stamps;
  return spans.contains(index);
}

// Where a segment's file and its sidecar agree, a record that claims more
// is contradicted by both, and left out.
void TableBuilder::weigh_records_against_files(SegmentSource source) {
  const auto agree = [](std::uint64_t a, std::uint64_t b) { return apart(a, b) <= kFramesAgree; };
  for (auto& [index, row] : t_.of(source).rows) {
    if (!row.segment || !row.record_frames || !row.sidecar) continue;
    const std::uint64_t record = *row.record_frames;
    if (!agree(row.sidecar->frames, row.held_frames) || record <= row.held_frames + kFramesAgree) continue;
    note(index, source,
         warning_text("manifest_record_left_out", slot_name(source, index) + ": its manifest record gives " +
                                                      ms_text(record) + ", but its file and its sidecar agree on " +
                                                      ms_text(row.held_frames) +
                                                      "; the index takes no length from the record"));
    row.record_frames.reset();
    t_.of(source).records.erase(index);
  }
}

}  // namespace recorder::exporter::placement_detail
