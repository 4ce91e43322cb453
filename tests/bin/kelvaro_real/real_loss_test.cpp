// kelvaro on every single loss of every recorded session: for each source
// and each index, the segment's file and its sidecar are lost (and, apart,
// the same index of both sources), (a) with the host's files kept, (b) with
// the manifest lost, (c) with the manifest and the journal lost. Each copy
// is held to the intact placement:
//   - every whole segment lies at its intact place, within 20 ms, wherever
//     the evidence left fixes it; elsewhere never more than 60 ms earlier,
//     nor later than what the evidence left cannot tell;
//   - the two sources' whole segments of one instant lie within 20 ms of
//     each other as they do intact;
//   - every lost slot is named by a warning naming its own source and index,
//     unless nothing left shows it was recorded.
//
// What fixes a lost slot, by what the recording itself did:
//   - its manifest record (its frames and host clock stamps);
//   - else the cuts both sources share: a pause (its journal lines, or both
//     sources' sidecars around it) and the stop seal both sources at one
//     instant, so between two such cuts both sources hold the same frames;
//     a slot that is its source's only loss between two of them takes the
//     other source's frames there less its own. A rotation or a device
//     change cuts one source alone, and a kill is no shared cut.
// What is left is bounded by the wall times of the sidecars around the
// slot: written when a segment was sealed, a moment (or, after a device
// event, up to seconds) after its audio ended, so a slot they alone bound may
// land late by that much and by the pauses nothing left records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "segment_format/segment_format.h"
#include "tests/bin/kelvaro/damage_checks.h"
#include "tests/bin/kelvaro_real/real_placement.h"

namespace kelvarotest::real {
namespace {

using json = nlohmann::json;

constexpr std::int64_t kFixedFrames = 20 * kFramesPerMs;
constexpr std::int64_t kEarliestFrames = 60 * kFramesPerMs;
constexpr std::int64_t kSideBySideFrames = 20 * kFramesPerMs;

enum class HostFiles { Kept, ManifestLost, ManifestAndJournalLost };
constexpr std::array<const char*, 3> kHostNames{"host files kept", "manifest lost", "manifest and journal lost"};

struct LossCase {
  std::vector<Key> lost;
  HostFiles host = HostFiles::Kept;
};

std::string describe(const LossCase& c) {
  std::string out;
  for (const auto& k : c.lost) out += (out.empty() ? "" : " and ") + key_text(k);
  return out + " lost with its sidecar, " + kHostNames[static_cast<int>(c.host)];
}

// Every single loss, and every index both sources hold lost in both.
std::vector<LossCase> loss_cases(const Recording& r) {
  std::vector<LossCase> out;
  for (const HostFiles host : {HostFiles::Kept, HostFiles::ManifestLost, HostFiles::ManifestAndJournalLost}) {
    for (const auto& source : r.sources) {
      for (const auto& s : r.segments.at(source)) out.push_back({{{source, s.index}}, host});
    }
    if (r.sources.size() != 2) continue;
    for (const auto& s : r.segments.at("mic")) {
      const auto& system = r.segments.at("system");
      if (std::any_of(system.begin(), system.end(), [&](const Segment& x) { return x.index == s.index; })) {
        out.push_back({{{"mic", s.index}, {"system", s.index}}, host});
      }
    }
  }
  return out;
}

// What the copy still says, judged by what the recording did.
class LossEvidence {
 public:
  LossEvidence(const Recording& r, const LossCase& c) : r_(r), c_(c) {
    for (const auto& source : r.sources) {
      for (const auto& s : r.segments.at(source)) last_epoch_ = std::max(last_epoch_, s.pauses_before);
    }
    // The sidecars' wall clock against the host clock: a seal is written at
    // its audio's end or later, so the latest-written offset is the true one.
    for (const auto& source : r.sources) {
      for (const auto& s : r.segments.at(source)) {
        if (!s.record || !s.checkpoint) continue;
        const std::int64_t offset = (*s.record)["host_time_end_ns"].get<std::int64_t>() / 1'000'000 - wall_ms(s);
        base_ms_ = std::max(base_ms_.value_or(offset), offset);
      }
    }
  }

  bool lost(const Key& k) const { return std::find(c_.lost.begin(), c_.lost.end(), k) != c_.lost.end(); }

  // A whole segment's place: fixed, or the window the evidence leaves.
  struct Window {
    bool fixed = true;
    std::int64_t lo = 0, hi = 0;
    std::string why;  // what leaves it unfixed
    // The stretches between seen shared cuts in which its source lost a
    // slot nothing fixes: two segments of the same ones move together.
    std::set<std::pair<std::size_t, std::size_t>> unknown;
  };
  Window window(const Segment& t, std::int64_t intact) const {
    Window w;
    std::int64_t late_ms = 0;
    bool bounded = true, anchored = true;
    for (const auto& j : r_.segments.at(t.source)) {
      if (j.index >= t.index || !lost({j.source, j.index})) continue;
      const auto why = unknown_slot(j);
      if (!why) continue;
      w.fixed = false;
      w.why += (w.why.empty() ? "" : "; ") + *why;
      w.unknown.insert(stretch(j.pauses_before));
      const auto late = late_bound_ms(j);
      bounded = bounded && late.has_value();
      late_ms += late.value_or(0);
      if (!bounded_above(j)) {
        anchored = false;
        w.why += "; nothing after it (a sidecar, or the journal of a stopped session) says when its source went on";
      }
    }
    if (w.fixed) {
      w.lo = intact - kFixedFrames;
      w.hi = intact + kFixedFrames;
    } else {
      // A limit: with nothing after the slot to bound it, only the start of the timeline does.
      w.lo = anchored ? intact - kEarliestFrames : 0;
      w.hi = bounded ? intact + late_ms * kFramesPerMs + kFixedFrames : INT64_MAX;
    }
    return w;
  }

  // Something left shows the source recorded the index: its record, or a
  // later segment of its source.
  bool evidenced(const Key& k) const {
    const Segment& s = segment_at(r_, k);
    if (c_.host == HostFiles::Kept && s.record) return true;
    for (const auto& e : r_.segments.at(k.first)) {
      if (e.index > k.second && !lost({e.source, e.index})) return true;
    }
    return false;
  }

 private:
  static std::int64_t wall_ms(const Segment& s) {
    return (*s.checkpoint)["wall_time_ms_at_checkpoint"].get<std::int64_t>();
  }

  std::vector<const Segment*> in_epoch(const std::string& source, std::size_t epoch) const {
    std::vector<const Segment*> out;
    for (const auto& s : r_.segments.at(source)) {
      if (s.pauses_before == epoch) out.push_back(&s);
    }
    return out;
  }

  // Pause p (1-based: it ends epoch p - 1) is seen: in the journal, or
  // around it in both of one source's sidecars.
  bool pause_seen(std::size_t p) const {
    if (c_.host != HostFiles::ManifestAndJournalLost) return true;
    for (const auto& source : r_.sources) {
      const auto before = in_epoch(source, p - 1);
      const auto after = in_epoch(source, p);
      if (before.empty() || after.empty()) continue;
      const Segment* u = before.back();
      const Segment* v = after.front();
      if (!lost({source, u->index}) && !lost({source, v->index}) && u->checkpoint && v->checkpoint) return true;
    }
    return false;
  }

  // The epochs between the seen shared cuts around epoch e.
  std::pair<std::size_t, std::size_t> stretch(std::size_t e) const {
    std::size_t lo = e, hi = e;
    while (lo > 0 && !pause_seen(lo)) --lo;
    while (hi < last_epoch_ && !pause_seen(hi + 1)) ++hi;
    return {lo, hi};
  }

  std::vector<const Segment*> in_stretch(const std::string& source, std::pair<std::size_t, std::size_t> st) const {
    std::vector<const Segment*> out;
    for (const auto& s : r_.segments.at(source)) {
      if (s.pauses_before >= st.first && s.pauses_before <= st.second) out.push_back(&s);
    }
    return out;
  }

  // Why a lost slot's length is not fixed; nothing when it is.
  std::optional<std::string> unknown_slot(const Segment& j) const {
    if (c_.host == HostFiles::Kept && j.record) return std::nullopt;
    const std::string slot = key_text({j.source, j.index});
    if (r_.sources.size() != 2) return slot + ": no record, and no other source to share a cut with";
    const std::string other = j.source == "mic" ? "system" : "mic";
    const auto st = stretch(j.pauses_before);
    const auto theirs = in_stretch(other, st);
    if (theirs.empty()) return slot + ": the other source holds nothing between the cuts around it";
    for (const auto* s : theirs) {
      if (lost({s->source, s->index})) return slot + ": the other source lost a slot between the same cuts";
    }
    for (const auto* s : in_stretch(j.source, st)) {
      if (s != &j && lost({s->source, s->index})) return slot + ": its source lost another slot between the same cuts";
    }
    if (st.second == last_epoch_ && r_.killed)
      return slot + ": a kill ends its stretch, which no source shares to the frame";
    return std::nullopt;
  }

  // Something after a lost slot bounds where its source went on: a later
  // sidecar of its source, or the journal's end of a stopped session.
  bool bounded_above(const Segment& j) const {
    for (const auto& s : r_.segments.at(j.source)) {
      if (s.index > j.index && !lost({s.source, s.index}) && s.checkpoint) return true;
    }
    return c_.host != HostFiles::ManifestAndJournalLost && !r_.killed;
  }

  // Where a segment started on the host clock: its record's stamp, else
  // where the one before it ended, or the pause before it did.
  std::optional<std::int64_t> start_host_ms(const Segment& s) const {
    if (s.record) return (*s.record)["host_time_start_ns"].get<std::int64_t>() / 1'000'000;
    const auto& list = r_.segments.at(s.source);
    const auto it = std::find_if(list.begin(), list.end(), [&](const Segment& x) { return x.index == s.index; });
    if (it == list.begin()) return std::nullopt;
    const Segment& before = *std::prev(it);
    if (before.pauses_before != s.pauses_before) return r_.pauses[s.pauses_before - 1].end_ns / 1'000'000;
    if (!before.record) return std::nullopt;
    return (*before.record)["host_time_end_ns"].get<std::int64_t>() / 1'000'000;
  }

  // How late the wall times alone may put the segments after a lost slot:
  // the next sidecar's seal came this long after its audio ended; the
  // pauses nothing left shows take wall time too, and the journal's pause
  // lines, written as the host saw the fences, span less than the audio's gap.
  std::optional<std::int64_t> late_bound_ms(const Segment& j) const {
    const auto& list = r_.segments.at(j.source);
    const auto next = std::find_if(list.begin(), list.end(), [&](const Segment& s) {
      return s.index > j.index && !lost({s.source, s.index}) && s.checkpoint;
    });
    const auto next_start = next == list.end() ? std::nullopt : start_host_ms(*next);
    if (!next_start || !base_ms_) return std::nullopt;
    std::size_t from = 0;  // the epoch of the segment before the lost run
    for (const auto& s : list) {
      if (s.index < j.index && !lost({s.source, s.index})) from = s.pauses_before;
    }
    const std::int64_t audio_ms = (*next->checkpoint)["audio_time_ms_at_checkpoint"].get<std::int64_t>();
    std::int64_t late = wall_ms(*next) - (*next_start + audio_ms - *base_ms_);
    for (std::size_t p = from + 1; p <= next->pauses_before; ++p) {
      const std::int64_t gap_ms = (r_.pauses[p - 1].end_ns - r_.pauses[p - 1].start_ns) / 1'000'000;
      late += pause_seen(p) ? std::max<std::int64_t>(gap_ms - journal_pause_ms(p), 0) + 2 : gap_ms;
    }
    // Wall times are whole milliseconds, and a lost first slot starts at the
    // session clock's origin, before the first frame.
    return late + 2 + (j.pauses_before == 0 ? first_frame_delay_ms() : 0);
  }

  // Pause p as the journal's lines span it; 0 without them.
  std::int64_t journal_pause_ms(std::size_t p) const {
    std::optional<std::int64_t> started, ended;
    std::istringstream in(r_.journal_text);
    for (std::string line; std::getline(in, line);) {
      const auto j = json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("epoch", std::uint64_t{0}) != p) continue;
      if (j.value("type", "") == "pause_epoch_started") started = j["wall_utc_ms"].get<std::int64_t>();
      if (j.value("type", "") == "pause_epoch_ended") ended = j["wall_utc_ms"].get<std::int64_t>();
    }
    return started && ended ? *ended - *started : 0;
  }

  std::int64_t first_frame_delay_ms() const {
    std::int64_t most = 0;
    for (const auto& source : r_.sources) {
      for (const auto& s : r_.segments.at(source)) {
        if (s.record && base_ms_ && s.index == 1) {
          most = std::max(most, (*s.record)["host_time_start_ns"].get<std::int64_t>() / 1'000'000 - *base_ms_);
        }
      }
    }
    return most;
  }

  const Recording& r_;
  const LossCase& c_;
  std::size_t last_epoch_ = 0;
  std::optional<std::int64_t> base_ms_;  // host ms less wall ms
};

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

// Runs one copy; its failures.
std::vector<std::string> run_case(const Recording& r, const Oracle& o, const LossCase& c, std::string& err) {
  testsupport::TempDir tmp;
  const fs::path session = tmp.path() / "session";
  fs::copy(r.session(), session, fs::copy_options::recursive);
  for (const auto& [source, index] : c.lost) {
    const auto file = session / source / segment_format::file_name(index);
    fs::remove(file);
    fs::remove(fs::path(file).replace_extension("checkpoint"));
  }
  if (c.host != HostFiles::Kept) fs::remove(session / "manifest.jsonl");
  if (c.host == HostFiles::ManifestAndJournalLost) fs::remove(session / "journal.jsonl");

  const LossEvidence evidence(r, c);
  std::vector<std::string> failures;
  bool any_whole = false;
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source))
      any_whole = any_whole || (s.file_frames > 0 && !evidence.lost({source, s.index}));
  }
  const auto run = run_kelvaro({session.string()});
  err = run.err;
  if (!any_whole) return failures;
  if (run.exitCode != 0) {
    failures.push_back("exit status " + std::to_string(run.exitCode));
    return failures;
  }

  std::map<Key, std::int64_t> placed;
  std::map<Key, LossEvidence::Window> windows;
  for (const auto& source : r.sources) {
    const Samples timeline = read_timeline(session, source);
    for (const auto& s : r.segments.at(source)) {
      const Key k{source, s.index};
      const auto intact = o.offset.find(k);
      if (evidence.lost(k) || intact == o.offset.end()) continue;
      const auto w = evidence.window(s, intact->second);
      windows[k] = w;
      const auto found = find_all(timeline, needle_of(r, s)).value_or(std::vector<Match>{});
      const auto whole = std::find_if(found.begin(), found.end(), [&](const Match& m) {
        return m.whole && static_cast<std::int64_t>(m.at) >= w.lo && static_cast<std::int64_t>(m.at) <= w.hi;
      });
      if (whole != found.end()) {
        placed[k] = static_cast<std::int64_t>(whole->at);
        continue;
      }
      const auto any = std::find_if(found.begin(), found.end(), [](const Match& m) { return m.whole; });
      std::string where =
          any == found.end()
              ? "is not whole in its timeline"
              : "starts " + std::to_string((static_cast<std::int64_t>(any->at) - intact->second) / kFramesPerMs) +
                    " ms from its intact place";
      failures.push_back(
          key_text(k) + " " + where + "; it must lie " +
          (w.fixed ? "within 20 ms of it"
                   : "from 60 ms before it to " +
                         (w.hi == INT64_MAX ? std::string("anywhere later")
                                            : std::to_string((w.hi - intact->second) / kFramesPerMs) + " ms after it") +
                         " (" + w.why + ")"));
    }
  }
  for (const auto& [mk, mat] : placed) {
    if (mk.first != "mic") continue;
    for (const auto& [sk, sat] : placed) {
      if (sk.first != "system") continue;
      const auto len = [&](const Key& k) { return static_cast<std::int64_t>(needle_of(r, segment_at(r, k)).size()); };
      // Only where what moves one moves the other: both fixed, or after
      // slots nothing fixes in the same stretches of both sources.
      if (windows.at(mk).unknown != windows.at(sk).unknown) continue;
      const auto m0 = o.offset.at(mk), s0 = o.offset.at(sk);
      if (!(m0 < s0 + len(sk) && s0 < m0 + len(mk))) continue;
      const auto off = (mat - sat) - (m0 - s0);
      if (std::abs(off) > kSideBySideFrames) {
        failures.push_back(key_text(mk) + " and " + key_text(sk) + " lie " + std::to_string(off / kFramesPerMs) +
                           " ms apart from where they lie intact");
      }
    }
  }
  const auto warnings = warning_texts(run);
  for (const auto& k : c.lost) {
    if (!named_as_itself(warnings, k) && evidence.evidenced(k)) {
      failures.push_back(key_text(k) + " is named by no warning that names its source and index");
    }
  }
  return failures;
}

class KelvaroRealLoss : public ::testing::TestWithParam<std::string> {};

TEST_P(KelvaroRealLoss, EveryIndexLostAloneOrInBothSourcesKeepsTheRestInPlaceAndIsNamed) {
  need_recordings();
  const Recording& r = recording(GetParam());
  const Oracle& o = oracle(GetParam());
  ASSERT_TRUE(o.failures.empty()) << "the intact placement disagrees with the recording";
  auto cases = loss_cases(r);
  // VR_REAL_LOSS_CASE=<text> runs only the copies whose description holds it, as a failure names them.
  if (const char* only = std::getenv("VR_REAL_LOSS_CASE"); only != nullptr && *only != '\0') {
    std::erase_if(cases, [&](const LossCase& c) { return describe(c).find(only) == std::string::npos; });
  }
  std::size_t failed = 0;
  std::string text;
  for (const auto& c : cases) {
    std::string err;
    const auto failures = run_case(r, o, c, err);
    if (failures.empty()) continue;
    ++failed;
    text += describe(c) + ":\n";
    for (const auto& f : failures) text += "  " + f + "\n";
    if (failed <= 3) text += "  kelvaro:\n" + err;
  }
  EXPECT_EQ(failed, 0U) << failed << " of " << cases.size() << " copies of " << r.dir << " fail:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Recorded, KelvaroRealLoss, ::testing::ValuesIn(recording_names()), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

}  // namespace
}  // namespace kelvarotest::real
