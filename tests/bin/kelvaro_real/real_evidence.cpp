#include "tests/bin/kelvaro_real/real_evidence.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "segment_format/segment_format.h"

namespace kelvarotest::real {
namespace {

using json = nlohmann::json;

// Two sources' seals at one cut are written a few milliseconds apart.
constexpr std::int64_t kMeetMs = 10;
// A loaded machine writes a seal up to this late: a gap this short between
// one source's wall times may be no pause.
constexpr std::int64_t kWallGapMs = 400;
// One pause's two seals, as a loaded machine writes them: a gap shorter than
// a seal may lag is a pause's only where the other source's seal meets it so.
constexpr std::int64_t kPauseSealsApartMs = 250;
// The stop's seals, as the placement holds two instants the same.
constexpr std::int64_t kStopMeetMs = 400;

std::int64_t wall_ms(const Segment& s) { return (*s.checkpoint)["wall_time_ms_at_checkpoint"].get<std::int64_t>(); }
std::int64_t audio_ms(const Segment& s) { return (*s.checkpoint)["audio_time_ms_at_checkpoint"].get<std::int64_t>(); }
std::int64_t host_start_ms(const Segment& s) {
  return (*s.record)["host_time_start_ns"].get<std::int64_t>() / 1'000'000;
}
std::int64_t host_end_ms(const Segment& s) { return (*s.record)["host_time_end_ns"].get<std::int64_t>() / 1'000'000; }

bool near(std::int64_t a, std::int64_t b, std::int64_t tolerance) { return std::abs(a - b) <= tolerance; }

}  // namespace

std::string Window::text(std::int64_t intact) const {
  const auto ms = [&](std::int64_t at) { return std::to_string((at - intact) / kFramesPerMs); };
  if (fixed) return "within " + ms(hi) + " ms of its intact place";
  return "from " + (lo == 0 ? std::string("the timeline's start") : ms(lo) + " ms") + " to " +
         (hi == INT64_MAX ? std::string("anywhere later") : ms(hi) + " ms") + " from its intact place (" + why + ")";
}

CopyEvidence::CopyEvidence(const Recording& r, const CopyDamage& d, const HostLeft& left) : r_(r), d_(d), left_(left) {
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) last_epoch_ = std::max(last_epoch_, s.pauses_before);
  }
  // The sidecars' wall clock against the host clock: a seal is written at
  // its audio's end or later, so the latest-written offset is the true one.
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) {
      if (!s.record || !s.checkpoint) continue;
      const std::int64_t offset = host_end_ms(s) - wall_ms(s);
      base_ms_ = std::max(base_ms_.value_or(offset), offset);
    }
  }
}

std::int64_t CopyEvidence::to_timeline(std::uint64_t frames) const {
  return static_cast<std::int64_t>((frames * kTimelineRate + r_.rate - 1) / r_.rate);
}

bool CopyEvidence::whole(const Segment& s) const {
  const auto f = damage(s).file;
  // A header's lie nothing judges reads the audio at another rate: a limit.
  return s.file_frames > 0 &&
         (f == FileDamage::Kept || f == FileDamage::Trailing || (f == FileDamage::HeaderRate && rate_judged(s)));
}

bool CopyEvidence::rate_judged(const Segment& s) const {
  // By its sidecar, its record, or the session's other headers: two or
  // more (one header against one other says nothing of which is right).
  std::size_t others = 0;
  for (const auto& source : r_.sources) {
    for (const auto& o : r_.segments.at(source)) {
      if (&o != &s && o.file_frames > 0 && damage(o).file == FileDamage::Kept) ++others;
    }
  }
  const bool own = s.checkpoint && damage(s).sidecar != SidecarDamage::Lost && audio_ms(s) >= 100;
  return own || record_kept(s) || others >= 2;
}

bool CopyEvidence::sidecar_final(const Segment& s) const {
  const auto sc = damage(s).sidecar;
  return s.checkpoint && sc != SidecarDamage::Lost && sc != SidecarDamage::Stale &&
         (*s.checkpoint)["frames_written"].get<std::uint64_t>() == s.file_frames;
}

bool CopyEvidence::record_kept(const Segment& s) const {
  const Key k{s.source, s.index};
  if (!left_.records.contains(k)) return false;
  // Another session's record of the index: the file or sidecar must tell this one apart.
  const bool foreign = std::find(left_.foreign.begin(), left_.foreign.end(), k) != left_.foreign.end();
  const auto f = damage(s).file;
  const bool told = (s.file_frames > 0 && (f == FileDamage::Kept || f == FileDamage::HeaderRate)) || sidecar_final(s);
  return !foreign || told;
}

bool CopyEvidence::wall_end(const Segment& s) const { return s.checkpoint && damage(s).sidecar == SidecarDamage::Kept; }

bool CopyEvidence::wall_start(const Segment& s) const {
  const auto sc = damage(s).sidecar;
  return s.checkpoint && (sc == SidecarDamage::Kept || sc == SidecarDamage::Stale);
}

CopyEvidence::Slot CopyEvidence::slot(const Segment& s) const {
  const auto& d = damage(s);
  const Key k{s.source, s.index};
  const bool rec = record_kept(s);
  // A record lying consistently stands where nothing contradicts it: its
  // file and sidecar agreeing on less, or the next record starting before
  // its end. (Across a pause longer than the lie, the next one starts after it.)
  if (d.record == RecordDamage::Consistent && left_.lines.contains(k) && !(whole(s) && sidecar_final(s))) {
    const auto& list = r_.segments.at(s.source);
    const auto lying_frames = static_cast<std::uint64_t>((*s.record)["frames"].get<double>() * d.record_factor);
    const std::int64_t lying_end_ms = host_start_ms(s) + static_cast<std::int64_t>(lying_frames * 1000 / r_.rate);
    const bool next_shows = std::any_of(list.begin(), list.end(), [&](const Segment& n) {
      return n.index == s.index + 1 && left_.records.contains({n.source, n.index}) && n.record &&
             host_start_ms(n) + 50 < lying_end_ms;
    });
    if (!next_shows) {
      return {Own::Lying,
              to_timeline(static_cast<std::uint64_t>((d.record_factor - 1) * static_cast<double>(s.file_frames)))};
    }
  }
  if (whole(s)) {
    if (d.file == FileDamage::Kept) return {Own::Exact, 0};
    if (d.file == FileDamage::HeaderRate) return {rate_judged(s) ? Own::Exact : Own::Unknown, 0};
    // Bytes appended: left out where a record or a checkpoint written as the segment rotated says what was written.
    if (rec || (sidecar_final(s) && s.file_frames >= segment_format::kFramesPerSegment)) return {Own::Exact, 0};
    return {Own::TooLong, to_timeline(d.bytes / 2)};
  }
  if (sidecar_final(s) || rec) return {Own::Exact, 0};
  // What a cut file holds, read at the session's rate where its header lies
  // and something else gives the rate.
  const bool rate_known = !header_rate_lies(d.file) || rate_judged(s);
  const std::uint64_t left =
      cut_in_data(d.file) && rate_known ? (d.bytes - segment_format::kHeaderBytes) / segment_format::kBytesPerFrame : 0;
  std::uint64_t vouched = 0;
  if (s.checkpoint && d.sidecar != SidecarDamage::Lost) {
    vouched = (*s.checkpoint)["frames_written"].get<std::uint64_t>() - d.stale_frames_less;
  }
  const std::uint64_t least = std::max(left, vouched);
  if (least > 0) return {Own::AtLeast, to_timeline(s.file_frames - std::min(least, s.file_frames))};
  return {Own::Unknown, 0};
}

const Segment* CopyEvidence::last_of_epoch(const std::string& source, std::size_t epoch) const {
  const Segment* out = nullptr;
  for (const auto& s : r_.segments.at(source)) {
    if (s.pauses_before == epoch) out = &s;
  }
  return out;
}

const Segment* CopyEvidence::first_of_epoch(const std::string& source, std::size_t epoch) const {
  for (const auto& s : r_.segments.at(source)) {
    if (s.pauses_before == epoch) return &s;
  }
  return nullptr;
}

bool CopyEvidence::cut_seen(std::size_t p) const {
  if (r_.sources.size() != 2) return false;
  std::array<const Segment*, 2> u{}, v{};
  for (int i = 0; i < 2; ++i) {
    u[i] = last_of_epoch(r_.sources[i], p - 1);
    v[i] = first_of_epoch(r_.sources[i], p);
    if (u[i] == nullptr || v[i] == nullptr) return false;
  }
  const auto touch_wall = [&](int i) { return wall_end(*u[i]) || wall_start(*v[i]); };
  const auto touch_host = [&](int i) { return left_.manifest && (host(*u[i]) || host(*v[i])); };
  if (left_.journal && left_.epochs_intact.contains(p) && touch_wall(0) && touch_wall(1)) return true;
  for (int y = 0; y < 2; ++y) {
    // A gap one source's walls show, as long as a seal may lag, that the
    // other's boundary meets; a shorter one that the other's seal meets.
    if (wall_end(*u[y]) && wall_start(*v[y])) {
      const bool long_gap = wall_ms(*v[y]) - audio_ms(*v[y]) > wall_ms(*u[y]) + kWallGapMs;
      if (long_gap && touch_wall(1 - y)) return true;
      if (wall_end(*u[1 - y]) && near(wall_ms(*u[1 - y]), wall_ms(*u[y]), kPauseSealsApartMs)) return true;
    }
    if (left_.manifest && host(*u[y]) && host(*v[y]) && touch_host(1 - y)) return true;
  }
  // Both sources' seals, or both their starts, meeting on one clock, with nothing there apart.
  int met = 0;
  bool apart = false;
  const auto compare = [&](bool known, std::int64_t a, std::int64_t b) {
    if (!known) return;
    if (near(a, b, kMeetMs)) {
      ++met;
    } else {
      apart = true;
    }
  };
  compare(wall_end(*u[0]) && wall_end(*u[1]), wall_end(*u[0]) ? wall_ms(*u[0]) : 0,
          wall_end(*u[1]) ? wall_ms(*u[1]) : 0);
  compare(wall_start(*v[0]) && wall_start(*v[1]), wall_start(*v[0]) ? wall_ms(*v[0]) - audio_ms(*v[0]) : 0,
          wall_start(*v[1]) ? wall_ms(*v[1]) - audio_ms(*v[1]) : 0);
  compare(host(*u[0]) && host(*u[1]), host(*u[0]) ? host_end_ms(*u[0]) : 0, host(*u[1]) ? host_end_ms(*u[1]) : 0);
  compare(host(*v[0]) && host(*v[1]), host(*v[0]) ? host_start_ms(*v[0]) : 0, host(*v[1]) ? host_start_ms(*v[1]) : 0);
  return met > 0 && !apart;
}

bool CopyEvidence::pause_known(std::size_t p) const {
  // Its length, not only that both sources were cut there: a gap one
  // source's walls or records show whole, or the journal's lines that a
  // seal or a start confirms.
  // A seal or a start confirms a line only as near as a seal may be late:
  // a line nothing meets may be an invented one.
  const auto line = left_.journal && left_.epochs_intact.contains(p) ? journal_pause_utc(p) : std::nullopt;
  const auto sealed_utc = [](const Segment& s) {
    return utc_ms((*s.checkpoint)["checkpoint_at_utc"].get<std::string>());
  };
  bool touched = false;
  for (const auto& source : r_.sources) {
    const Segment* u = last_of_epoch(source, p - 1);
    const Segment* v = first_of_epoch(source, p);
    if (u == nullptr || v == nullptr) continue;
    // A gap in the walls shorter than a seal may be written late is no
    // pause's length: such a gap comes with any seal written late.
    if (wall_end(*u) && wall_start(*v) && wall_ms(*v) - audio_ms(*v) - wall_ms(*u) >= kWallGapMs) return true;
    if (left_.manifest && host(*u) && host(*v)) return true;
    if (!line) continue;
    const auto seal = wall_end(*u) ? sealed_utc(*u) : std::nullopt;
    const auto start = wall_start(*v) ? sealed_utc(*v) : std::nullopt;
    touched = touched || (seal && near(*seal, line->first, kWallGapMs)) ||
              (start && near(*start - audio_ms(*v), line->second, kWallGapMs));
  }
  return touched;
}

std::optional<std::array<const Segment*, 2>> CopyEvidence::final_lasts() const {
  if (r_.killed || r_.sources.size() != 2) return std::nullopt;
  std::array<const Segment*, 2> last{};
  for (int i = 0; i < 2; ++i) {
    const auto& list = r_.segments.at(r_.sources[i]);
    if (list.empty()) return std::nullopt;
    last[i] = &list.back();
    for (const auto& k : left_.foreign) {
      if (k.first == r_.sources[i] && k.second > last[i]->index)
        return std::nullopt;  // another session's index beyond it
    }
    const Segment& l = *last[i];
    const auto f = damage(l).file;
    const bool file = f != FileDamage::Lost && f != FileDamage::CutInHeader;
    const bool final_like =
        exact(l) && file &&
        ((whole(l) && (sidecar_final(l) || record_kept(l))) || (sidecar_final(l) && record_kept(l)));
    if (!final_like) return std::nullopt;
  }
  return last;
}

bool CopyEvidence::ended_apart(const std::array<const Segment*, 2>& last) const {
  // A source whose device delivered nothing from some instant to the stop
  // ended before it, though the stop sealed it.
  return last[0]->record && last[1]->record &&
         !near(host_end_ms(*last[0]), host_end_ms(*last[1]), 50 + static_cast<std::int64_t>(r_.buffer_ms));
}

bool CopyEvidence::stop_seen() const {
  const auto last = final_lasts();
  if (!last || ended_apart(*last)) return false;
  const auto& [a, b] = *last;
  if (wall_end(*a) && wall_end(*b) && near(wall_ms(*a), wall_ms(*b), kStopMeetMs)) return true;
  return host(*a) && host(*b) && near(host_end_ms(*a), host_end_ms(*b), 50);
}

std::int64_t CopyEvidence::stop_ends_apart_ms() const {
  const auto last = final_lasts();
  if (!last || !stop_seen()) return 0;
  const auto& [a, b] = *last;
  if ((host(*a) && host(*b)) || !a->record || !b->record) return 0;
  return std::abs(host_end_ms(*a) - host_end_ms(*b));
}

std::optional<std::int64_t> CopyEvidence::false_stop_ms() const {
  const auto last = final_lasts();
  if (!last || !ended_apart(*last)) return std::nullopt;
  const auto& [a, b] = *last;
  // The records that show the ends apart are what is lost; the two last
  // seals then read as the stop's.
  if (host(*a) && host(*b)) return std::nullopt;
  if (!(wall_end(*a) && wall_end(*b) && near(wall_ms(*a), wall_ms(*b), kStopMeetMs))) return std::nullopt;
  return host_end_ms(*a) - host_end_ms(*b);
}

bool CopyEvidence::cut_dated(std::size_t p) const {
  if (left_.journal && left_.epochs_intact.contains(p)) return true;
  if (!left_.manifest) return false;
  for (const auto& source : r_.sources) {
    const Segment* u = last_of_epoch(source, p - 1);
    const Segment* v = first_of_epoch(source, p);
    if (u == nullptr || v == nullptr || !(host(*u) || host(*v))) return false;
  }
  return true;
}

std::pair<std::size_t, std::size_t> CopyEvidence::stretch(std::size_t e) const {
  std::size_t lo = e, hi = e;
  while (lo > 0 && !cut_seen(lo)) --lo;
  while (hi < last_epoch_ && !cut_seen(hi + 1)) ++hi;
  return {lo, hi};
}

bool CopyEvidence::stretch_ends(std::pair<std::size_t, std::size_t> st) const {
  return st.second < last_epoch_ || stop_seen();
}

std::vector<const Segment*> CopyEvidence::in_stretch(const std::string& source,
                                                     std::pair<std::size_t, std::size_t> st) const {
  std::vector<const Segment*> out;
  for (const auto& s : r_.segments.at(source)) {
    if (s.pauses_before >= st.first && s.pauses_before <= st.second) out.push_back(&s);
  }
  return out;
}

std::int64_t CopyEvidence::buffers_at(std::pair<std::size_t, std::size_t> st) const {
  // At each of the two cuts: how far apart the sources' frames lay there
  // in the recording, and a device buffer either way.
  const auto frames_to = [&](const std::string& source, std::size_t epoch) {
    std::int64_t sum = 0;
    for (const auto& s : r_.segments.at(source)) {
      if (s.pauses_before <= epoch) sum += to_timeline(s.file_frames);
    }
    return sum;
  };
  const auto at_cut = [&](std::size_t epoch) {
    return std::abs(frames_to("mic", epoch) - frames_to("system", epoch)) +
           static_cast<std::int64_t>(r_.buffer_ms * kFramesPerMs);
  };
  // The cut before its first epoch (none at the session's start), and the one after its last.
  return (st.first > 0 ? at_cut(st.first - 1) : 0) + at_cut(st.second);
}

bool CopyEvidence::stretch_total_known(std::pair<std::size_t, std::size_t> st) const {
  if (r_.sources.size() != 2 || !stretch_ends(st)) return false;
  for (const auto& source : r_.sources) {
    const auto slots = in_stretch(source, st);
    if (!slots.empty() && std::all_of(slots.begin(), slots.end(), [&](const Segment* s) { return exact(*s); })) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> CopyEvidence::unfixed(const Segment& j) const {
  if (exact(j)) return std::nullopt;
  const std::string slot_text = key_text({j.source, j.index});
  if (r_.sources.size() != 2) return slot_text + ": nothing of its own, and no other source to share a cut with";
  const auto st = stretch(j.pauses_before);
  if (!stretch_ends(st))
    return slot_text + ": no cut both sources show ends its stretch (a kill, or a stop nothing shows)";
  const std::string other = j.source == "mic" ? "system" : "mic";
  const auto theirs = in_stretch(other, st);
  if (theirs.empty()) return slot_text + ": the other source holds nothing between the cuts around it";
  for (const auto* s : theirs) {
    if (!exact(*s)) return slot_text + ": the other source's slots between the same cuts are not all known";
  }
  for (const auto* s : in_stretch(j.source, st)) {
    if (s != &j && !exact(*s)) return slot_text + ": its source has another slot not known between the same cuts";
  }
  return std::nullopt;
}

std::optional<std::int64_t> CopyEvidence::start_host_ms(const Segment& s) const {
  if (s.record) return host_start_ms(s);
  const auto& list = r_.segments.at(s.source);
  const auto it = std::find_if(list.begin(), list.end(), [&](const Segment& x) { return x.index == s.index; });
  if (it == list.begin()) return std::nullopt;
  const Segment& before = *std::prev(it);
  if (before.pauses_before != s.pauses_before) {
    if (s.pauses_before > r_.pauses.size()) return std::nullopt;
    return r_.pauses[s.pauses_before - 1].end_ns / 1'000'000;
  }
  if (!before.record) return std::nullopt;
  return host_end_ms(before);
}

std::optional<std::pair<std::int64_t, std::int64_t>> CopyEvidence::journal_pause_utc(std::size_t p) const {
  std::optional<std::int64_t> started, ended;
  std::istringstream in(r_.journal_text);
  for (std::string line; std::getline(in, line);) {
    const auto j = json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("epoch", std::uint64_t{0}) != p) continue;
    if (j.value("type", "") == "pause_epoch_started") started = j["wall_utc_ms"].get<std::int64_t>();
    if (j.value("type", "") == "pause_epoch_ended") ended = j["wall_utc_ms"].get<std::int64_t>();
  }
  if (!started || !ended) return std::nullopt;
  return std::pair{*started, *ended};
}

std::int64_t CopyEvidence::journal_pause_ms(std::size_t p) const {
  const auto line = journal_pause_utc(p);
  return line ? line->second - line->first : 0;
}

std::int64_t CopyEvidence::first_frame_delay_ms() const {
  std::int64_t most = 0;
  for (const auto& source : r_.sources) {
    for (const auto& s : r_.segments.at(source)) {
      if (s.record && base_ms_ && s.index == 1) most = std::max(most, host_start_ms(s) - *base_ms_);
    }
  }
  return most;
}

std::optional<std::int64_t> CopyEvidence::late_bound_ms(const Segment& j) const {
  const auto& list = r_.segments.at(j.source);
  const auto next =
      std::find_if(list.begin(), list.end(), [&](const Segment& s) { return s.index > j.index && wall_start(s); });
  const auto next_start = next == list.end() ? std::nullopt : start_host_ms(*next);
  if (!next_start || !base_ms_) return std::nullopt;
  std::size_t from = 0;  // the epoch of the last segment before it with a wall
  for (const auto& s : list) {
    if (s.index < j.index && wall_end(s)) from = s.pauses_before;
  }
  // The next sidecar's seal came this long after its audio began, less what it holds.
  std::int64_t late = wall_ms(*next) - audio_ms(*next) - (*next_start - *base_ms_);
  // A wall time bounds what lies before it from the session's start, less
  // the pauses known there: one nothing shows before the last wall counts
  // too (a short gap in one source's wall times is also a seal written late).
  for (std::size_t p = 1; p <= from && p <= r_.pauses.size(); ++p) {
    const std::int64_t gap_ms = (r_.pauses[p - 1].end_ns - r_.pauses[p - 1].start_ns) / 1'000'000;
    late += pause_known(p) ? pause_shortfall_ms(p, gap_ms) : gap_ms;
  }
  for (std::size_t p = from + 1; p <= next->pauses_before; ++p) {
    if (p > r_.pauses.size()) return std::nullopt;  // a pause no record after it dates
    const std::int64_t gap_ms = (r_.pauses[p - 1].end_ns - r_.pauses[p - 1].start_ns) / 1'000'000;
    late += pause_known(p) ? pause_shortfall_ms(p, gap_ms) : gap_ms;
  }
  // Every seal before it may be late too, and a lost first slot starts at
  // the session clock's zero, before the first frame.
  // Wall times are whole milliseconds: each bound rounds by one more.
  return std::max<std::int64_t>(late, 0) + 20 + 2 + first_frame_delay_ms();
}

std::int64_t CopyEvidence::pause_shortfall_ms(std::size_t p, std::int64_t gap_ms) const {
  // Its records' stamps give it whole; else the journal's lines, written
  // as the host saw the fences. A gap the sidecars' walls alone show runs
  // long by a seal written late after it (seconds after a device change),
  // so where it contradicts, it gives way whole.
  for (const auto& source : r_.sources) {
    const Segment* u = last_of_epoch(source, p - 1);
    const Segment* v = first_of_epoch(source, p);
    if (u != nullptr && v != nullptr && left_.manifest && host(*u) && host(*v)) return 0;
  }
  if (left_.journal && left_.epochs_intact.contains(p))
    return std::max<std::int64_t>(gap_ms - journal_pause_ms(p), 0) + 2;
  return gap_ms;
}

bool CopyEvidence::bounded_above(const Segment& j) const {
  for (const auto& s : r_.segments.at(j.source)) {
    if (s.index > j.index && wall_start(s)) return true;
  }
  return left_.journal && left_.journal_ends;
}

Window CopyEvidence::window(const Segment& t, std::int64_t intact) const {
  Window w;
  std::int64_t late_ms = 0, late_frames = 0, early_frames = 0, borrowed_frames = 0;
  bool bounded = true, anchored = true;
  std::size_t before = 0;
  const auto st_t = stretch(t.pauses_before);
  for (const auto& j : r_.segments.at(t.source)) {
    if (j.index >= t.index) break;
    ++before;
    const auto why = unfixed(j);
    // A slot the other source's frames fix between two cuts both share is
    // exact to the buffers the devices delivered around those cuts.
    if (!why && !exact(j)) borrowed_frames += buffers_at(stretch(j.pauses_before));
    if (!why) continue;
    const auto st = stretch(j.pauses_before);
    // A stretch before it whose whole length a source fixes moves nothing after it.
    if (st != st_t && stretch_total_known(st)) continue;
    w.fixed = false;
    w.why += (w.why.empty() ? "" : "; ") + *why;
    w.unknown.emplace(st.first, st.second, stretch_ends(st) ? std::string() : t.source);
    const Slot s = slot(j);
    if (s.own == Own::TooLong || s.own == Own::Lying) {
      late_frames += s.off_frames;
    } else if (s.own == Own::AtLeast) {
      early_frames += s.off_frames;
    } else {
      const auto late = late_bound_ms(j);
      bounded = bounded && late.has_value();
      late_ms += late.value_or(0);
      if (!bounded_above(j)) {
        anchored = false;
        w.why +=
            "; nothing after it (a sidecar, or the end of a stopped session's journal) says when its source went on";
      }
    }
  }
  // Each length converted to the timeline's rate rounds on its own.
  const std::int64_t rounding = 2 * static_cast<std::int64_t>(before) + 2;
  if (w.fixed) {
    w.lo = intact - rounding - borrowed_frames;
    w.hi = intact + rounding + borrowed_frames;
  } else {
    w.anchored = anchored;
    w.lo = anchored ? intact - kEarliestFrames - early_frames - rounding : 0;
    w.hi = bounded ? intact + late_ms * kFramesPerMs + late_frames + 20 * kFramesPerMs + rounding : INT64_MAX;
  }
  widen_by_false_stop(t, w);
  return w;
}

void CopyEvidence::widen_by_false_stop(const Segment& t, Window& w) const {
  const auto apart_ms = false_stop_ms();
  if (!apart_ms) return;
  // A slot of its source before it that no dated cut after it fixes may be
  // read as the false stop gives it: a cut only the sidecars' walls show
  // weighs less than the stop's two seals, and nothing left tells them apart.
  const bool moved =
      std::any_of(r_.segments.at(t.source).begin(), r_.segments.at(t.source).end(), [&](const Segment& j) {
        return j.index < t.index && !exact(j) && !cut_dated(stretch(j.pauses_before).second + 1);
      });
  if (!moved) return;
  const bool ended_early = (t.source == r_.sources[0]) == (*apart_ms < 0);
  const std::int64_t by = std::abs(*apart_ms) * kFramesPerMs;
  if (ended_early) {
    w.hi = w.hi == INT64_MAX ? w.hi : w.hi + by;
  } else {
    w.lo = std::max<std::int64_t>(0, w.lo - by);
  }
  w.fixed = false;
  w.unknown.emplace(SIZE_MAX, SIZE_MAX, "a false stop");
  w.why += std::string(w.why.empty() ? "" : "; ") + "its source's audio ended " + std::to_string(std::abs(*apart_ms)) +
           " ms " + (ended_early ? "before" : "after") +
           " the other's at the stop, and the records that show it are lost: the last two seals read as the stop's";
}

bool CopyEvidence::evidenced(const Key& k) const {
  const Segment& s = segment_at(r_, k);
  if (s.checkpoint && d_.at(k).sidecar != SidecarDamage::Lost) return true;
  if (left_.lines.contains(k)) return true;
  for (const auto& e : r_.segments.at(k.first)) {
    if (e.index > k.second && (d_.at({e.source, e.index}).file != FileDamage::Lost || exact(e))) return true;
  }
  return false;
}

bool CopyEvidence::shows(const Key& k) const {
  const auto& d = d_.at(k);
  if (!d.any()) return false;
  const Segment& s = segment_at(r_, k);
  // A segment that held nothing loses nothing, and a lie about its length changes none.
  if (s.file_frames == 0) return false;
  const bool lie_shows = (d.record_factor - 1) * static_cast<double>(s.file_frames) * 1000.0 / r_.rate > 60.0;
  // A sidecar's clock moved alone shows where two or more others share the session's.
  std::size_t sharing = 0;
  for (const auto& source : r_.sources) {
    for (const auto& o : r_.segments.at(source)) {
      const auto sc = d_.at({o.source, o.index}).sidecar;
      if (&o != &s && o.checkpoint &&
          (sc == SidecarDamage::Kept || sc == SidecarDamage::Stale || sc == SidecarDamage::ClockMoved)) {
        ++sharing;
      }
    }
  }
  const std::uint64_t left = d.file == FileDamage::Emptied ? 0
                             : cut_in_data(d.file)         ? (d.bytes - segment_format::kHeaderBytes) / 2
                                                           : s.file_frames;
  // Something left says the segment held more than is left of it: more
  // than two counts of one segment's frames at the timeline's rate may
  // differ by as they round.
  const auto more_than_left = [&](std::uint64_t frames) { return to_timeline(frames) > to_timeline(left) + 2; };
  const bool claims_more =
      (left_.lines.contains(k) && more_than_left(s.file_frames)) ||
      (s.checkpoint && d.sidecar != SidecarDamage::Lost &&
       more_than_left((*s.checkpoint)["frames_written"].get<std::uint64_t>() - d.stale_frames_less));
  const bool broken =
      ((d.file == FileDamage::Lost || d.file == FileDamage::CutInHeader || header_rate_lies(d.file)) && evidenced(k)) ||
      ((d.file == FileDamage::Emptied || cut_in_data(d.file)) && claims_more);
  // Or contradicts what the damage left.
  const bool lied = lie_shows && left_.lines.contains(k);
  const bool contradicted =
      (d.file == FileDamage::Trailing && record_kept(s)) || (d.record == RecordDamage::Frames && lied) ||
      (d.record == RecordDamage::FramesAndDuration && lied && (whole(s) || sidecar_final(s))) ||
      (d.record == RecordDamage::Consistent && lied && slot(s).own != Own::Lying) ||
      (d.sidecar == SidecarDamage::Stale && !whole(s) && record_kept(s)) ||
      ((d.sidecar == SidecarDamage::UtcMoved || d.sidecar == SidecarDamage::WallMoved) && sharing >= 2);
  return broken || contradicted;
}

bool CopyEvidence::foreign_shown(const Key& k) const {
  if (std::find(left_.foreign.begin(), left_.foreign.end(), k) == left_.foreign.end()) return false;
  if (!r_.segments.contains(k.first)) return false;
  const auto& list = r_.segments.at(k.first);
  const auto it = std::find_if(list.begin(), list.end(), [&](const Segment& s) { return s.index == k.second; });
  const Recording& theirs = recording(d_.foreign);
  if (!theirs.segments.contains(k.first)) return false;
  const auto& other = theirs.segments.at(k.first);
  const auto their = std::find_if(other.begin(), other.end(), [&](const Segment& s) { return s.index == k.second; });
  return it != list.end() && their != other.end() && left_.records.contains(k) && record_kept(*it) &&
         their->file_frames != it->file_frames;
}

bool CopyEvidence::foreign_told(std::size_t i) const {
  const Key& k = left_.foreign.at(i);
  if (left_.journal_sources && std::find(r_.sources.begin(), r_.sources.end(), k.first) == r_.sources.end()) {
    return true;
  }
  // The rates the segments' headers give (a lying header its lie) and their
  // sidecars (frames over audio time), where their files are there.
  const double theirs = recording(d_.foreign).rate;
  const auto agree = [](double a, double b) { return std::abs(a - b) <= 0.02 * std::max(a, b); };
  std::vector<double> rates;
  for (const auto& source : r_.sources) {
    for (const auto& s : r_.segments.at(source)) {
      const auto& d = damage(s);
      if (d.file == FileDamage::Lost || d.file == FileDamage::CutInHeader || s.file_frames == 0) continue;
      if (d.file != FileDamage::Emptied) rates.push_back(header_rate_lies(d.file) ? d.header_rate : r_.rate);
      if (s.checkpoint && d.sidecar != SidecarDamage::Lost && audio_ms(s) >= 100) rates.push_back(r_.rate);
    }
  }
  return !agree(theirs, r_.rate) && !rates.empty() &&
         std::none_of(rates.begin(), rates.end(), [&](double rate) { return agree(rate, theirs); });
}

bool named_as_itself(const std::vector<std::string>& warnings, const Key& k) {
  const std::regex one("\\b" + k.first + " segment " + std::to_string(k.second) + "(?!\\d)");
  const std::regex range("\\b" + k.first + " segments (\\d+)-(\\d+)");
  for (const auto& w : warnings) {
    if (std::regex_search(w, one)) return true;
    for (auto it = std::sregex_iterator(w.begin(), w.end(), range); it != std::sregex_iterator(); ++it) {
      if (std::stoull((*it)[1].str()) <= k.second && k.second <= std::stoull((*it)[2].str())) return true;
    }
  }
  return false;
}

bool record_named(const std::vector<std::string>& warnings, const Key& k, std::size_t at) {
  const std::regex numbered("\\(the (\\d+)\\. record of ");
  for (const auto& w : warnings) {
    if (!w.starts_with("manifest_record_left_out: ") || !named_as_itself({w}, k)) continue;
    std::smatch m;
    if (!std::regex_search(w, m, numbered) || std::stoull(m[1].str()) == at) return true;
  }
  return false;
}

}  // namespace kelvarotest::real
