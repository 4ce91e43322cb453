/*
 * Tests finalize_session against a real session directory in a temporary folder, with a fake audio
 * validator and swappable services. Covered cases: reusing a final file that a report vouches for,
 * promoting or rejecting a candidate, the order of syncing, hashing and journalling, echo
 * cancellation that fails open, rebuilding from a plan handed in, and write_file_replacing. The
 * fixture's run() opens a new journal writer on session "s1" and calls finalize_session. Tests
 * then judge the outcome by the journal's event types, read back in order, and by what lies in
 * final/.
 */
#include "recorder/export/finalize.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "recorder/export/hashing.h"
#include "recorder/export/provenance.h"
#include "recorder/journal/journal.h"
#include "tests/recorder/export/export_fixtures.h"
#include "tests/support/temp_dir.h"

namespace recorder::exporter {
namespace {

namespace fs = std::filesystem;

using fixtures::write_caf;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// Verdicts by file name; every call is noted.
class FakeValidator final : public AudioValidator {
 public:
  // One validate call: the file name and the duration finalize asked for, so tests can check that
  // duration.
  struct Call {
    std::string file;
    std::uint64_t expected_ms;
  };
  // Passes with the expected duration unless told otherwise.
  void fail(const std::string& file, std::string error, int times = -1) { failures_[file] = {std::move(error), times}; }
  // emplace keeps the first error set for a file; a later one for the same file is ignored.
  void error(const std::string& file, IoError e) { errors_.emplace(file, std::move(e)); }

  // Builds a result that looks fully decoded, 8 ms longer than expected. It passes unless a
  // failure is pending for that file name.
  IoResult<FinalAudioValidation> validate_final_audio(const fs::path& path, std::uint64_t expected_ms) const override {
    const std::string file = path.filename().string();
    calls.push_back({file, expected_ms});
    // An injected error is returned before any verdict and uses up no failure count.
    if (const auto it = errors_.find(file); it != errors_.end()) return it->second;
    FinalAudioValidation v;
    v.path = path.string();
    v.exists = true;
    v.bytes = 1234;
    v.expected_duration_ms = expected_ms;
    v.duration_ms = expected_ms + 8;
    v.duration_delta_ms = 8;
    v.audio_packets = 10;
    v.decoded_end_to_end = true;
    if (auto it = failures_.find(file); it != failures_.end() && it->second.second != 0) {
      v.error = it->second.first;
      // Counting down happens inside a const override, which is why failures_ and calls are
      // mutable.
      if (it->second.second > 0) --it->second.second;
    } else {
      v.passed = true;
    }
    return v;
  }

  mutable std::vector<Call> calls;

 private:
  mutable std::map<std::string, std::pair<std::string, int>> failures_;  // error, times left (-1: always)
  std::map<std::string, IoError> errors_;
};

class FinalizeTest : public ::testing::Test {
 protected:
  // The session is "s1" with an expected duration of 1000 ms and a candidate that is not
  // invalidated. Tests change request_ before calling run().
  FinalizeTest() {
    fs::create_directories(dir());
    request_.session_id = "s1";
    request_.session_dir = dir().string();
    request_.expected_ms = 1000;
    request_.invalidate_candidate = false;
  }

  fs::path dir() const { return tmp_ / "s1"; }
  fs::path final_dir() const { return dir() / "final"; }

  // Each call makes a new writer on the same directory, so runs within one test add to one journal
  // file unless the test removes it.
  FinalizeOutcome run() {
    auto journal = journal::JournalWriter::create(dir(), 5000);
    EXPECT_TRUE(journal.ok());
    return finalize_session(request_, validator_, *journal, services_);
  }

  // The journal's event types in order.
  std::vector<std::string> journal_types() const {
    std::vector<std::string> types;
    auto entries = journal::read_journal(dir() / "journal.jsonl");
    if (!entries) return types;
    for (const auto& e : *entries) types.emplace_back(journal::event_tag(e.event));
    return types;
  }

  // Writes a single segment, index 000001, under the source's subdirectory, holding the given
  // number of samples of value 100.
  void segment(const char* source, std::size_t frames) {
    write_caf(dir() / source / "000001.caf", std::vector<std::int16_t>(frames, 100));
  }

  TempDir tmp_;
  FinalizeRequest request_;
  FakeValidator validator_;
  FinalizeServices services_ = FinalizeServices::defaults();
};

// The report a run of this session left for the final file with this
// content, made from segments with this digest (by default, from none).
std::string report_of(const std::string& session_id, const std::string& content,
                      const std::string& segments = *segments_digest({}, {})) {
  // The smallest report that vouches for a file: session id, the content's SHA-256 and the
  // segments digest. The default digest is that of an empty segment list, which matches a session
  // with no segments.
  return "{\"session_id\": \"" + session_id + "\", \"sha256\": \"" + sha256_hex(content) +
         "\", \"segments_sha256\": \"" + segments + "\"}";
}

// The report matches this session, its content hash and its (empty) segments, so the file is
// reused and nothing is rebuilt.
TEST_F(FinalizeTest, ReuseWritesTheDigestAgainWhenTheDigestFileDoesNotMatch) {
  writeFile(final_dir() / "upload.m4a", "final audio");
  const std::string report = report_of("s1", "final audio");
  writeFile(final_dir() / "export-report.json", report);
  for (const char* recorded : {"", "stale digest"}) {
    // The first pass leaves the digest file absent; the second writes a stale one. Both must end
    // with the content's hash and the report untouched.
    if (*recorded != '\0') writeFile(final_dir() / "final-audio.sha256", recorded);
    const auto outcome = run();
    ASSERT_TRUE(outcome.ok());
    EXPECT_EQ(readFile(final_dir() / "final-audio.sha256"), sha256_hex("final audio"));
    EXPECT_EQ(readFile(final_dir() / "export-report.json"), report);
    EXPECT_FALSE(fs::exists(final_dir() / ".final-audio.sha256.tmp"));
    // Removing the digest gives the next pass its own starting state.
    fs::remove(final_dir() / "final-audio.sha256");
  }
  // Reuse adds no journal event at all.
  EXPECT_TRUE(journal_types().empty());
}

TEST_F(FinalizeTest, AFinalFileNoReportOfThisSessionNamesIsNotReused) {
  writeFile(final_dir() / "upload.m4a", "final audio");
  for (const std::string& report :
       {std::string("earlier report"), report_of("s2", "final audio"), report_of("s1", "other audio")}) {
    SCOPED_TRACE(report);
    writeFile(final_dir() / "export-report.json", report);
    const auto outcome = run();
    // Nothing to rebuild it from: the run fails, saying why, and the file stays.
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "no source segments found");
    EXPECT_EQ(
        outcome.warnings(),
        (std::vector<std::string>{"final_file_not_reused: final/upload.m4a is named by no report of this session"}));
    EXPECT_EQ(readFile(final_dir() / "upload.m4a"), "final audio");
  }
}

TEST_F(FinalizeTest, AReportThatDoesNotRecordThisSessionsSegmentsDoesNotVouchForTheFile) {
  writeFile(final_dir() / "upload.m4a", "final audio");
  const std::string named = "{\"session_id\": \"s1\", \"sha256\": \"" + sha256_hex("final audio") + "\"";
  const std::string prefix =
      "final_file_not_reused: final/upload.m4a is the file final/export-report.json names for "
      "this session, ";
  const std::string no_hash = "; the session's journal does not record it being hashed here";
  // Both reports name the file for this session but fail on segments: one has no segments digest,
  // the other a digest unlike the session's. The warning says which, and adds that the journal has
  // no hash record.
  for (const auto& [report, warning] :
       {std::pair{named + "}", prefix + "which does not record the segments it was made from" + no_hash},
        std::pair{named + ", \"segments_sha256\": \"" + std::string(64, '0') + "\"}",
                  prefix + "made from other segments than the session's as they stand" + no_hash}}) {
    SCOPED_TRACE(report);
    writeFile(final_dir() / "export-report.json", report);
    const auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.warnings(), std::vector<std::string>{warning});
    EXPECT_EQ(readFile(final_dir() / "upload.m4a"), "final audio");
  }
}

TEST_F(FinalizeTest, WithoutAHostDurationReuseIsCheckedAgainstTheRecordedMaterial) {
  request_.has_mic = true;
  // With no host duration, the duration checked on reuse comes from what is recorded, not from
  // expected_ms.
  request_.expected_from_host = false;
  request_.expected_ms = 2000;  // the plan's estimate, which leaves out the gap
  // Segments 1 and 3 hold 48000 frames each (2000 ms apiece, going by the manifest), with index 2
  // missing on disk.
  write_caf(dir() / "mic" / "000001.caf", std::vector<std::int16_t>(48000, 1));
  write_caf(dir() / "mic" / "000003.caf", std::vector<std::int16_t>(48000, 1));
  // The manifest gives the missing index 2 a 500 ms slot.
  writeFile(dir() / "manifest.jsonl",
            "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":1,\"duration_ms\":2000}\n"
            "{\"type\":\"segment_closed\",\"source\":\"mic\",\"seq\":2,\"duration_ms\":500}\n");
  writeFile(final_dir() / "upload.m4a", "final audio");
  const auto listed = recovery::kelvaro_segments(dir(), recovery::SegmentSource::Mic);
  ASSERT_TRUE(listed.ok());
  // The digest is made from the mic segments as listed now, so the report matches and the file is
  // reused.
  writeFile(final_dir() / "export-report.json", report_of("s1", "final audio", *segments_digest(listed->segments, {})));
  ASSERT_TRUE(run().ok());
  ASSERT_EQ(validator_.calls.size(), 1U);
  // 2000 + 500 + 2000 = 4500 ms, the value sent to the validator.
  EXPECT_EQ(validator_.calls[0].expected_ms, 4500U);  // both segments and the 500 ms slot between them
}

TEST_F(FinalizeTest, InvalidFinalFileIsReplacedByAValidCandidate) {
  request_.has_mic = true;
  segment("mic", 100);
  writeFile(final_dir() / "upload.m4a", "broken");
  writeFile(final_dir() / "candidate.m4a", "candidate audio");
  validator_.fail("upload.m4a", "no audio packets", 1);  // the promoted file then passes
  const auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // The candidate's promotion is recorded as the export method, with no rejection reason.
  EXPECT_EQ(outcome.value().report.method, ExportMethod::LiveCandidate);
  EXPECT_TRUE(outcome.value().report.candidate_attempted);
  EXPECT_FALSE(outcome.value().report.candidate_rejected_reason.has_value());
  EXPECT_EQ(readFile(final_dir() / "upload.m4a"), "candidate audio");
  // The broken file is set aside under a new name rather than deleted, and the candidate is moved
  // into place.
  EXPECT_EQ(readFile(final_dir() / "upload.m4a.set-aside"), "broken");
  EXPECT_FALSE(fs::exists(final_dir() / "candidate.m4a"));
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"candidate_validation_started", "export_started",
                                                       "export_completed", "final_audio_hashed"}));
  EXPECT_EQ(readFile(final_dir() / "final-audio.sha256"), sha256_hex("candidate audio"));
  // The report on disk is exactly the serialized report from the outcome.
  EXPECT_EQ(readFile(final_dir() / "export-report.json"), *write_export_report(outcome.value().report));
}

TEST_F(FinalizeTest, APromotedCandidateNeverWritesOverAFinalFileLeftInPlace) {
  // With no segment to rebuild from, a final file no report names is left
  // where it is, until a candidate takes its place.
  writeFile(final_dir() / "upload.m4a", "final audio");
  // No report exists and no segment exists, yet a candidate lets the run succeed, and the
  // unvouched file is set aside, not overwritten.
  writeFile(final_dir() / "candidate.m4a", "candidate audio");
  const auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  EXPECT_EQ(outcome.value().report.method, ExportMethod::LiveCandidate);
  EXPECT_EQ(readFile(final_dir() / "upload.m4a"), "candidate audio");
  EXPECT_EQ(readFile(final_dir() / "upload.m4a.set-aside"), "final audio");
}

TEST_F(FinalizeTest, TheFinalFileReachesTheDiskBeforeItsHashIsJournalled) {
  writeFile(final_dir() / "candidate.m4a", "candidate audio");
  std::vector<std::string> seen;
  // The hook records which file is synced and which journal events exist at that moment.
  services_.sync_file = [&](const fs::path& path) -> IoResult<void> {
    seen.push_back(path.filename().string());
    const auto types = journal_types();
    seen.insert(seen.end(), types.begin(), types.end());
    return {};
  };
  ASSERT_TRUE(run().ok());
  // The hook runs once, on upload.m4a, after export_completed and before final_audio_hashed is
  // written.
  EXPECT_EQ(seen, (std::vector<std::string>{"upload.m4a", "candidate_validation_started", "export_started",
                                            "export_completed"}));
  EXPECT_EQ(journal_types().back(), "final_audio_hashed");

  // A failed sync ends the finalisation before the hash line.
  fs::remove_all(final_dir());
  fs::remove(dir() / "journal.jsonl");
  writeFile(final_dir() / "candidate.m4a", "candidate audio");
  // A sync that fails with EIO ends the run with that error, and no hash event follows.
  services_.sync_file = [](const fs::path&) -> IoResult<void> { return IoError::os(EIO); };
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "IO error: Input/output error (os error 5)");
  EXPECT_EQ(journal_types(),
            (std::vector<std::string>{"candidate_validation_started", "export_started", "export_completed"}));
}

TEST_F(FinalizeTest, CandidateRejections) {
  // invalidate sets the request's flag, setup arms the validator, reason is the expected rejection
  // reason and journal is the expected event order.
  struct Case {
    bool invalidate;
    std::function<void(FakeValidator&)> setup;
    std::string reason;
    std::vector<std::string> journal;
  };
  const std::vector<Case> cases{
      {true, [](FakeValidator&) {}, "pause_invalidated", {"candidate_rejected", "export_started", "export_failed"}},
      {false,
       [](FakeValidator& v) { v.fail("candidate.m4a", "no audio packets"); },
       "no audio packets",
       {"candidate_validation_started", "candidate_rejected", "export_started", "export_failed"}},
      {false,
       [](FakeValidator& v) { v.error("candidate.m4a", IoError::timed_out("afinfo timed out after 30s")); },
       "validation error: afinfo timed out after 30s",
       {"candidate_validation_started", "candidate_rejected", "export_started", "export_failed"}},
  };
  for (const auto& c : cases) {
    // Removes the whole session, journal included, so each case is judged on its own events.
    fs::remove_all(dir());
    writeFile(final_dir() / "candidate.m4a", "candidate audio");
    // A fresh validator clears the previous case's failures, errors and calls.
    validator_ = FakeValidator();
    c.setup(validator_);
    request_.invalidate_candidate = c.invalidate;
    const auto outcome = run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error().to_string(), "no source segments found");
    EXPECT_EQ(journal_types(), c.journal) << c.reason;
    auto entries = journal::read_journal(dir() / "journal.jsonl");
    ASSERT_TRUE(entries.ok());
    const auto rejected = std::find_if(entries->begin(), entries->end(), [](const journal::JournalEntry& e) {
      return std::holds_alternative<journal::CandidateRejected>(e.event);
    });
    ASSERT_NE(rejected, entries->end());
    EXPECT_EQ(std::get<journal::CandidateRejected>(rejected->event).reason, c.reason);
    // A rejected candidate stays where it is.
    EXPECT_EQ(readFile(final_dir() / "candidate.m4a"), "candidate audio");
  }
}

TEST_F(FinalizeTest, ACandidateThatIsALinkIsNeverPromoted) {
  writeFile(tmp_ / "elsewhere.m4a", "another recording");
  fs::create_directories(final_dir());
  // The candidate is a symlink to a file outside the session.
  fs::create_symlink(tmp_ / "elsewhere.m4a", final_dir() / "candidate.m4a");
  request_.invalidate_candidate = false;
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  // The link is rejected before validation, and no final file is made.
  EXPECT_TRUE(validator_.calls.empty());
  EXPECT_EQ(journal_types(), (std::vector<std::string>{"candidate_rejected", "export_started", "export_failed"}));
  EXPECT_FALSE(fs::exists(final_dir() / "upload.m4a"));
}

TEST_F(FinalizeTest, FinalValidationFailureEndsWithoutAHash) {
  writeFile(final_dir() / "candidate.m4a", "candidate audio");
  // Only upload.m4a fails, on every call, so the candidate passes and is promoted, and then the
  // final check fails.
  validator_.fail("upload.m4a", "no audio packets");
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  // A failed final check is reported with the "validation failed: " prefix, and neither the hash
  // event nor the digest file is written.
  EXPECT_EQ(outcome.error().to_string(), "validation failed: no audio packets");
  EXPECT_EQ(journal_types(),
            (std::vector<std::string>{"candidate_validation_started", "export_started", "export_completed"}));
  EXPECT_FALSE(fs::exists(final_dir() / "final-audio.sha256"));
}

TEST_F(FinalizeTest, ValidatorErrorOnTheFinalFileIsAnIoError) {
  writeFile(final_dir() / "upload.m4a", "final audio");
  // A validator error on the final file comes back as the run's I/O error, and the file is left as
  // it was.
  validator_.error("upload.m4a", IoError::os(ENOENT));
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().to_string(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(readFile(final_dir() / "upload.m4a"), "final audio");
}

TEST_F(FinalizeTest, EchoCancellationWithoutAMicTimelineFailsOpen) {
  // The plan saw both sources, but the mic segments are gone by the rebuild.
  request_.has_mic = true;
  request_.has_system = true;
  segment("system", 24000);
  // A journal line reporting echo risk on built-in speakers asks for echo cancellation.
  writeFile(dir() / "journal.jsonl",
            "{\"schema_version\":1,\"monotonic_ms\":0,\"wall_utc_ms\":0,\"type\":\"output_device_detected\","
            "\"device_class\":\"built_in_speakers\",\"echo_risk\":true}\n");
  const auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  const auto& report = outcome.value().report;
  ASSERT_TRUE(report.aec.has_value());
  EXPECT_TRUE(report.aec->requested);
  EXPECT_FALSE(report.aec->applied);
  // Without a mic timeline, cancellation is requested but not applied, no ERLE is measured, and a
  // matching warning is added.
  EXPECT_EQ(report.aec->fallback_reason, "missing_source_timeline");
  EXPECT_FALSE(report.aec->erle_db.has_value());
  EXPECT_EQ(report.warnings, (std::vector<std::string>{"aec_fail_open: missing_source_timeline"}));
  // The system timeline alone is the mix.
  EXPECT_EQ(readFile(final_dir() / "mixed.caf").substr(68), readFile(dir() / "system_timeline.caf").substr(68));
  // No mic timeline file is written.
  EXPECT_FALSE(fs::exists(dir() / "mic_timeline.caf"));
}

TEST_F(FinalizeTest, TheRebuildWorksFromThePlanItIsHanded) {
  // A segment that turns up after planning is not what the plan line counted, so it is not rebuilt either.
  request_.has_mic = true;
  request_.expected_from_host = false;
  write_caf(dir() / "mic" / "000001.caf", std::vector<std::int16_t>(24000, 100));
  // The plan is made while only segment 1 exists; its 24000 frames give the 1000 ms taken as
  // expected_ms.
  const auto plan = recovery::kelvaro_plan(dir(), 720000);
  ASSERT_TRUE(plan.ok());
  request_.expected_ms = plan->duration_ms.value_or(0);
  // A second segment appears after planning.
  write_caf(dir() / "mic" / "000002.caf", std::vector<std::int16_t>(24000, 200));

  auto journal = journal::JournalWriter::create(dir(), 5000);
  ASSERT_TRUE(journal.ok());
  // This overload rebuilds from the plan handed in, not from a fresh scan of the directory.
  const auto outcome = finalize_session(request_, *plan, validator_, *journal, services_);
  ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
  // The mic timeline holds only segment 1's samples, and the validator is asked for 1000 ms.
  EXPECT_EQ(fixtures::caf_samples(dir() / "mic_timeline.caf"), std::vector<std::int16_t>(24000, 100));
  ASSERT_FALSE(validator_.calls.empty());
  EXPECT_EQ(validator_.calls.back().expected_ms, 1000U);
}

TEST(WriteFileReplacing, ReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir tmp;
  // The earlier content is longer than the new, so any tail left behind would show in the read
  // below.
  writeFile(tmp / "f", "a much longer earlier content");
  ASSERT_TRUE(write_file_replacing(tmp / "f", "new").ok());
  EXPECT_EQ(readFile(tmp / "f"), "new");
  // One directory entry afterwards shows that no temporary file is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  // A missing parent directory makes the write fail instead of creating the directory.
  EXPECT_FALSE(write_file_replacing(tmp / "missing-dir" / "f", "x").ok());
}

}  // namespace
}  // namespace recorder::exporter
