// The placement's last stage: one text per slot that is not whole audio,
// naming its source and index and what gave it its length, and one per
// piece of evidence that gave way, naming what it claimed.
#include <algorithm>

#include "recorder/export/export_constants.h"
#include "recorder/export/placement_model.h"
#include "recorder/export/placement_stages.h"
#include "recorder/export/report.h"
#include "recorder/export/timeline.h"

namespace recorder::exporter::placement_detail {
namespace {

// Writes the findings for the slots of one source. It walks the source's rows in index order
// alongside that source's resolved slots, and a segment placed by its own file gets no finding.
class SlotNamer {
 public:
  // rows_ is a copy of the source's rows in the order its row table iterates them. run reads
  // slots_ by the same position, so the resolution must hold one slot per row, in that order.
  SlotNamer(const PlacementTable& table, const SessionModel& model, SegmentSource source,
            const SourceResolution& resolved, std::vector<Finding>& findings)
      : table_(table),
        model_(model),
        source_(source),
        side_(table.of(source)),
        findings_(findings),
        rows_(side_.rows.begin(), side_.rows.end()),
        slots_(resolved.slots) {}

  // Each row takes exactly one branch: a readable segment, an unusable file, or neither. name_lost
  // may consume a run of rows and returns the position of the last one, so the loop's increment
  // resumes just past that run.
  void run() {
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const SlotRecord& row = rows_[i].second;
      const ResolvedSlot& slot = slots_[i];
      if (row.segment) {
        name_segment(row, slot);
      } else if (row.unusable) {
        name_unusable(row, slot);
      } else {
        i = name_lost(i);
      }
    }
  }

 private:
  // Every finding carries the row's index and this namer's source.
  void note(std::uint64_t index, std::string text) { findings_.push_back({index, source_, std::move(text)}); }

  // True for an index after the source's last listed segment, or for every index when the source
  // has no segment at all.
  bool past_audio(std::uint64_t index) const { return side_.segments.empty() || index > side_.segments.back().index; }
  // What the evidence allowed a slot it does not fix.
  static std::string allowed(const ResolvedSlot& slot) {
    // A slot its bounds fixed gets no range. With no upper bound, only the lower one is stated, as
    // "... or more".
    if (!slot.open) return {};
    if (!slot.most) return " (the evidence allows " + ms_text(slot.least) + " or more)";
    return " (the evidence allows " + ms_text(slot.least) + " to " + ms_text(*slot.most) + ")";
  }

  // A slot past the source's audio keeps nothing. Any other slot keeps its chosen frames as
  // silence.
  std::string keeps(std::uint64_t index, const ResolvedSlot& slot) const {
    return past_audio(index) ? "; the source's audio ends before it, so nothing of it is kept"
                             : "; its place keeps " + ms_text(slot.frames) + " of silence";
  }

  // What says a file's rest past its slot was never written, as a phrase
  // ending in its verb.
  std::string past(const SlotRecord& row, const ResolvedSlot& slot) const {
    // A sidecar joins the claim only when its frames lie within kFramesAgree of the chosen length.
    // It also decides the verb: "say" with the sidecar, "says" without.
    const bool sidecar = row.sidecar && apart(row.sidecar->frames, slot.frames) <= kFramesAgree;
    switch (slot.basis) {
      case SlotBasis::Pause:
        // A Pause basis with no journal pause covering this index falls through to the generic
        // phrase at the end.
        if (const auto epoch = pause_after(row.index)) {
          return std::string(sidecar ? "its sidecar and " : "") + "the journal's pause " + std::to_string(*epoch) +
                 " after it " + (sidecar ? "say" : "says") + " was written";
        }
        break;
      case SlotBasis::OtherSource:
        if (sidecar)
          return "its sidecar and " + slot_name(other(source_), row.index) + ", recorded beside it, say was written";
        // The qualifier is added only when a pause with an exact boundary lies on each side of the
        // index in this source.
        return slot_name(other(source_), row.index) + ", recorded beside it" +
               (between_pauses(row.index) ? " between the same pauses" : "") + ", says was written";
      case SlotBasis::Record:
        return "its manifest record says was written";
      case SlotBasis::Sidecar:
        if (const auto with = sealed_with(row.index)) {
          return "its sidecar, sealed with " + slot_name(other(source_), *with) + "'s, says was written";
        }
        return "its sidecar says was written";
      default:
        break;
    }
    // Other bases reuse gives and add the object, as in "its file's size gives it". name_segment,
    // the only caller, has already excluded File and Unknown.
    return gives(slot) + " it";
  }

  // The epoch of the journal's pause that ends this source at `index`.
  std::optional<std::uint64_t> pause_after(std::uint64_t index) const {
    // Without a journal no pause can be named. The first cut in model order that carries a journal
    // pause, and whose range for this source covers the index, wins. A range {3, kU64Max} covers
    // every index from 3 up.
    const journal::JournalTimes* journal = table_.input->journal;
    if (journal == nullptr) return std::nullopt;
    for (const auto& cut : model_.cuts) {
      const auto& before = cut.before[side_of(source_)];
      if (cut.journal_pause && before && before->first <= index && index <= before->second) {
        return journal->pauses[*cut.journal_pause].epoch;
      }
    }
    return std::nullopt;
  }

  // Both cuts around `index` in this source are pauses.
  bool between_pauses(std::uint64_t index) const {
    // The source's first row counts as having a pause before it. Only pause cuts with an exact
    // boundary count: for index 4, a boundary after 3 satisfies before and a boundary after 4
    // satisfies after.
    bool before = index == side_.rows.begin()->first, after = false;
    for (const auto& cut : model_.cuts) {
      const auto& at = cut.before[side_of(source_)];
      if (cut.kind != CutKind::Pause || !at || at->first != at->second) continue;
      before = before || at->first + 1 == index;
      after = after || at->first == index;
    }
    return before && after;
  }

  // The other source's index whose seal this index's checkpoint met.
  std::optional<std::uint64_t> sealed_with(std::uint64_t index) const {
    // model.pieces is kept by piece id, so the loop position doubles as the id passed to active.
    // Only a SealMeet of this source and index that the solve left active counts. Its other_index
    // may itself be absent.
    for (std::size_t i = 0; i < model_.pieces.size(); ++i) {
      const Piece& piece = model_.pieces[i];
      if (piece.kind == PieceKind::SealMeet && piece.side == side_of(source_) && piece.index == index &&
          model_.system.active(static_cast<int>(i))) {
        return piece.other_index;
      }
    }
    return std::nullopt;
  }

  // What gave a slot its length, as a phrase ending in its verb.
  std::string gives(const ResolvedSlot& slot) const {
    // Returns a phrase ending in its verb, which callers follow with an object or a length. File
    // and Unknown yield an empty string.
    switch (slot.basis) {
      case SlotBasis::Sidecar:
        return "its sidecar vouches for";
      case SlotBasis::Record:
        return "its manifest record gives";
      case SlotBasis::FileSize:
        return "its file's size gives";
      case SlotBasis::OtherSource:
        return slot_name(other(source_), slot.index) + ", recorded beside it, gives";
      case SlotBasis::Stretch:
        return "the " + std::string(recovery::source_dir_name(other(source_))) +
               " audio between the cuts both sources share leaves";
      case SlotBasis::StretchWalls:
        return "the wall times of the cuts both sources share leave";
      case SlotBasis::Pause:
        return "the journal's pause after it leaves";
      case SlotBasis::Walls: {
        // The journal's pauses are mentioned only when a journal with at least one pause was read.
        const journal::JournalTimes* journal = table_.input->journal;
        return std::string("its neighbours' wall times leave") +
               (journal != nullptr && !journal->pauses.empty() ? ", less the journal's pauses" : "");
      }
      case SlotBasis::File:
      case SlotBasis::Unknown:
        break;
    }
    return {};
  }

  // Names a readable segment whose place differs from what its file holds. A segment placed by its
  // own file, or by a record without a stamp, gets nothing.
  void name_segment(const SlotRecord& row, const ResolvedSlot& slot) {
    const auto& segment = side_.segments[*row.segment];
    // Trailing data counts only under a basis other than File, Unknown or an unstamped record. For
    // example, 48000 held frames in a 40000-frame slot leave 8000 frames out, provided
    // kFramesAgree is below 8000.
    if (slot.basis != SlotBasis::File && slot.basis != SlotBasis::Unknown &&
        !(slot.basis == SlotBasis::Record && !row.record_stamped) && slot.frames + kFramesAgree < row.held_frames) {
      note(row.index, warning_text("segment_trailing_data_left_out",
                                   slot_name(source_, row.index) + " (" + segment.path.string() + ") holds " +
                                       ms_text(row.held_frames - slot.frames) + " more than " + past(row, slot) +
                                       "; that rest is left out"));
      return;
    }
    // A record of a wall duration only is no shortfall of the file's.
    if (slot.basis == SlotBasis::File || (slot.basis == SlotBasis::Record && !row.record_stamped)) return;
    if (slot.basis == SlotBasis::Unknown) {
      // A header and no sample, and nothing that says more: a segment opened
      // as the recording ended, whole in what it holds.
      if (has_header(segment)) return;
      // Without a header the file holds nothing readable, and no other evidence gives its length.
      note(row.index,
           warning_text("unusable_segment_left_out", slot_name(source_, row.index) + " (" + segment.path.string() +
                                                         "): it holds no audio; its length is unknown"));
      return;
    }
    // Any other basis arrives here with the slot no more than kFramesAgree shorter than the file.
    // The text sets what the file holds against the chosen length and the range the evidence
    // allowed; the difference is silence.
    note(row.index, warning_text("segment_shorter_than_checkpoint",
                                 slot_name(source_, row.index) + " (" + segment.path.string() + ") holds " +
                                     ms_text(row.held_frames) + " of the " + ms_text(slot.frames) + " " + gives(slot) +
                                     allowed(slot) + "; the rest of its place is silence"));
  }

  // The unusable file's path and its reason open every text for the slot.
  void name_unusable(const SlotRecord& row, const ResolvedSlot& slot) {
    const recovery::UnusableSegment& unusable = *side_.unusable.at(row.index);
    std::string text = slot_name(source_, row.index) + " (" + unusable.path.string() + "): " + unusable.reason;
    if (slot.basis == SlotBasis::Unknown) {
      text += "; its length is unknown";
    } else {
      text += keeps(row.index, slot);
      // Only lengths inferred from around the slot are explained: the other source, stretches,
      // wall times or a pause. They are explained only while the slot lies within the source's
      // audio. A sidecar, record or file size basis gets no explanation.
      if (!past_audio(row.index) &&
          (slot.basis == SlotBasis::OtherSource || slot.basis == SlotBasis::Stretch ||
           slot.basis == SlotBasis::StretchWalls || slot.basis == SlotBasis::Walls || slot.basis == SlotBasis::Pause)) {
        text += ", as " + gives(slot) + allowed(slot);
      }
    }
    note(row.index, warning_text("unusable_segment_left_out", text));
  }

  // No file and no sidecar of this source. Returns the last row it names.
  std::size_t name_lost(std::size_t i) {
    const SlotRecord& row = rows_[i].second;
    const ResolvedSlot& slot = slots_[i];
    const std::string name = slot_name(source_, row.index);
    // A length copied from the other source is named as such. If the slot lies past this source's
    // audio, it falls to the next case instead.
    if (slot.basis == SlotBasis::OtherSource && !past_audio(row.index)) {
      note(row.index, warning_text("segment_slot_from_other_source",
                                   name + ": " + ms_text(slot.frames) + " of silence, the length of " +
                                       slot_name(other(source_), row.index) + ", recorded beside it"));
      return i;
    }
    // For any other known basis, keeps states the silence. The derivation and range are added only
    // inside the source's audio.
    if (slot.basis != SlotBasis::Unknown) {
      note(row.index,
           warning_text("segment_missing", name + ": its file and sidecar are gone" + keeps(row.index, slot) +
                                               (past_audio(row.index) ? "" : ", as " + gives(slot) + allowed(slot))));
      return i;
    }
    // A run of such indices is named once.
    std::size_t last = i;
    // The run takes in following rows that are also Unknown, have neither segment nor unusable
    // file, and are next in index; a gap in the indices ends it. Lost rows 2, 3 and 4 followed by
    // row 6 are named once as 2-4, and the position of 4 is returned.
    while (last + 1 < rows_.size() && slots_[last + 1].basis == SlotBasis::Unknown && !rows_[last + 1].second.segment &&
           !rows_[last + 1].second.unusable && rows_[last + 1].first == rows_[last].first + 1) {
      ++last;
    }
    const bool run = last != i;
    std::string text = run ? std::string(recovery::source_dir_name(source_)) + " segments " +
                                 std::to_string(row.index) + "-" + std::to_string(rows_[last].first) +
                                 ": their files and sidecars are gone; nothing records their length"
                           : name + ": its file and sidecar are gone; nothing records its length";
    // Lost indices before the source's first segment mean its audio begins after them.
    if (!side_.segments.empty() && row.index < side_.segments.front().index) {
      text += run ? ", so the source starts after them" : ", so the source starts after it";
    }
    note(row.index, warning_text("segment_missing", text));
    return last;
  }

  const PlacementTable& table_;
  const SessionModel& model_;
  const SegmentSource source_;
  // side_ must stay declared before rows_, because the constructor fills rows_ from side_ and
  // members initialize in declaration order.
  const SourceTable& side_;
  std::vector<Finding>& findings_;
  const std::vector<std::pair<std::uint64_t, SlotRecord>> rows_;
  const std::vector<ResolvedSlot>& slots_;
};

// "mic segment 2" or "mic segments 2-5".
std::string index_range(SegmentSource source, std::uint64_t first, std::uint64_t last) {
  // One index gets the slot's own name; several get the source's directory name with the range.
  if (first == last) return slot_name(source, first);
  return std::string(recovery::source_dir_name(source)) + " segments " + std::to_string(first) + "-" +
         std::to_string(last);
}

// Appends one text per stray segment the layout left out, then one per run of defaulted slots.
// Frames are converted with frames_to_ms.
void name_layout(SegmentSource source, const SourceLayout& layout, std::vector<std::string>& texts) {
  for (const auto& stray : layout.strays) {
    std::string text = index_range(source, stray.index, stray.index) + " (" + stray.path.string() +
                       ") would start at " + std::to_string(frames_to_ms(stray.at_frames)) + "ms, ";
    // A stray with displaced indices would have filled the time the evidence leaves for those
    // missing indices. Otherwise it would start beyond the session's evidence, or, when
    // stray.evidence is false, beyond the longest timeline.
    if (stray.displaced_first) {
      text += "in the time the session's evidence of " + std::to_string(frames_to_ms(stray.evidence_frames)) +
              "ms leaves for the missing " + index_range(source, *stray.displaced_first, stray.displaced_last);
    } else {
      text += (stray.evidence ? "beyond the session's evidence of " : "beyond the longest timeline of ") +
              std::to_string(frames_to_ms(stray.evidence_frames)) + "ms";
    }
    texts.push_back(warning_text("stray_segment_left_out", text));
  }
  for (const auto& slot : layout.defaults) {
    std::string text = index_range(source, slot.first_index, slot.last_index) + ": " +
                       std::to_string(frames_to_ms(slot.frames)) + "ms of silence for " + std::to_string(slot.count) +
                       (slot.count == 1 ? " index" : " indices") + " nothing records";
    // The bound is mentioned only when the evidence left less than full segments would take.
    if (slot.frames < slot.full_frames) {
      text += " (" + std::to_string(frames_to_ms(slot.full_frames)) +
              "ms as full segments, bounded by the session's evidence)";
    }
    texts.push_back(warning_text("default_segment_slot", text));
  }
}

}  // namespace

// Texts for the mic layout come before those of the system layout.
std::vector<std::string> name_layout(const SessionPlacement& placement) {
  std::vector<std::string> texts;
  name_layout(SegmentSource::Mic, placement.mic.layout, texts);
  name_layout(SegmentSource::System, placement.system.layout, texts);
  return texts;
}

// One namer per source, in kSources order, all appending to the same vector. resolved is indexed
// by side_of(source).
std::vector<Finding> name_slots(const PlacementTable& table, const SessionModel& model,
                                const PlacementResolution& resolved) {
  std::vector<Finding> findings;
  for (const SegmentSource source : kSources) {
    SlotNamer(table, model, source, resolved[side_of(source)], findings).run();
  }
  return findings;
}

std::vector<Finding> name_dropped(const PlacementTable& table, const SessionModel& model, const ModelOutcome& outcome) {
  std::vector<Finding> findings;
  const journal::JournalTimes* journal = table.input->journal;
  // Dropped pieces are named in the order they gave way. Side 0 is read as the mic and any other
  // side as system.
  for (const int id : outcome.dropped) {
    const Piece& piece = model.pieces[static_cast<std::size_t>(id)];
    const SegmentSource source = piece.side == 0 ? SegmentSource::Mic : SegmentSource::System;
    const auto& rows = table.of(source).rows;
    const auto row = rows.find(piece.index);
    // Gives the segment's file, or the unusable file, the "checkpoint" extension. The path is a
    // local copy, so the table's path is left unchanged. The result is empty when the table has no
    // row, or no file, for the index.
    const auto sidecar_path = [&]() -> std::string {
      if (row == rows.end()) return {};
      if (row->second.segment) {
        auto path = table.of(source).segments[*row->second.segment].path;
        return path.replace_extension("checkpoint").string();
      }
      if (const auto unusable = table.of(source).unusable.find(piece.index);
          unusable != table.of(source).unusable.end()) {
        auto path = unusable->second->path;
        return path.replace_extension("checkpoint").string();
      }
      return {};
    };
    const std::string name = slot_name(source, piece.index);
    switch (piece.kind) {
      case PieceKind::Record:
        // A record the table lacks reads as zero length in the text.
        findings.push_back({piece.index, source,
                            warning_text("manifest_record_left_out",
                                         name + ": its manifest record gives " +
                                             ms_text(row != rows.end() ? row->second.record_frames.value_or(0) : 0) +
                                             ", which the rest of the session contradicts; the index takes no length "
                                             "from it")});
        break;
      case PieceKind::Checkpoint:
        // The claimed length reads as zero when the row or its sidecar is absent.
        findings.push_back(
            {piece.index, source,
             warning_text("sidecar_left_out",
                          name + "'s sidecar (" + sidecar_path() + ") claims " +
                              ms_text(row != rows.end() && row->second.sidecar ? row->second.sidecar->frames : 0) +
                              ", more than the rest of the session leaves; the segment is read without "
                              "it")});
        break;
      case PieceKind::JournalAudio:
        // A journal pause belongs to the whole session, so its finding is filed under index
        // kU64Max and the mic source rather than under a slot.
        if (journal != nullptr && piece.journal_pause) {
          findings.push_back({kU64Max, SegmentSource::Mic,
                              warning_text("journal_pause_left_out",
                                           std::string(journal::kJournalFileName) + ": pause epoch " +
                                               std::to_string(journal->pauses[*piece.journal_pause].epoch) +
                                               " gives an audio time the segments contradict; it is left out")});
        }
        break;
      default:
        // A file's own frames are named with its slot; a cut is no piece of
        // the session's files; a wall time is an upper bound whose clock is
        // read to the millisecond, and a seal written late only loosens it.
        break;
    }
  }
  return findings;
}

}  // namespace recorder::exporter::placement_detail
