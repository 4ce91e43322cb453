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
// What fixes a place, and what bounds it where nothing does: real_evidence.h.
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
#include "tests/bin/kelvaro_real/real_evidence.h"

namespace kelvarotest::real {
namespace {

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

CopyDamage damage_of(const LossCase& c) {
  CopyDamage d;
  for (const auto& k : c.lost) d.segments[k] = {FileDamage::Lost, SidecarDamage::Lost};
  d.manifest = c.host == HostFiles::Kept ? HostDamage::Kept : HostDamage::Lost;
  d.journal = c.host == HostFiles::ManifestAndJournalLost ? HostDamage::Lost : HostDamage::Kept;
  return d;
}

// Runs one copy; its failures.
std::vector<std::string> run_case(const Recording& r, const Oracle& o, const LossCase& c, std::string& err) {
  testsupport::TempDir tmp;
  const fs::path session = tmp.path() / "session";
  const CopyDamage damage = damage_of(c);
  const HostLeft left = write_damaged(r, damage, session);
  const CopyEvidence evidence(r, damage, left);
  std::vector<std::string> failures;
  bool any_whole = false;
  for (const auto& source : r.sources) {
    for (const auto& s : r.segments.at(source)) any_whole = any_whole || evidence.whole(s);
  }
  const auto run = run_kelvaro({session.string()});
  err = run.err;
  if (!any_whole) return failures;
  if (run.exitCode != 0) {
    failures.push_back("exit status " + std::to_string(run.exitCode));
    return failures;
  }
  std::map<Key, std::int64_t> placed;
  std::map<Key, Window> windows;
  for (const auto& source : r.sources) {
    const Samples timeline = read_timeline(session, source);
    for (const auto& s : r.segments.at(source)) {
      const Key k{source, s.index};
      const auto intact = o.offset.find(k);
      if (!evidence.whole(s) || intact == o.offset.end()) continue;
      const Window w = evidence.window(s, intact->second);
      windows[k] = w;
      const auto found = find_all(timeline, needle_of(r, s)).value_or(std::vector<Match>{});
      const auto whole = std::find_if(found.begin(), found.end(), [&](const Match& m) {
        return m.whole && w.holds(static_cast<std::int64_t>(m.at));
      });
      if (whole != found.end()) {
        placed[k] = static_cast<std::int64_t>(whole->at);
        continue;
      }
      const auto any = std::find_if(found.begin(), found.end(), [](const Match& m) { return m.whole; });
      failures.push_back(
          key_text(k) + " " +
          (any == found.end()
               ? std::string("is not whole in its timeline")
               : "starts " + std::to_string((static_cast<std::int64_t>(any->at) - intact->second) / kFramesPerMs) +
                     " ms from its intact place") +
          "; it must lie " + w.text(intact->second));
    }
  }
  for (const auto& [mk, mat] : placed) {
    if (mk.first != "mic") continue;
    for (const auto& [sk, sat] : placed) {
      if (sk.first != "system") continue;
      // Only where what moves one moves the other: both fixed, or after
      // slots nothing fixes in the same stretches of both sources.
      if (windows.at(mk).unknown != windows.at(sk).unknown) continue;
      // A slot nothing after it bounds (a limit its window names) ties its
      // source to nothing.
      if (!windows.at(mk).anchored || !windows.at(sk).anchored) continue;
      const auto len = [&](const Key& k) { return static_cast<std::int64_t>(needle_of(r, segment_at(r, k)).size()); };
      const auto m0 = o.offset.at(mk), s0 = o.offset.at(sk);
      if (!(m0 < s0 + len(sk) && s0 < m0 + len(mk))) continue;
      const auto off = (mat - sat) - (m0 - s0);
      // Two fixed windows move apart by as much as the buffers that fix them.
      const Window& mw = windows.at(mk);
      const Window& sw = windows.at(sk);
      // A stop shown by its seals alone ties the ends the lost records show apart.
      const std::int64_t tolerance =
          (mw.fixed && sw.fixed ? std::max(kSideBySideFrames, (mw.hi - mw.lo) / 2 + (sw.hi - sw.lo) / 2)
                                : kSideBySideFrames) +
          evidence.stop_ends_apart_ms() * kFramesPerMs;
      if (std::abs(off) > tolerance) {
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
