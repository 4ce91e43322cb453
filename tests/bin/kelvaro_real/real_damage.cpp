/*
 * Copies a recorded session to a new directory and damages it as a CopyDamage plan says, then
 * reports in a HostLeft what a reader of the copy should still find. write_damaged works in a
 * fixed order: it damages each planned segment's file and checkpoint sidecar, then rebuilds the
 * manifest line by line with lying records, a cut and appended lines from another session, then
 * builds the journal through damage_journal. Random choices come from Random objects seeded from
 * the plan's seed. The two describe functions turn a plan into readable text, one line per source
 * plus the host files' fate.
 */
#include "tests/bin/kelvaro_real/real_damage.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "segment_format/segment_format.h"
#include "tests/bin/kelvaro/damage_checks.h"

namespace kelvarotest::real {
namespace {

using json = nlohmann::json;

// Splits text into lines and gives each one back its "\n", including a last line that had none, so
// joining the result always ends in a newline; empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

// The journal's lines after the line damages and the host's.
struct JournalOutcome {
  // The journal text to write: the damaged lines joined, then cut if the plan cuts it.
  std::string text;
  std::set<std::uint64_t> epochs_intact;  // both lines once, as written
  bool tampered = false;                  // some line missing, doubled or invented
  bool ends = true;                       // its last line survives whole
  bool created = true;                    // its first line (the sources recorded) survives whole
};

// Parses without exceptions; anything but a pause_epoch_started or pause_epoch_ended object yields
// no epoch.
std::optional<std::uint64_t> epoch_of(const std::string& line) {
  const auto j = json::parse(line, nullptr, false);
  const std::string type = j.is_object() ? j.value("type", "") : "";
  if (type != "pause_epoch_started" && type != "pause_epoch_ended") return std::nullopt;
  return j["epoch"].get<std::uint64_t>();
}

// A pause epoch's two journal lines, put in wall-time order among `lines`.
void insert_pause_lines(std::vector<std::string>& lines, std::int64_t mono0, std::int64_t at, std::int64_t length,
                        std::uint64_t epoch, std::int64_t logical_ms) {
  // monotonic_ms is derived as wall time minus mono0, the wall time at monotonic zero: with mono0
  // 1000 and wall 1500 the line says 500.
  const auto line = [&](std::int64_t wall, const std::string& rest) {
    return "{\"schema_version\":1,\"monotonic_ms\":" + std::to_string(wall - mono0) +
           ",\"wall_utc_ms\":" + std::to_string(wall) + ",\"type\":" + rest + "}\n";
  };
  // Skips every leading line whose wall time is at or before the pause start; a line without
  // wall_utc_ms reads as INT64_MAX and stops the scan, and both new lines go in together at that
  // one position.
  std::size_t pos = 0;
  while (pos < lines.size() && json::parse(lines[pos], nullptr, false).value("wall_utc_ms", INT64_MAX) <= at) ++pos;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(pos),
               {line(at, "\"pause_epoch_started\",\"epoch\":" + std::to_string(epoch) +
                             ",\"logical_time_ms\":" + std::to_string(logical_ms)),
                line(at + length, "\"pause_epoch_ended\",\"epoch\":" + std::to_string(epoch))});
}

// An epoch that never happened, in the middle of the recording.
void invent_pause(const Recording& r, Random& rnd, std::vector<std::string>& lines) {
  // Finds the earliest and latest wall times, taking mono0 from the earliest line.
  std::int64_t first = INT64_MAX, last = 0, mono0 = 0;
  for (const auto& l : lines) {
    const auto j = json::parse(l, nullptr, false);
    if (!j.is_object()) continue;
    if (j["wall_utc_ms"].get<std::int64_t>() < first) {
      first = j["wall_utc_ms"].get<std::int64_t>();
      mono0 = first - j["monotonic_ms"].get<std::int64_t>();
    }
    last = std::max(last, j["wall_utc_ms"].get<std::int64_t>());
  }
  // Needs a 2000 ms span so the start range below is not empty: a start at most 1500 ms before the
  // end plus a pause of at most 1200 ms still ends 300 ms inside the recording.
  if (last - first < 2000) return;
  const auto at = rnd.between(first + 500, last - 1500);
  const auto length = rnd.between(300, 1200);
  // The epoch is one to three past the real pause count: with 2 real pauses it is 3, 4 or 5, so it
  // may skip numbers.
  const std::uint64_t epoch = r.pauses.size() + 1 + static_cast<std::uint64_t>(rnd.between(0, 2));
  // Logical time is taken as milliseconds since the journal's earliest line.
  insert_pause_lines(lines, mono0, at, length, epoch, at - first);
}

// An epoch that never happened, at an audio time inside a segment whose
// file and sidecar are lost, its lines written when that audio was
// recorded, as the host writes a pause's. False where no such segment is.
bool invent_pause_in_lost_slot(const Recording& r, const CopyDamage& d, Random& rnd, std::vector<std::string>& lines) {
  // Candidates lose both file and sidecar and held at least 400 ms of audio at their checkpoint,
  // so the 100 to held minus 300 range below is never empty.
  std::vector<const Segment*> lost;
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) {
      const auto& sd = d.at({source, s.index});
      if (sd.file == FileDamage::Lost && sd.sidecar == SidecarDamage::Lost && s.checkpoint &&
          (*s.checkpoint)["audio_time_ms_at_checkpoint"].get<std::int64_t>() >= 400) {
        lost.push_back(&s);
      }
    }
  }
  if (lost.empty()) return false;
  const Segment& s = *lost[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(lost.size()) - 1))];
  // Its audio before it: what its source recorded in the segments before it.
  std::int64_t before_ms = 0;
  for (const auto& e : r.segments.at(s.source)) {
    // Each earlier segment adds its frames as whole milliseconds: 72000 frames at 48000 Hz adds
    // 1500.
    if (e.index < s.index) before_ms += static_cast<std::int64_t>(e.file_frames * 1000 / r.rate);
  }
  const auto& c = *s.checkpoint;
  const auto held_ms = c["audio_time_ms_at_checkpoint"].get<std::int64_t>();
  const auto sealed = utc_ms(c["checkpoint_at_utc"].get<std::string>());
  // An unreadable checkpoint time returns false with the lines untouched, so the caller falls back
  // to invent_pause.
  if (!sealed) return false;
  const auto into = rnd.between(100, held_ms - 300);  // well inside it
  // Wall time of the chosen audio instant, counted back from the checkpoint: with 2000 ms held,
  // 500 ms in and seal time T, the pause starts at T minus 1500.
  const std::int64_t at = *sealed - (held_ms - into);
  // mono0 comes from the first line that parses as an object.
  std::int64_t mono0 = 0;
  for (const auto& l : lines) {
    const auto j = json::parse(l, nullptr, false);
    if (j.is_object()) {
      mono0 = j["wall_utc_ms"].get<std::int64_t>() - j["monotonic_ms"].get<std::int64_t>();
      break;
    }
  }
  const auto length = rnd.between(300, 1200);
  const std::uint64_t epoch = r.pauses.size() + 1 + static_cast<std::uint64_t>(rnd.between(0, 2));
  // Logical time is the source's audio time: the earlier segments' audio plus the offset into this
  // one.
  insert_pause_lines(lines, mono0, at, length, epoch, before_ms + into);
  return true;
}

JournalOutcome damage_journal(const Recording& r, const CopyDamage& d) {
  std::vector<std::string> lines = lines_of(r.journal_text);
  // The journal's random draws get their own seed derived from the plan's seed.
  Random rnd(d.seed * 7919 + 1);
  JournalOutcome out;
  // Starts by counting real epochs 1 to the pause count as intact; invented epochs never enter the
  // set.
  for (std::size_t e = 1; e <= r.pauses.size(); ++e) out.epochs_intact.insert(e);
  // Damages apply in plan order, each to the lines left by the ones before, so a later damage may
  // hit an invented or doubled line.
  for (const auto damage : d.journal_lines) {
    // Set for every listed damage, even one that finds no pause line to act on.
    out.tampered = true;
    std::vector<std::size_t> pause_lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (epoch_of(lines[i])) pause_lines.push_back(i);
    }
    // Picks a random pause line's index; only called once pause_lines is known to be non-empty.
    const auto any = [&] {
      return pause_lines[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(pause_lines.size()) - 1))];
    };
    if (damage == PauseLineDamage::Missing && !pause_lines.empty()) {
      const auto i = any();
      out.epochs_intact.erase(*epoch_of(lines[i]));
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (damage == PauseLineDamage::Doubled && !pause_lines.empty()) {
      // An epoch's lines written twice, each right after itself.
      const auto epoch = *epoch_of(lines[any()]);
      out.epochs_intact.erase(epoch);
      // Walks backwards so inserting a copy after line i never shifts a line still to be visited.
      for (std::size_t i = lines.size(); i-- > 0;) {
        if (epoch_of(lines[i]) == epoch) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines[i]);
      }
    } else if (damage == PauseLineDamage::Invented ||
               (damage == PauseLineDamage::InventedInLostSlot && !invent_pause_in_lost_slot(r, d, rnd, lines))) {
      invent_pause(r, rnd, lines);
    }
  }
  for (const auto& l : lines) out.text += l;
  // A lost journal keeps no whole epochs; its text is still built but the caller removes the file.
  if (d.journal == HostDamage::Lost) {
    out.epochs_intact.clear();
    out.ends = false;
  } else if (d.journal == HostDamage::Cut) {
    // Cuts to journal_cut bytes, leaving shorter text as is, yet the journal still counts as not
    // ending.
    out.text.resize(std::min(d.journal_cut, out.text.size()));
    out.ends = false;
    // The first line survives whole only if some newline survives.
    out.created = out.text.find('\n') != std::string::npos;
    // An epoch is still whole only if its ended line survived whole.
    std::set<std::uint64_t> left;
    std::istringstream in(out.text);
    for (std::string line; std::getline(in, line);) {
      // getline reaches end of file only on a last line with no newline after it, the one the cut
      // tore; a cut just after a newline tears nothing.
      if (in.eof()) break;  // the torn last line
      const auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("type", "") == "pause_epoch_ended") left.insert(j["epoch"].get<std::uint64_t>());
    }
    std::erase_if(out.epochs_intact, [&](std::uint64_t e) { return !left.contains(e); });
  }
  return out;
}

// A checkpoint's UTC time ("YYYY-MM-DDTHH:MM:SS.mmmZ") moved by `ms`.
std::string utc_moved(const std::string& text, std::int64_t ms) {
  // Text that does not parse as a UTC time is given back unchanged.
  const auto at = utc_ms(text);
  return at ? iso_utc(*at + ms) : text;
}

// Writes value big-endian into the 8 bytes starting at `at`, which must already exist:
// 0x0102030405060708 becomes bytes 01 through 08.
void put_be_at(std::string& bytes, std::size_t at, std::uint64_t value) {
  for (int i = 7; i >= 0; --i) {
    bytes[at + 7 - static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

void damage_file(const Recording& r, const CopyDamage& d, const Key& key, const SegmentDamage& s,
                 const fs::path& file) {
  switch (s.file) {
    case FileDamage::Kept:
      break;
    case FileDamage::Lost:
      fs::remove(file);
      break;
    case FileDamage::Emptied:
      // Keeps the header and drops all audio data.
      fs::resize_file(file, segment_format::kHeaderBytes);
      break;
    case FileDamage::CutInHeader:
    case FileDamage::CutInData:
      fs::resize_file(file, s.bytes);
      break;
    case FileDamage::Trailing: {
      std::string bytes = testsupport::readFile(file);
      // Trailing garbage is seeded by the plan's seed and the segment index, so segments get
      // different bytes.
      Random rnd(d.seed ^ key.second);
      for (std::uint64_t i = 0; i < s.bytes; ++i) bytes.push_back(static_cast<char>(rnd.between(0, 255)));
      testsupport::writeFile(file, bytes);
      break;
    }
    case FileDamage::HeaderRate:
    case FileDamage::CutInDataHeaderRate: {
      std::string bytes = testsupport::readFile(file);
      // Writes the 64-bit pattern of the lying rate at byte 20 before any cut, so a cut past those
      // bytes keeps the lie.
      put_be_at(bytes, 20, std::bit_cast<std::uint64_t>(s.header_rate));
      if (s.file == FileDamage::CutInDataHeaderRate) bytes.resize(s.bytes);
      testsupport::writeFile(file, bytes);
      break;
    }
  }
  (void)r;
}

void damage_sidecar(const Recording& r, const Key& key, const SegmentDamage& s, const fs::path& sidecar) {
  if (s.sidecar == SidecarDamage::Kept) return;
  if (s.sidecar == SidecarDamage::Lost) {
    fs::remove(sidecar);
    return;
  }
  // Every other sidecar damage starts from the recording's own checkpoint, which the segment must
  // have.
  json j = *segment_at(r, key).checkpoint;
  if (s.sidecar == SidecarDamage::Stale) {
    // An earlier checkpoint of the same segment, consistent in itself.
    const auto frames = j["frames_written"].get<std::uint64_t>() - s.stale_frames_less;
    // Rolls times back by the dropped frames' duration: 24000 frames fewer at 48000 Hz is 500 ms.
    const auto less_ms = static_cast<std::int64_t>(s.stale_frames_less * 1000 / r.rate);
    j["frames_written"] = frames;
    // byte_offset is recomputed from the data offset so the stale checkpoint still points at its
    // own last frame.
    j["byte_offset"] = segment_format::kDataOffset + segment_format::kBytesPerFrame * frames;
    j["audio_time_ms_at_checkpoint"] = j["audio_time_ms_at_checkpoint"].get<std::int64_t>() - less_ms;
    j["wall_time_ms_at_checkpoint"] = j["wall_time_ms_at_checkpoint"].get<std::int64_t>() - less_ms;
    j["checkpoint_at_utc"] = utc_moved(j["checkpoint_at_utc"].get<std::string>(), -less_ms);
  }
  // ClockMoved moves both the UTC time and the wall time by the same amount; UtcMoved and
  // WallMoved move one each.
  if (s.sidecar == SidecarDamage::UtcMoved || s.sidecar == SidecarDamage::ClockMoved) {
    j["checkpoint_at_utc"] = utc_moved(j["checkpoint_at_utc"].get<std::string>(), s.clock_moved_ms);
  }
  if (s.sidecar == SidecarDamage::WallMoved || s.sidecar == SidecarDamage::ClockMoved) {
    // A wall time moved below 1 is clamped to 1.
    j["wall_time_ms_at_checkpoint"] =
        std::max<std::int64_t>(j["wall_time_ms_at_checkpoint"].get<std::int64_t>() + s.clock_moved_ms, 1);
  }
  // Rewritten as two-space indented JSON plus a newline; Kept sidecars are never rewritten.
  testsupport::writeFile(sidecar, j.dump(2) + "\n");
}

// A record lying as the damage says.
std::string lying_record(const Recording& r, const SegmentDamage& d, json j) {
  // Frames scale by record_factor and truncate: 48000 frames at factor 1.5 become 72000.
  const auto frames = static_cast<std::uint64_t>(j["frames"].get<double>() * d.record_factor);
  j["frames"] = frames;
  j["canonical_frames"] = frames;
  // Frames damage leaves duration_ms telling the truth; other lies recompute it from the new
  // count.
  if (d.record != RecordDamage::Frames) j["duration_ms"] = frames * 1000 / r.rate;
  // Consistent also moves wall clock and host end time so the record agrees with itself: 72000
  // frames at 48000 Hz end 1.5e9 ns after the start.
  if (d.record == RecordDamage::Consistent) {
    j["wall_clock_ms"] = frames * 1000 / r.rate;
    const auto start = j["host_time_start_ns"].get<std::int64_t>();
    j["host_time_end_ns"] = start + static_cast<std::int64_t>(frames * 1'000'000'000ULL / r.rate);
  }
  return j.dump();
}

}  // namespace

const SegmentDamage& CopyDamage::at(const Key& k) const {
  // Segments absent from the plan share one default-constructed SegmentDamage.
  static const SegmentDamage none;
  const auto it = segments.find(k);
  return it == segments.end() ? none : it->second;
}

HostLeft write_damaged(const Recording& r, const CopyDamage& d, const fs::path& session) {
  fs::copy(r.session(), session, fs::copy_options::recursive);
  HostLeft out;
  // Only segments named in the plan are touched; the others stay as copied.
  for (const auto& [key, s] : d.segments) {
    const auto file = session / key.first / segment_format::file_name(key.second);
    damage_file(r, d, key, s, file);
    // The sidecar sits beside the file with the extension "checkpoint".
    damage_sidecar(r, key, s, fs::path(file).replace_extension("checkpoint"));
  }
  // The manifest: lying records, the host's damage, another session's lines.
  std::string manifest;
  for (auto line : lines_of(r.manifest_text)) {
    // Drops the newline lines_of added, so a lying record can replace the line whole.
    line.pop_back();
    const auto j = json::parse(line);
    const Key key{j["source"].get<std::string>(), j["index"].get<std::uint64_t>()};
    const auto& s = d.at(key);
    if (s.record != RecordDamage::Kept) line = lying_record(r, s, j);
    manifest += line + "\n";
    // A line survives a cut only if the manifest up to and including its newline fits: with a cut
    // of 100, a line ending at byte 101 is torn and not counted.
    const bool survives =
        d.manifest == HostDamage::Kept || (d.manifest == HostDamage::Cut && manifest.size() <= d.manifest_cut);
    if (survives) out.lines.insert(key);
    if (survives && s.record == RecordDamage::Kept) out.records.insert(key);
  }
  out.manifest = d.manifest != HostDamage::Lost;
  if (d.manifest == HostDamage::Cut) manifest.resize(std::min(d.manifest_cut, manifest.size()));
  // Another session's lines are appended after the cut, and only to a manifest that still exists.
  if (!d.foreign.empty() && d.manifest != HostDamage::Lost) {
    // After a torn last line, the next line starts a line of its own.
    if (!manifest.empty() && manifest.back() != '\n') manifest += "\n";
    // The records before them: every line that reads as a JSON object.
    std::size_t records = 0;
    // A torn last line rarely parses, so it is not counted as a record.
    for (const auto& line : lines_of(manifest)) records += json::parse(line, nullptr, false).is_object() ? 1 : 0;
    const auto theirs = lines_of(recording(d.foreign).manifest_text);
    // foreign_first counts from zero, and the copy stops at the other manifest's end.
    for (std::size_t i = d.foreign_first; i < d.foreign_first + d.foreign_lines && i < theirs.size(); ++i) {
      manifest += theirs[i];
      const auto j = json::parse(theirs[i]);
      out.foreign.push_back({j["source"].get<std::string>(), j["index"].get<std::uint64_t>()});
      // Gives each appended line its 1-based position among records: after 3 surviving records,
      // the appended ones sit at 4, 5 and so on.
      out.foreign_at.push_back(++records);
    }
  }
  if (out.manifest) {
    testsupport::writeFile(session / "manifest.jsonl", manifest);
  } else {
    fs::remove(session / "manifest.jsonl");
  }
  const JournalOutcome journal = damage_journal(r, d);
  out.journal = d.journal != HostDamage::Lost;
  // Sources count as known only when the journal exists and its first line survived whole.
  out.journal_sources = out.journal && journal.created;
  out.epochs_intact = journal.epochs_intact;
  out.journal_tampered = journal.tampered;
  // A killed recording's journal never counts as ending, whatever its damage.
  out.journal_ends = journal.ends && !r.killed;
  if (out.journal) {
    testsupport::writeFile(session / "journal.jsonl", journal.text);
  } else {
    fs::remove(session / "journal.jsonl");
  }
  return out;
}

std::string describe(const SegmentDamage& d) {
  std::string out;
  // Joins each damage part with a comma after the first.
  const auto add = [&out](const std::string& t) { out += (out.empty() ? "" : ", ") + t; };
  if (d.file != FileDamage::Kept) {
    add(std::string(kFileDamageNames[static_cast<int>(d.file)]) +
        (d.file == FileDamage::CutInHeader || cut_in_data(d.file) ? " to " + std::to_string(d.bytes) + " bytes" : "") +
        (d.file == FileDamage::Trailing ? " " + std::to_string(d.bytes) + " bytes" : "") +
        (header_rate_lies(d.file) ? " " + std::to_string(static_cast<int>(d.header_rate)) + " Hz" : ""));
  }
  if (d.sidecar != SidecarDamage::Kept) {
    add(std::string(kSidecarDamageNames[static_cast<int>(d.sidecar)]) +
        (d.sidecar == SidecarDamage::Stale ? " (" + std::to_string(d.stale_frames_less) + " frames fewer)" : "") +
        (d.clock_moved_ms != 0 ? " (" + std::to_string(d.clock_moved_ms) + " ms)" : ""));
  }
  if (d.record != RecordDamage::Kept) {
    std::ostringstream f;
    // The factor goes through a stream to get the stream's usual floating-point formatting.
    f << " x" << d.record_factor;
    add(kRecordDamageNames[static_cast<int>(d.record)] + f.str());
  }
  return out;
}

std::string describe(const Recording& r, const CopyDamage& d) {
  std::ostringstream out;
  for (const auto& source : r.sources) {
    out << "  " << source << ":";
    // Each segment shows its index and frame count, notes a missing record or sidecar, and shows
    // its damage in brackets only if it has any.
    for (const auto& s : r.segments.at(source)) {
      out << " " << s.index << "(" << s.file_frames << " frames" << (s.record ? "" : ", no record")
          << (s.checkpoint ? "" : ", no sidecar") << ")";
      const auto& sd = d.at({source, s.index});
      if (sd.any()) out << "=[" << describe(sd) << "]";
    }
    out << "\n";
  }
  // Names host damage by its HostDamage value used as an index.
  const std::array<const char*, 3> host{"kept", "lost", "cut"};
  out << "  manifest " << host[static_cast<int>(d.manifest)]
      << (d.manifest == HostDamage::Cut ? " to " + std::to_string(d.manifest_cut) + " bytes" : "");
  if (!d.foreign.empty()) {
    out << ", " << d.foreign_lines << " lines of " << d.foreign << "'s appended (from its line " << d.foreign_first + 1
        << ")";
  }
  out << "; journal";
  // Each journal line damage is named in plan order, each followed by a comma.
  for (const auto l : d.journal_lines) out << " " << kPauseLineDamageNames[static_cast<int>(l)] << ",";
  out << " " << host[static_cast<int>(d.journal)]
      << (d.journal == HostDamage::Cut ? " to " + std::to_string(d.journal_cut) + " bytes" : "") << "\n";
  return out.str();
}

}  // namespace kelvarotest::real
