// kelvaro on sessions tasmerig recorded in the simulated world (see
// real_sessions.h): first each intact copy, whose placement is checked
// against the recording's own events; then copies damaged at random per
// segment and per host file, held to the intact placement:
//   1. it succeeds while one whole segment remains;
//   2. every whole segment lies in its source's timeline at its intact
//      offset where the evidence left fixes it, else never earlier than that
//      nor later than the time nothing left in the session accounts for;
//   3. the two sources' whole segments of the same instant lie side by side
//      where the evidence fixes both;
//   4. every damaged segment the session still gives evidence of is named by
//      a warning naming its source and index, and so is every record of
//      another session the copy shows is none of its own (of a source the
//      journal says it did not record, or at a rate none of its headers and
//      sidecars gives), by a manifest_record_left_out warning; no slot of a
//      source the journal says was not recorded is named otherwise;
//   5. a rebuild from scratch (the first run's final/ moved away) gives the
//      same hash and idempotency key;
//   6. nothing is written beside the session;
//   7. the complete upload survives a rerun after the host cleans up.
//
// What fixes a place, and what bounds it where nothing does: real_evidence.h.
// The damages: each segment's file (lost, emptied, cut in its header or its
// data, bytes appended, its header's rate a lie, or cut in its data with its
// header's rate a lie too and its sidecar kept), its sidecar (lost, an
// earlier checkpoint, half of them fewer than 500 ms of frames short of the
// seal, its UTC time or wall time moved, or both), its record (claiming more
// frames; more frames and duration; more of everything, consistently), runs
// of segments lost with their sidecars, the host's files lost or cut, the
// journal's pause lines missing, doubled or invented (anywhere, or inside a
// slot whose file and sidecar are lost), and lines of another recording's
// manifest appended (often of an index whose own line a cut manifest lost,
// or of a source the session did not record).
//
// Seeds 1..kDefaultSeeds are spread over 8 shards (seed s runs in shard
// s % 8), each holding every check. VR_REAL_DAMAGE_SEEDS=N runs seeds 1..N
// instead, and VR_REAL_DAMAGE_SEED=S seed S alone, as a failure's message
// says. The recordings are drawn from a seed (real_sessions.h), so a seed
// replays on a new recording run as it failed: a failure that comes and goes
// with the recording is a fault of the placement. The recordings stay in the
// build tree between runs; `ctest -R KelvaroRealRecordings` records anew.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "segment_format/segment_format.h"
#include "tests/bin/kelvaro/damage_checks.h"
#include "tests/bin/kelvaro/kelvaro_session.h"
#include "tests/bin/kelvaro_real/real_evidence.h"

namespace kelvarotest::real {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kShards = 8;
constexpr std::uint64_t kDefaultSeeds = 40;

class KelvaroRealIntact : public ::testing::TestWithParam<std::string> {};

TEST_P(KelvaroRealIntact, EverySegmentLiesWhereTheRecordingsEventsPutItAndNothingIsWarned) {
  need_recordings();
  const Recording& r = recording(GetParam());
  const Oracle& o = oracle(GetParam());
  std::string text;
  for (const auto& f : o.failures) text += "  " + f + "\n";
  testsupport::RunResult run;
  run.err = r.intact_err;
  // The echo canceller's verdict on the audio says nothing of the session's
  // files: a recording of a few seconds may be too short for it.
  for (const auto& w : warning_texts(run)) {
    if (w.rfind("aec_fail_open:", 0) != 0) text += "  warning: " + w + "\n";
  }
  EXPECT_TRUE(text.empty()) << "the intact recording " << r.dir << ":\n" << text << "kelvaro:\n" << r.intact_err;
}

INSTANTIATE_TEST_SUITE_P(Recorded, KelvaroRealIntact, ::testing::ValuesIn(recording_names()), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '-', '_');
  return n;
});

// Index 2 lost in both sources, the manifest lost, and the mic's last
// sidecar's wall time moved 20 s: its UTC time and every other sidecar show
// the session's clock, so the lost slots take what the others' walls leave,
// and the two sources' last segments stay side by side.
TEST(KelvaroRealClock, ASidecarsWallTimeOffTheSessionClockMovesNothing) {
  need_recordings();
  const Recording& r = recording("rate48");
  const Oracle& o = oracle("rate48");
  ASSERT_GE(r.segments.at("mic").size(), 3U);
  testsupport::TempDir tmp;
  const fs::path session = tmp.path() / "session";
  fs::copy(r.session(), session, fs::copy_options::recursive);
  for (const std::string source : {"mic", "system"}) {
    fs::remove(session / source / segment_format::file_name(2));
    fs::remove(fs::path(session / source / segment_format::file_name(2)).replace_extension("checkpoint"));
  }
  fs::remove(session / "manifest.jsonl");
  const fs::path moved = fs::path(session / "mic" / segment_format::file_name(3)).replace_extension("checkpoint");
  auto sidecar = json::parse(testsupport::readFile(moved));
  sidecar["wall_time_ms_at_checkpoint"] = sidecar["wall_time_ms_at_checkpoint"].get<std::int64_t>() + 20'000;
  testsupport::writeFile(moved, sidecar.dump());

  const auto run = run_kelvaro({session.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto warnings = warning_texts(run);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
    return w.starts_with("sidecar_wall_time_left_out: mic segment 3's sidecar");
  })) << run.err;
  // The lost slots are bounded by wall times, each written tens to hundreds
  // of ms after its audio; the sidecar off the clock put the sources 10 s apart.
  constexpr std::int64_t kWallSlack = 500 * kFramesPerMs;
  constexpr std::int64_t kTwoWritersSlack = 100 * kFramesPerMs;
  std::map<std::string, std::int64_t> at;
  for (const std::string source : {"mic", "system"}) {
    const Segment& last = r.segments.at(source).at(2);
    const auto found = find_all(read_timeline(session, source), needle_of(r, last));
    ASSERT_TRUE(found && found->size() == 1 && found->front().whole) << source << " segment 3\n" << run.err;
    at[source] = static_cast<std::int64_t>(found->front().at);
    EXPECT_NEAR(at[source], o.offset.at({source, 3}), kWallSlack) << source << " segment 3\n" << run.err;
  }
  EXPECT_NEAR(at["mic"], at["system"], kTwoWritersSlack) << run.err;
  EXPECT_NEAR(std::stoll(value_of(run, "duration_ms")), o.duration_ms, 500) << run.err;
}

// ---- The damages ----

struct Generated {
  std::uint64_t seed = 0;
  std::string title;  // a named copy's, in place of its seed
  std::string name;
  CopyDamage damage;
  bool with_expected = false;
  // The host's clean-up before the last rerun.
  std::string removed;  // a source's directory or one segment file, relative to the session
  HostDamage journal_after = HostDamage::Kept;
  bool expected_after = false;
};

// A recording's manifest lines, each with its record's source and index.
std::vector<std::pair<Key, std::string>> manifest_lines(const Recording& r) {
  std::vector<std::pair<Key, std::string>> out;
  std::istringstream in(r.manifest_text);
  for (std::string line; std::getline(in, line);) {
    const auto j = json::parse(line);
    out.push_back({{j["source"].get<std::string>(), j["index"].get<std::uint64_t>()}, line + "\n"});
  }
  return out;
}

SegmentDamage random_damage(Random& rnd, const Recording& r, const Segment& s) {
  SegmentDamage d;
  // One to three: of the file, of its sidecar, of its record.
  do {
    if (rnd.percent(60)) d.file = static_cast<FileDamage>(rnd.between(1, 7));
    if (s.checkpoint && rnd.percent(40)) d.sidecar = static_cast<SidecarDamage>(rnd.between(1, 5));
    if (s.record && rnd.percent(30)) d.record = static_cast<RecordDamage>(rnd.between(1, 3));
  } while (!d.any());
  const std::uint64_t data = 2 * s.file_frames;
  if (d.file == FileDamage::CutInHeader) d.bytes = static_cast<std::uint64_t>(rnd.between(1, 67));
  if (cut_in_data(d.file) && data > 2) {
    d.bytes =
        segment_format::kHeaderBytes + static_cast<std::uint64_t>(rnd.between(1, static_cast<std::int64_t>(data) - 1));
  }
  if (cut_in_data(d.file) && data <= 2) d.file = FileDamage::Emptied;
  if (d.file == FileDamage::Trailing) d.bytes = static_cast<std::uint64_t>(rnd.between(1, 4000));
  if (d.file == FileDamage::HeaderRate) {
    const std::array<double, 3> lies{r.rate / 2.0, r.rate * 2.0, 1000.0};
    d.header_rate = lies[static_cast<std::size_t>(rnd.between(0, 2))];
  }
  if (d.file == FileDamage::CutInDataHeaderRate) {
    // A torn file whose header lies about its rate too, its sidecar kept:
    // at a rate of no recording, or at one of another recording's.
    const std::array<double, 4> lies{12345.0, 22050.0, r.rate / 2.0, r.rate * 2.0};
    d.header_rate = lies[static_cast<std::size_t>(rnd.between(0, 3))];
    d.sidecar = SidecarDamage::Kept;
  }
  if (d.sidecar == SidecarDamage::Stale) {
    const auto written = (*s.checkpoint)["frames_written"].get<std::uint64_t>();
    // Half of them checkpointed within 500 ms of the seal, where a seal of
    // the other source's may lie beside them.
    const auto less = rnd.percent(50) ? static_cast<std::uint64_t>(rnd.between(1, r.rate / 2))
                                      : static_cast<std::uint64_t>(rnd.between(1, 10)) * written / 11 + 1;
    d.stale_frames_less = std::min<std::uint64_t>(written, less);
  }
  if (d.sidecar == SidecarDamage::UtcMoved || d.sidecar == SidecarDamage::WallMoved ||
      d.sidecar == SidecarDamage::ClockMoved) {
    d.clock_moved_ms = rnd.between(2'000, 30'000) * (rnd.percent(50) ? 1 : -1);
  }
  if (d.record != RecordDamage::Kept) {
    const std::array<double, 3> factors{1.3, 2.0, 6.0};
    d.record_factor = factors[static_cast<std::size_t>(rnd.between(0, 2))];
  }
  return d;
}

Generated generate(std::uint64_t seed) {
  Random rnd(seed);
  Generated g;
  g.seed = seed;
  g.damage.seed = seed;
  const auto& names = recording_names();
  g.name = names[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(names.size()) - 1))];
  const Recording& r = recording(g.name);
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) {
      if (rnd.percent(45)) continue;
      g.damage.segments[{source, s.index}] = random_damage(rnd, r, s);
    }
  }
  // A run of segments lost with their sidecars.
  if (rnd.percent(20)) {
    const auto& source =
        r.sources[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(r.sources.size()) - 1))];
    const auto& list = r.segments.at(source);
    if (list.size() >= 3) {
      const auto first = static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(list.size()) - 2));
      const auto count = static_cast<std::size_t>(rnd.between(2, 3));
      for (std::size_t i = first; i < std::min(list.size(), first + count); ++i) {
        g.damage.segments[{source, list[i].index}] = {FileDamage::Lost, SidecarDamage::Lost};
      }
    }
  }
  const auto host = [&rnd](std::size_t size, std::size_t& cut) {
    const auto roll = rnd.between(0, 9);
    if (roll < 5) return HostDamage::Kept;
    if (roll < 7 || size < 2) return HostDamage::Lost;
    cut = static_cast<std::size_t>(rnd.between(1, static_cast<std::int64_t>(size) - 1));
    return HostDamage::Cut;
  };
  g.damage.manifest = host(r.manifest_text.size(), g.damage.manifest_cut);
  // Lines of another recording's manifest appended: often of an index whose
  // own line the cut manifest lost, or of a source this one did not record.
  if (g.damage.manifest != HostDamage::Lost && rnd.percent(r.sources.size() == 1 ? 60 : 25)) {
    std::string other = g.name;
    while (other == g.name) {
      other = names[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(names.size()) - 1))];
    }
    g.damage.foreign = other;
    g.damage.foreign_lines = static_cast<std::size_t>(rnd.between(1, 3));
    std::set<Key> own_lost;
    std::size_t end = 0;
    for (const auto& [key, line] : manifest_lines(r)) {
      end += line.size();
      if (g.damage.manifest == HostDamage::Cut && end > g.damage.manifest_cut) own_lost.insert(key);
    }
    const auto theirs = manifest_lines(recording(other));
    std::vector<std::size_t> lone, unrecorded;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      if (own_lost.contains(theirs[i].first)) lone.push_back(i);
      if (std::find(r.sources.begin(), r.sources.end(), theirs[i].first.first) == r.sources.end()) {
        unrecorded.push_back(i);
      }
    }
    const auto pick = [&rnd](const std::vector<std::size_t>& from) {
      return from[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(from.size()) - 1))];
    };
    if (!lone.empty() && rnd.percent(70)) {
      g.damage.foreign_first = pick(lone);
    } else if (!unrecorded.empty() && rnd.percent(70)) {
      g.damage.foreign_first = pick(unrecorded);
    } else if (!theirs.empty()) {
      g.damage.foreign_first = static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(theirs.size()) - 1));
    }
  }
  // Half of the invented epochs inside a slot whose file and sidecar are
  // lost, where there is one, and more of them where there is.
  const bool lost_slot = std::any_of(g.damage.segments.begin(), g.damage.segments.end(), [](const auto& kv) {
    return kv.second.file == FileDamage::Lost && kv.second.sidecar == SidecarDamage::Lost;
  });
  if (rnd.percent(50)) {
    const auto n = rnd.between(1, 2);
    for (std::int64_t i = 0; i < n; ++i) {
      auto line = static_cast<PauseLineDamage>(rnd.between(0, 2));
      if (line == PauseLineDamage::Invented && lost_slot && rnd.percent(50)) line = PauseLineDamage::InventedInLostSlot;
      g.damage.journal_lines.push_back(line);
    }
  }
  if (lost_slot && rnd.percent(30)) g.damage.journal_lines.push_back(PauseLineDamage::InventedInLostSlot);
  if (r.pauses.empty()) {
    std::erase_if(g.damage.journal_lines, [](PauseLineDamage d) {
      return d != PauseLineDamage::Invented && d != PauseLineDamage::InventedInLostSlot;
    });
  }
  g.damage.journal = rnd.percent(70) ? HostDamage::Kept : host(r.journal_text.size(), g.damage.journal_cut);
  g.with_expected = rnd.percent(50);
  const auto& source =
      r.sources[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(r.sources.size()) - 1))];
  if (rnd.percent(50)) {
    g.removed = source;
  } else {
    const auto& list = r.segments.at(source);
    if (!list.empty()) {
      g.removed = source + "/" +
                  segment_format::file_name(
                      list[static_cast<std::size_t>(rnd.between(0, static_cast<std::int64_t>(list.size()) - 1))].index);
    }
  }
  g.journal_after = rnd.percent(50) ? HostDamage::Lost : HostDamage::Cut;
  g.expected_after = rnd.percent(50);
  return g;
}

// ---- The checks ----

class Checker {
 public:
  Checker(const Recording& r, const Oracle& o, const CopyDamage& d, const CopyEvidence& e, const fs::path& session,
          const testsupport::RunResult& first)
      : r_(r), o_(o), d_(d), e_(e), warnings_(warning_texts(first)) {
    for (const auto& source : r.sources) timeline_[source] = read_timeline(session, source);
  }

  const std::vector<std::string>& failures() const { return failures_; }

  void exit_status(const testsupport::RunResult& first) {
    bool any_whole = false;
    for (const auto& source : r_.sources) {
      for (const auto& s : r_.segments.at(source)) any_whole = any_whole || e_.whole(s);
    }
    if (any_whole && first.exitCode != 0) fail(1, "exit status " + std::to_string(first.exitCode));
  }

  void placement(bool with_expected) {
    for (const auto& source : r_.sources) {
      for (const auto& s : r_.segments.at(source)) {
        if (e_.whole(s) && o_.offset.contains({source, s.index})) place(s, with_expected);
      }
    }
  }

  // Where the same evidence places both: both fixed, or after the same
  // stretches nothing fixes, which move them together.
  void side_by_side() {
    if (r_.sources.size() != 2) return;
    for (const auto& [mk, mat] : start_) {
      if (mk.first != "mic") continue;
      for (const auto& [sk, sat] : start_) {
        if (sk.first != "system" || windows_.at(mk).unknown != windows_.at(sk).unknown || !overlap(mk, sk)) continue;
        const auto intact = o_.offset.at(mk) - o_.offset.at(sk);
        const auto now = static_cast<std::int64_t>(mat) - static_cast<std::int64_t>(sat);
        const std::int64_t tolerance =
            windows_.at(mk).fixed && windows_.at(sk).fixed
                ? (windows_.at(mk).hi - windows_.at(mk).lo) / 2 + (windows_.at(sk).hi - windows_.at(sk).lo) / 2
                : kSideBySideFrames;
        if (std::abs(now - intact) <= tolerance) continue;
        fail(3, key_text(mk) + " and " + key_text(sk) + " lie " + std::to_string(now - intact) +
                    " frames apart from where they lie intact");
      }
    }
  }

  // Every damage the session still shows is named by its own source and
  // index, and so is another session's record of an index this one records.
  void naming() {
    for (const auto& source : r_.sources) {
      for (const auto& s : r_.segments.at(source)) {
        const Key k{source, s.index};
        if (e_.shows(k) && !named_as_itself(warnings_, k)) {
          fail(4, key_text(k) + " (" + describe(d_.at(k)) + ") is named by no warning that names its source and index");
        }
        if (e_.foreign_shown(k) && !named_as_itself(warnings_, k)) {
          fail(4, key_text(k) + ": another session's record of it is named by no warning");
        }
      }
    }
    // Another session's records the copy shows are none of this one's: each
    // left out and named; and a source the journal says the session did not
    // record is named by nothing else (no slot of it is missing).
    const HostLeft& left = e_.left();
    for (std::size_t i = 0; i < left.foreign.size(); ++i) {
      if (e_.foreign_told(i) && !record_named(warnings_, left.foreign[i], left.foreign_at[i])) {
        fail(4, "another session's record of " + key_text(left.foreign[i]) + " (the " +
                    std::to_string(left.foreign_at[i]) +
                    ". record of the manifest) is named by no manifest_record_left_out warning");
      }
    }
    if (!left.journal_sources) return;
    for (const std::string source : {"mic", "system"}) {
      if (std::find(r_.sources.begin(), r_.sources.end(), source) != r_.sources.end()) continue;
      const std::regex slot("\\b" + source + " segments? \\d");
      for (const auto& w : warnings_) {
        if (!w.starts_with("manifest_record_left_out: ") && std::regex_search(w, slot)) {
          fail(4, "the journal says the " + source + " was not recorded, yet a warning names its slot: " + w);
        }
      }
    }
  }

  void outside(const std::string& before, const std::string& after) {
    if (before != after) fail(6, "beside the session, before:\n" + before + "after:\n" + after);
  }

  void fail(int check, const std::string& text) { failures_.push_back("check " + std::to_string(check) + ": " + text); }

 private:
  bool overlap(const Key& a, const Key& b) const {
    const auto len = [this](const Key& k) {
      return static_cast<std::int64_t>(segment_at(r_, k).file_frames) * kTimelineRate / r_.rate;
    };
    const auto a0 = o_.offset.at(a), b0 = o_.offset.at(b);
    return a0 < b0 + len(b) && b0 < a0 + len(a);
  }

  // Check 2 for one whole segment: found whole in its window. Only the
  // host's duration may cut it, where its window reaches past the timeline's end.
  void place(const Segment& s, bool with_expected) {
    const Key key{s.source, s.index};
    Samples needle = needle_of(r_, s);
    // Bytes appended to a file reach its last frame or two as they are
    // resampled (where they are left out, so does the cut between frames).
    if (d_.at(key).file == FileDamage::Trailing && r_.rate != kTimelineRate) {
      needle.resize(needle.size() - std::min<std::size_t>(needle.size(), 2));
    }
    const Samples& timeline = timeline_.at(s.source);
    const auto intact = o_.offset.at(key);
    const Window w = e_.window(s, intact);
    windows_[key] = w;
    const auto size = static_cast<std::int64_t>(timeline.size());
    const bool may_be_cut = with_expected && w.hi > size - static_cast<std::int64_t>(needle.size());
    const auto matches = find_all(timeline, needle).value_or(std::vector<Match>{});
    const auto good = std::find_if(matches.begin(), matches.end(), [&](const Match& m) {
      return w.holds(static_cast<std::int64_t>(m.at)) && (m.whole || may_be_cut);
    });
    if (good != matches.end()) {
      start_[key] = good->at;
      return;
    }
    const std::string what =
        key_text(key) + " (" + describe(d_.at(key)) + "; " + std::to_string(needle.size()) + " frames)";
    const auto whole = std::find_if(matches.begin(), matches.end(), [&](const Match& m) { return m.whole; });
    if (whole != matches.end()) {
      fail(2, what + " starts " + std::to_string((static_cast<std::int64_t>(whole->at) - intact) / kFramesPerMs) +
                  " ms from its intact place; it must lie " + w.text(intact));
      return;
    }
    if (may_be_cut && w.hi + static_cast<std::int64_t>(kShortestTailMatch) >= size) return;
    fail(2, what + " is not whole in its timeline of " + std::to_string(size) + " frames" +
                (matches.empty() ? "" : " (only cut, at frame " + std::to_string(matches.front().at) + ")") +
                "; it must lie " + w.text(intact));
  }

  const Recording& r_;
  const Oracle& o_;
  const CopyDamage& d_;
  const CopyEvidence& e_;
  std::vector<std::string> warnings_;
  std::map<std::string, Samples> timeline_;
  std::map<Key, std::size_t> start_;
  std::map<Key, Window> windows_;
  std::vector<std::string> failures_;
};

std::string describe(const Generated& g) {
  const Recording& r = recording(g.name);
  std::ostringstream out;
  if (g.title.empty()) {
    out << "seed " << g.seed << " (replay: VR_REAL_DAMAGE_SEED=" << g.seed
        << " build/release/tests/kelvaro_real_tests --gtest_filter='*KelvaroRealDamage*')";
  } else {
    out << g.title;
  }
  out << ": recording " << r.dir << "\n"
      << describe(r, g.damage) << "  expected duration " << (g.with_expected ? "given" : "none")
      << "\n  clean-up: removed " << g.removed << ", journal " << (g.journal_after == HostDamage::Lost ? "lost" : "cut")
      << ", expected duration " << (g.expected_after ? "given" : "none") << "\n";
  return out.str();
}

// Runs kelvaro on the damaged copy, then again from scratch, then after the
// host's clean-up, holding each run to the checks; the report says what ran.
std::vector<std::string> run_copy(const Generated& g, std::string& report, std::vector<std::string>* warnings = nullptr,
                                  HostLeft* host_left = nullptr) {
  const Recording& r = recording(g.name);
  const Oracle& o = oracle(g.name);
  testsupport::TempDir tmp;
  const fs::path session = tmp.path() / "session";
  const HostLeft left = write_damaged(r, g.damage, session);
  const CopyEvidence evidence(r, g.damage, left);
  if (host_left != nullptr) *host_left = left;

  std::vector<std::string> args{session.string()};
  if (g.with_expected) args.push_back(std::to_string(o.duration_ms));
  std::string before = outside_entries(tmp.path(), session);
  const auto first = run_kelvaro(args);
  Checker check(r, o, g.damage, evidence, session, first);
  check.outside(before, outside_entries(tmp.path(), session));
  check.exit_status(first);
  check.placement(g.with_expected);
  check.side_by_side();
  check.naming();
  report = describe(g) + "kelvaro:\n" + first.err;
  if (warnings != nullptr) *warnings = warning_texts(first);

  if (first.exitCode != 0 || !fs::exists(session / "final" / "upload.m4a")) return check.failures();
  // A second placement from scratch, not a reuse of the first.
  fs::rename(session / "final", tmp.path() / "first-final");
  before = outside_entries(tmp.path(), session);
  const auto again = run_kelvaro(args);
  check.outside(before, outside_entries(tmp.path(), session));
  report += "rebuild:\n" + again.err;
  if (again.exitCode != 0) {
    check.fail(5, "the rebuild exits " + std::to_string(again.exitCode));
    return check.failures();
  }
  if (value_of(again, "sha256") != value_of(first, "sha256") ||
      value_of(again, "idempotency_key") != value_of(first, "idempotency_key")) {
    check.fail(5, "the rebuild gives sha256=" + value_of(again, "sha256") + " idempotency_key=" +
                      value_of(again, "idempotency_key") + " against sha256=" + value_of(first, "sha256") +
                      " idempotency_key=" + value_of(first, "idempotency_key"));
  }

  // The host cleans up, then runs kelvaro again: the complete upload's
  // bytes stay in the session, whatever the rerun makes of what is left.
  const std::string upload = testsupport::readFile(session / "final" / "upload.m4a");
  if (!g.removed.empty()) fs::remove_all(session / g.removed);
  if (g.journal_after == HostDamage::Lost) {
    fs::remove(session / "journal.jsonl");
  } else if (fs::exists(session / "journal.jsonl")) {
    fs::resize_file(session / "journal.jsonl", fs::file_size(session / "journal.jsonl") / 2);
  }
  std::vector<std::string> after{session.string()};
  if (g.expected_after) after.push_back(std::to_string(o.duration_ms));
  before = outside_entries(tmp.path(), session);
  const auto cleaned = run_kelvaro(after);
  check.outside(before, outside_entries(tmp.path(), session));
  report += "after the clean-up:\n" + cleaned.err;
  bool kept = false;
  for (const auto& f : fs::recursive_directory_iterator(session)) {
    if (f.is_regular_file() && f.file_size() == upload.size() && testsupport::readFile(f.path()) == upload) kept = true;
  }
  if (!kept) check.fail(7, "the complete upload's bytes are gone after the clean-up's rerun");
  return check.failures();
}

class KelvaroRealDamage : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(KelvaroRealDamage, WholeSegmentsKeepTheirPlaceDamageIsNamedAndUploadsSurvive) {
  need_recordings();
  for (const auto seed :
       shard_seeds(GetParam(), kShards, "VR_REAL_DAMAGE_SEED", "VR_REAL_DAMAGE_SEEDS", kDefaultSeeds)) {
    std::string report;
    const auto failures = run_copy(generate(seed), report);
    report_seed_failures("real damage", seed, failures, report);
  }
}

// Copies the seeds reach only by chance, held to the same checks: ones
// that went wrong once, and ones a wrong reading of the session's clock or
// of a record would get wrong. Each names the warnings it must and must
// not give, where the checks alone would not tell.
struct NamedCopy {
  Generated g;
  std::vector<std::string> must_warn;      // beginnings of warnings
  std::vector<std::string> must_not_warn;  // beginnings no warning has
  // Every record appended from another session is named by a
  // manifest_record_left_out warning by its source, index and place in the
  // manifest, and no such warning names one of the session's own records.
  bool foreign_named_each = false;
};

// Where a named copy's manifest_record_left_out warnings miss another
// session's record, or name one of this session's.
std::vector<std::string> foreign_naming(const HostLeft& left, const std::vector<std::string>& warnings) {
  std::vector<std::string> out;
  const std::regex numbered("\\(the (\\d+)\\. record of ");
  for (std::size_t i = 0; i < left.foreign.size(); ++i) {
    const bool named = std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
      std::smatch m;
      return w.starts_with("manifest_record_left_out: ") && named_as_itself({w}, left.foreign[i]) &&
             std::regex_search(w, m, numbered) && std::stoull(m[1].str()) == left.foreign_at[i];
    });
    if (!named) {
      out.push_back("another session's record of " + key_text(left.foreign[i]) + " (the " +
                    std::to_string(left.foreign_at[i]) + ". record) is named by no manifest_record_left_out warning");
    }
  }
  for (const auto& w : warnings) {
    if (!w.starts_with("manifest_record_left_out: ")) continue;
    std::smatch m;
    const bool theirs =
        std::regex_search(w, m, numbered)
            ? std::find(left.foreign_at.begin(), left.foreign_at.end(), std::stoull(m[1].str())) !=
                  left.foreign_at.end()
            : std::none_of(left.lines.begin(), left.lines.end(), [&](const Key& k) { return named_as_itself({w}, k); });
    if (!theirs) out.push_back("a warning names one of the session's own records: " + w);
  }
  return out;
}

Generated named(std::string title, std::string recording_name) {
  Generated g;
  g.title = std::move(title);
  g.name = std::move(recording_name);
  g.removed = "mic";
  g.journal_after = HostDamage::Lost;
  return g;
}

SegmentDamage clock_moved(SidecarDamage which, std::int64_t ms) {
  SegmentDamage d;
  d.sidecar = which;
  d.clock_moved_ms = ms;
  return d;
}

std::vector<NamedCopy> named_copies() {
  const SegmentDamage lost{FileDamage::Lost, SidecarDamage::Lost};
  std::vector<NamedCopy> out;
  {
    // The session's clock is what most sidecars share, not the first one read.
    NamedCopy c;
    c.g = named("the first sidecar's UTC time moved 20 s, index 2 lost in both, no manifest", "rate48");
    c.g.damage.segments = {
        {{"mic", 1}, clock_moved(SidecarDamage::UtcMoved, 20'000)}, {{"mic", 2}, lost}, {{"system", 2}, lost}};
    c.g.damage.manifest = HostDamage::Lost;
    c.must_warn = {"sidecar_wall_time_left_out: mic segment 1's sidecar"};
    c.must_not_warn = {"sidecar_wall_time_left_out: system segment", "sidecar_wall_time_left_out: mic segment 3"};
    out.push_back(c);
  }
  {
    // Both its clocks moved alike, so no offset shows it; the two sources'
    // first segments start with the session. (Where the sidecar moved is
    // the last of a source, beside the other's last, nothing left tells
    // which of the two seals is off: the host's files would.)
    NamedCopy c;
    c.g = named("the first sidecar's clock moved 20 s, index 2 lost in both, no host files", "switch");
    c.g.damage.segments = {
        {{"mic", 1}, clock_moved(SidecarDamage::ClockMoved, 20'000)}, {{"mic", 2}, lost}, {{"system", 2}, lost}};
    c.g.damage.manifest = c.g.damage.journal = HostDamage::Lost;
    c.must_warn = {"sidecar_wall_time_left_out: mic segment 1's sidecar"};
    c.must_not_warn = {"sidecar_wall_time_left_out: system segment"};
    out.push_back(c);
  }
  {
    // A checkpoint written 300 ms before its segment's seal is no seal,
    // though the other source's seal at the pause lies beside it.
    NamedCopy c;
    c.g = named("the mic's first lost, its sidecar a checkpoint 300 ms before its seal, no manifest", "rate48");
    SegmentDamage stale{FileDamage::Lost, SidecarDamage::Stale};
    stale.stale_frames_less = 300 * recording("rate48").rate / 1000;
    c.g.damage.segments = {{{"mic", 1}, stale}};
    c.g.damage.manifest = HostDamage::Lost;
    out.push_back(c);
  }
  {
    // A torn file whose header lies about its rate: its sidecar gives the
    // rate and the length, and what follows keeps its place.
    for (const auto& [name, key, rate] :
         {std::tuple{"rate48", Key{"mic", 1}, 12345.0}, std::tuple{"rate44", Key{"system", 1}, 22050.0}}) {
      const Recording& r = recording(name);
      NamedCopy c;
      c.g = named(key_text(key) + " cut to 29% of its data, its header's rate " +
                      std::to_string(static_cast<int>(rate)) + " Hz, its sidecar kept, no manifest",
                  name);
      SegmentDamage torn{FileDamage::CutInDataHeaderRate, SidecarDamage::Kept};
      torn.bytes = segment_format::kHeaderBytes + 2 * (segment_at(r, key).file_frames * 29 / 100);
      torn.header_rate = rate;
      c.g.damage.segments = {{key, torn}};
      c.g.damage.manifest = HostDamage::Lost;
      c.must_warn = {"segment_shorter_than_checkpoint: " + key_text(key)};
      out.push_back(c);
    }
  }
  {
    // A pause the journal invents inside a slot nothing but the sidecars'
    // wall times around it bound: no seal or start meets it, so it moves
    // nothing.
    for (const auto& [name, index] : {std::pair{"long", 2}, std::pair{"rate48", 2}}) {
      NamedCopy c;
      c.g = named("index " + std::to_string(index) + " lost in both, no manifest, a pause invented inside it", name);
      c.g.damage.segments = {{{"mic", index}, lost}, {{"system", index}, lost}};
      c.g.damage.manifest = HostDamage::Lost;
      c.g.damage.journal_lines = {PauseLineDamage::InventedInLostSlot};
      c.g.damage.seed = 5;
      out.push_back(c);
    }
  }
  {
    // Each index's record that file or sidecar confirms is this session's.
    NamedCopy c;
    c.g = named("three records of another session appended to a whole manifest", "rate48");
    c.g.damage.foreign = "switch";
    c.g.damage.foreign_lines = 3;
    c.g.with_expected = true;
    c.foreign_named_each = true;
    out.push_back(c);
  }
  {
    // Another session's records where this one's own line is lost, or of a
    // source this one did not record: its own manifest cut after its first
    // record, a recording at another rate's mic and system records of index
    // 2 appended. The journal says the mic was not recorded: no slot of it
    // is missing.
    NamedCopy c;
    c.g = named("the manifest cut after its first record, two records of another session appended", "system-only");
    c.g.damage.manifest = HostDamage::Cut;
    c.g.damage.manifest_cut = manifest_lines(recording("system-only")).front().second.size();
    c.g.damage.foreign = "switch";
    c.g.damage.foreign_first = 2;
    c.g.damage.foreign_lines = 2;
    c.foreign_named_each = true;
    c.must_not_warn = {"segment_missing: mic"};
    out.push_back(c);
    // A mic record at the session's own rate: only the journal tells it apart.
    c.g = named("a mic record of another session at the session's rate appended", "system-only");
    c.g.damage.foreign = "rate48";
    c.g.damage.foreign_lines = 1;
    out.push_back(c);
  }
  {
    // The last record lies in all it says; its file and sidecar agree on less.
    NamedCopy c;
    c.g = named("the mic's last record lies consistently, x6", "rate48");
    SegmentDamage lies;
    lies.record = RecordDamage::Consistent;
    lies.record_factor = 6;
    c.g.damage.segments = {{{"mic", 3}, lies}};
    c.must_not_warn = {"trimmed_recorded_audio", "segment_shorter_than_checkpoint"};
    out.push_back(c);
  }
  {
    // A record that claims more than its file holds is weighed by the cut
    // both sources share after it, bytes appended to its file or not.
    NamedCopy c;
    c.g = named("the mic's first record lies consistently, x2, bytes appended to its file", "rate48");
    SegmentDamage lies{FileDamage::Trailing, SidecarDamage::Kept};
    lies.bytes = 1457;
    lies.record = RecordDamage::Consistent;
    lies.record_factor = 2;
    c.g.damage.segments = {{{"mic", 1}, lies}};
    // The records after it, which its host clock stamps overlap, and the journal's pause lines, lost.
    c.g.damage.manifest = HostDamage::Cut;
    c.g.damage.manifest_cut = 1200;
    c.g.damage.journal = HostDamage::Lost;
    c.must_warn = {"segment_trailing_data_left_out: mic segment 1"};
    c.must_not_warn = {"segment_shorter_than_checkpoint"};
    out.push_back(c);
  }
  {
    NamedCopy c;
    c.g = named(
        "a switch: the mic's first emptied, the system's second cut in its header, sidecars and "
        "manifest lost",
        "switch");
    c.g.damage.segments = {{{"mic", 1}, {FileDamage::Emptied, SidecarDamage::Lost}},
                           {{"system", 2}, {FileDamage::CutInHeader, SidecarDamage::Lost}}};
    c.g.damage.segments[{"system", 2}].bytes = 40;
    c.g.damage.manifest = HostDamage::Lost;
    out.push_back(c);
  }
  {
    NamedCopy c;
    c.g = named("the mic's first cut in its data, its first two sidecars lost, pause lines doubled and invented",
                "rate48");
    const Segment& first = recording("rate48").segments.at("mic").front();
    SegmentDamage cut{FileDamage::CutInData, SidecarDamage::Lost};
    cut.bytes = segment_format::kHeaderBytes + first.file_frames;  // half its frames
    c.g.damage.segments = {{{"mic", 1}, cut}, {{"mic", 2}, {FileDamage::Kept, SidecarDamage::Lost}}};
    c.g.damage.journal_lines = {PauseLineDamage::Doubled, PauseLineDamage::Invented};
    c.g.damage.seed = 386;
    out.push_back(c);
  }
  return out;
}

TEST(KelvaroRealNamedDamage, WholeSegmentsKeepTheirPlaceAndOnlyTheDamageIsNamed) {
  need_recordings();
  for (const auto& c : named_copies()) {
    std::string report;
    std::vector<std::string> warnings;
    HostLeft left;
    auto failures = run_copy(c.g, report, &warnings, &left);
    if (c.foreign_named_each) {
      for (auto& f : foreign_naming(left, warnings)) failures.push_back(std::move(f));
    }
    const auto warned = [&](const std::string& start) {
      return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return w.starts_with(start); });
    };
    for (const auto& w : c.must_warn) {
      if (!warned(w)) failures.push_back("no warning begins \"" + w + "\"");
    }
    for (const auto& w : c.must_not_warn) {
      if (warned(w)) failures.push_back("a warning begins \"" + w + "\"");
    }
    if (!failures.empty()) {
      std::string text;
      for (const auto& f : failures) text += "  " + f + "\n";
      ADD_FAILURE() << c.g.title << " failed:\n" << text << report;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shards, KelvaroRealDamage, ::testing::Range<std::uint64_t>(0, kShards));

}  // namespace
}  // namespace kelvarotest::real
