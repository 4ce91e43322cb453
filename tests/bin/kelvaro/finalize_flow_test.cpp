// A session finalised from its segments, reused, and the candidate and
// concurrency rules around it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/bin/kelvaro/kelvaro_session.h"

namespace kelvarotest {
namespace {

using Lines = std::vector<std::string>;
using testsupport::readFile;
using testsupport::writeFile;

// A mic and a system source of 3 s each.
void three_seconds(Session& s) { two_tones(s, 72000); }

TEST(KelvaroFinalize, HappyPathPrintsItsLinesAndLeavesEveryFile) {
  Session s("s-happy");
  three_seconds(s);
  const auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.empty());

  const std::string sha = sha256_file(s.upload());
  const auto bytes = fs::file_size(s.upload());
  const std::string duration = value_of(r, "duration_ms");
  const long long duration_ms = std::stoll(duration);
  EXPECT_NEAR(duration_ms, 3000, 500);
  EXPECT_EQ(r.errLines(), (Lines{"recovery plan: mic_segments=1 system_segments=1 gaps=0 warnings=0 expected_ms=3000",
                                 "recovered_m4a=" + s.dir().string() + "/final/upload.m4a",
                                 "bytes=" + std::to_string(bytes), "duration_ms=" + duration, "sha256=" + sha,
                                 "idempotency_key=" + sha256_text("s-happy:" + sha + ":upload_schema_v1")}));

  // Files: both timelines at the top, the mix, the final file, its digest and report under final/.
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), tone(72000, 440, 3000));
  EXPECT_EQ(caf_samples(s.dir() / "system_timeline.caf"), tone(72000, 660, 2000));
  const auto mic = tone(72000, 440, 3000), system = tone(72000, 660, 2000);
  Samples sum(72000);
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = static_cast<std::int16_t>(mic[i] + system[i]);
  EXPECT_EQ(caf_samples(s.final_dir() / "mixed.caf"), sum);
  EXPECT_EQ(readFile(s.final_dir() / "final-audio.sha256"), sha);
  EXPECT_FALSE(fs::exists(s.dir() / "mic_cleaned.caf"));
  // What the file was made from: each segment's source, index, size and digest.
  const auto segment_line = [&s](const std::string& source) {
    const auto path = s.dir() / source / "000001.caf";
    return source + " 1 " + std::to_string(fs::file_size(path)) + " " + sha256_file(path) + "\n";
  };
  const std::string segments_sha = sha256_text(segment_line("mic") + segment_line("system"));
  EXPECT_EQ(readFile(s.final_dir() / "export-report.json"),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"session_id\": \"s-happy\",\n"
            "  \"method\": \"fallback_caf\",\n"
            "  \"candidate_attempted\": false,\n"
            "  \"candidate_rejected_reason\": null,\n"
            "  \"output_path\": \"final/upload.m4a\",\n"
            "  \"duration_ms\": " +
                duration + ",\n  \"bytes\": " + std::to_string(bytes) + ",\n  \"sha256\": \"" + sha +
                "\",\n"
                "  \"sample_rate\": 24000,\n"
                "  \"channels\": 1,\n"
                "  \"bitrate\": 48000,\n"
                "  \"validation\": {\n"
                "    \"decoded_end_to_end\": true,\n"
                "    \"duration_delta_ms\": " +
                std::to_string(duration_ms - 3000) +
                "\n"
                "  },\n"
                "  \"segments_sha256\": \"" +
                segments_sha + "\"\n}");

  // Journal: three lines in the fixed key order.
  const auto journal = s.journal();
  ASSERT_EQ(journal.size(), 3U);
  const std::string raw = readFile(s.dir() / "journal.jsonl");
  EXPECT_EQ(raw.find("{\"schema_version\":1,\"monotonic_ms\":"), 0U);
  EXPECT_NE(raw.find(",\"type\":\"export_started\",\"method\":\"fallback_caf\"}\n"), std::string::npos);
  EXPECT_EQ(journal[1].at("type"), "export_completed");
  EXPECT_EQ(journal[1].at("method"), "fallback_caf");
  EXPECT_EQ(journal[1].at("output_path"), "final/upload.m4a");
  EXPECT_EQ(journal[1].at("output_bytes"), bytes);
  EXPECT_TRUE(journal[1].at("duration_ms").is_number_unsigned());
  EXPECT_EQ(journal[2].at("type"), "final_audio_hashed");
  EXPECT_EQ(journal[2].at("sha256"), sha);
  EXPECT_EQ(journal[2].at("bytes"), bytes);
  EXPECT_EQ(journal[2].at("path"), "final/upload.m4a");
  for (const auto& line : journal) {
    EXPECT_EQ(line.at("wall_utc_ms").get<long long>() - line.at("monotonic_ms").get<long long>(),
              journal[0].at("wall_utc_ms").get<long long>() - journal[0].at("monotonic_ms").get<long long>());
  }
}

TEST(KelvaroFinalize, ValidFinalFileIsReusedWithoutRewriting) {
  Session s("s-reuse");
  three_seconds(s);
  const auto first = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto report_time = fs::last_write_time(s.final_dir() / "export-report.json");
  const auto upload_time = fs::last_write_time(s.upload());
  const std::string journal = readFile(s.dir() / "journal.jsonl");
  // A rerun says what the first run said, journals nothing, and rewrites
  // neither the upload nor the report as it stands.
  const auto expect_reused = [&](fs::file_time_type report_now) {
    const auto again = run_kelvaro({s.dir().string(), "3000"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.errLines(), first.errLines());
    EXPECT_EQ(readFile(s.dir() / "journal.jsonl"), journal);
    EXPECT_EQ(fs::last_write_time(s.final_dir() / "export-report.json"), report_now);
    EXPECT_EQ(fs::last_write_time(s.upload()), upload_time);
  };
  expect_reused(report_time);

  // The report as a kelvaro from before the segments' digest left it: the
  // file it made and journalled here is still this session's own, reused as
  // it stands rather than made again (another encoder would give it another
  // digest, and the session another idempotency key).
  auto earlier = s.report();
  earlier.erase("segments_sha256");
  writeFile(s.final_dir() / "export-report.json", earlier.dump(2));
  expect_reused(fs::last_write_time(s.final_dir() / "export-report.json"));
}

TEST(KelvaroFinalize, ReuseRestoresAMissingOrStaleDigestFile) {
  Session s("s-digest");
  three_seconds(s);
  s.manifest("{\"type\":\"source_recovered\",\"source\":\"mic\"}\n");
  // The first run's report holds a warning a reuse report would not.
  const auto first = run_kelvaro({s.dir().string(), "3200"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string sha = value_of(first, "sha256");
  const std::string report = readFile(s.final_dir() / "export-report.json");
  ASSERT_NE(report.find("preserved_route_recovery_gap"), std::string::npos) << report;

  // Only the digest file is missing: it is written, the report of the run that made the file stays.
  fs::remove(s.final_dir() / "final-audio.sha256");
  auto again = run_kelvaro({s.dir().string(), "3200"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readFile(s.final_dir() / "final-audio.sha256"), sha);
  EXPECT_EQ(readFile(s.final_dir() / "export-report.json"), report);

  writeFile(s.final_dir() / "final-audio.sha256", std::string(64, '0'));
  again = run_kelvaro({s.dir().string(), "3200"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readFile(s.final_dir() / "final-audio.sha256"), sha);
  EXPECT_EQ(s.journal().size(), 3U);  // reuse journals nothing

  // A file that no report of this session names is no file this program made
  // for it: it is rebuilt, and the rebuild's report and digest stand.
  fs::remove(s.final_dir() / "final-audio.sha256");
  writeFile(s.final_dir() / "export-report.json", "clobbered");
  again = run_kelvaro({s.dir().string(), "3200"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readFile(s.final_dir() / "final-audio.sha256"), value_of(again, "sha256"));
  EXPECT_EQ(s.report().at("sha256"), value_of(again, "sha256"));
  EXPECT_NE(readFile(s.final_dir() / "export-report.json").find("preserved_route_recovery_gap"), std::string::npos);
  EXPECT_EQ(s.journal_types(3), (Lines{"export_started", "export_completed", "final_audio_hashed"}));
}

TEST(KelvaroFinalize, FinalFileIsKeptWhenNothingIsLeftToRebuildFrom) {
  Session s("s-keep");
  three_seconds(s);
  const auto first = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string sha = sha256_file(s.upload());
  // The segments are gone; without an expected duration the file cannot pass (0 ms expected).
  fs::remove_all(s.dir() / "mic");
  fs::remove_all(s.dir() / "system");
  const auto r = run_kelvaro({s.dir().string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.errLines(), (Lines{"recovery plan: mic_segments=0 system_segments=0 gaps=0 warnings=0 expected_ms=0",
                                 "finalize failed: no source segments found"}));
  ASSERT_TRUE(fs::exists(s.upload()));
  EXPECT_EQ(sha256_file(s.upload()), sha);
  EXPECT_EQ(s.journal_types(3), (Lines{"export_started", "export_failed"}));

  // With the expected duration, a host that cleaned up after the upload
  // reads the same hash and key again: the file this session's report names
  // and its journal saw hashed is reused, and nothing is journalled.
  const std::string journal = readFile(s.dir() / "journal.jsonl");
  const auto again = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  Lines expected = first.errLines();
  expected.front() = "recovery plan: mic_segments=0 system_segments=0 gaps=0 warnings=0 expected_ms=3000";
  EXPECT_EQ(again.errLines(), expected);
  EXPECT_EQ(value_of(again, "sha256"), sha);
  EXPECT_EQ(readFile(s.dir() / "journal.jsonl"), journal);

  // A same-named session's final/ copied in names this session and its own
  // file, but this session's journal never saw that file hashed: not reused.
  Session other("s-keep");
  other.segment("mic", 1, tone(72000, 300, 3000));
  ASSERT_EQ(run_kelvaro({other.dir().string(), "3000"}).exitCode, 0);
  const std::string other_sha = sha256_file(other.upload());
  ASSERT_NE(other_sha, sha);
  fs::remove_all(s.final_dir());
  fs::copy(other.final_dir(), s.final_dir());
  const auto copied = run_kelvaro({s.dir().string(), "3000"});
  EXPECT_EQ(copied.exitCode, 1);
  EXPECT_EQ(copied.errLines(),
            (Lines{"recovery plan: mic_segments=0 system_segments=0 gaps=0 warnings=0 expected_ms=3000",
                   "warnings=[\"final_file_not_reused: final/upload.m4a is the file final/export-report.json names "
                   "for this session, made from other segments than the session's as they stand; the session's "
                   "journal does not record it being hashed here\"]",
                   "finalize failed: no source segments found"}));
  EXPECT_EQ(sha256_file(s.upload()), other_sha);
}

TEST(KelvaroFinalize, AFinalFileMadeHereIsNeverLostToAPartialCleanUp) {
  Session s("s-partial");
  three_seconds(s);
  const auto first = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string sha = sha256_file(s.upload());
  // The host's clean-up removed the mic and stopped there.
  fs::remove_all(s.dir() / "mic");
  // With the host's duration the file it uploaded is reused: same hash, same key.
  const auto again = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(value_of(again, "sha256"), sha);
  EXPECT_EQ(value_of(again, "idempotency_key"), value_of(first, "idempotency_key"));
  EXPECT_EQ(sha256_file(s.upload()), sha);
  // Without it the system audio alone is rebuilt, but the whole upload is
  // set aside beside it, never overwritten, and the warning says why.
  const auto rebuilt = run_kelvaro({s.dir().string()});
  ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
  const fs::path kept = s.final_dir() / "upload.m4a.set-aside";
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(sha256_file(kept), sha);
  EXPECT_NE(value_of(rebuilt, "sha256"), sha);
  EXPECT_NE(value_of(rebuilt, "warnings")
                .find("final_file_not_reused: final/upload.m4a was made by an earlier finalisation of this session "
                      "from its segments as they were then, which have changed since; it is kept as " +
                      kept.string()),
            std::string::npos)
      << rebuilt.err;
}

// The host's clean-up after an upload removes segments, and the journal
// that saw the upload hashed is lost or torn: only the report ties the file
// to the session. Whatever went, the upload's bytes survive every rerun,
// under a name no later rerun takes, and the warning says what was seen.
TEST(KelvaroFinalize, AnUploadSurvivesACleanUpThatTookTheJournal) {
  const auto lose = [](Session& s) { fs::remove(s.dir() / "journal.jsonl"); };
  const auto tear = [](Session& s) {  // cut within its last line, the upload's hash
    fs::resize_file(s.dir() / "journal.jsonl", fs::file_size(s.dir() / "journal.jsonl") - 20);
  };
  for (const char* cleaned : {"mic", "mic/000002.caf"}) {
    for (const auto& [journal_damage, damage_journal] :
         {std::pair<const char*, void (*)(Session&)>{"lost", lose}, {"torn", tear}}) {
      for (const bool with_duration : {true, false}) {
        SCOPED_TRACE(std::string(cleaned) + " removed, journal " + journal_damage +
                     (with_duration ? ", with the duration" : ", without a duration"));
        Session s("s-cleanup");
        for (int i = 1; i <= 2; ++i) {
          s.segment("mic", i, tone(36000, 440, 3000));
          s.segment("system", i, tone(36000, 660, 2000));
        }
        const auto first = run_kelvaro({s.dir().string(), "3000"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        const std::string sha = sha256_file(s.upload());
        std::vector<std::string> args{s.dir().string()};
        if (with_duration) args.push_back("3000");

        fs::remove_all(s.dir() / cleaned);
        damage_journal(s);
        const auto rebuilt = run_kelvaro(args);
        ASSERT_EQ(rebuilt.exitCode, 0) << rebuilt.err;
        const fs::path kept = s.final_dir() / "upload.m4a.set-aside";
        ASSERT_TRUE(fs::exists(kept)) << rebuilt.err;
        EXPECT_EQ(sha256_file(kept), sha);
        EXPECT_EQ(value_of(rebuilt, "sha256"), sha256_file(s.upload()));
        EXPECT_NE(value_of(rebuilt, "warnings")
                      .find("final_file_not_reused: final/upload.m4a is the file final/export-report.json names for "
                            "this session, made from other segments than the session's as they stand; the session's "
                            "journal does not record it being hashed here; it is kept as " +
                            kept.string() + " and rebuilt from what is left"),
                  std::string::npos)
            << rebuilt.err;

        // The host cleans up more and the journal goes again: the rebuild is
        // set aside beside the first upload, never over it.
        fs::remove(s.dir() / "system" / "000002.caf");
        damage_journal(s);
        const auto again = run_kelvaro(args);
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(sha256_file(kept), sha);
        const fs::path kept_again = s.final_dir() / "upload.m4a.set-aside.2";
        ASSERT_TRUE(fs::exists(kept_again)) << again.err;
        EXPECT_EQ(sha256_file(kept_again), value_of(rebuilt, "sha256"));
      }
    }
  }
}

TEST(KelvaroFinalize, InvalidFinalFileIsRebuiltFromTheSegments) {
  Session s("s-invalid");
  three_seconds(s);
  writeFile(s.upload(), std::string(500, 'x'));
  const auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(readFile(s.upload()), std::string(500, 'x'));
  EXPECT_EQ(s.journal_types(), (Lines{"export_started", "export_completed", "final_audio_hashed"}));
  // Whatever it holds, it is not this program's to delete.
  const fs::path kept = s.final_dir() / "upload.m4a.set-aside";
  EXPECT_EQ(readFile(kept), std::string(500, 'x'));
  EXPECT_EQ(value_of(r, "warnings"),
            "[\"final_file_not_reused: final/upload.m4a does not validate (ffprobe failed to "
            "open file); it is kept as " +
                kept.string() + " and rebuilt from what is left\"]");
}

TEST(KelvaroFinalize, LiveCandidateIsRejectedAndLeftInPlace) {
  Session s("s-candidate");
  three_seconds(s);
  writeFile(s.final_dir() / "candidate.m4a", "live candidate");
  auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(s.journal_types(),
            (Lines{"candidate_rejected", "export_started", "export_completed", "final_audio_hashed"}));
  EXPECT_EQ(s.journal()[0].at("reason"), "pause_invalidated");
  EXPECT_EQ(s.report().at("candidate_attempted"), true);
  EXPECT_EQ(s.report().at("candidate_rejected_reason"), "pause_invalidated");
  EXPECT_EQ(readFile(s.final_dir() / "candidate.m4a"), "live candidate");
}

TEST(KelvaroFinalize, LiveCandidateOfAnEchoRiskSessionIsRejectedForEchoCancellation) {
  Session s("s-candidate-echo");
  three_seconds(s);
  s.echo_risk();
  writeFile(s.final_dir() / "candidate.m4a", "live candidate");
  auto r = run_kelvaro({s.dir().string(), "3000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto journal = s.journal(1);
  ASSERT_GE(journal.size(), 1U);
  EXPECT_EQ(journal[0].at("type"), "candidate_rejected");
  EXPECT_EQ(journal[0].at("reason"), "echo_risk_aec");
  EXPECT_EQ(s.report().at("candidate_rejected_reason"), "echo_risk_aec");
  EXPECT_TRUE(s.report().contains("aec"));
  EXPECT_TRUE(fs::exists(s.final_dir() / "candidate.m4a"));
}

TEST(KelvaroFinalize, EchoRiskWithOneSourceRequestsNoEchoCancellation) {
  Session s("s-one-source");
  s.segment("mic", 1, tone(48000, 440, 3000));
  s.echo_risk();
  const auto r = run_kelvaro({s.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(s.report().contains("aec"));
  EXPECT_EQ(caf_samples(s.final_dir() / "mixed.caf"), tone(48000, 440, 3000));
}

TEST(KelvaroFinalize, SystemOnlySessionMixesTheSystemTimeline) {
  Session s("s-system");
  s.segment("system", 1, tone(48000, 660, 3000));
  const auto r = run_kelvaro({s.dir().string(), "2000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(s.dir() / "mic_timeline.caf"));
  EXPECT_EQ(caf_samples(s.final_dir() / "mixed.caf"), tone(48000, 660, 3000));
}

TEST(KelvaroFinalize, SecondRunOnTheSameSessionFailsAtOnce) {
  Session s("s-locked");
  three_seconds(s);
  fs::create_directories(s.final_dir());
  const int fd = ::open(s.final_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const auto r = run_kelvaro({s.dir().string(), "3000"});
  ::close(fd);
  EXPECT_EQ(r.exitCode, 1);
  ASSERT_EQ(r.errLines().size(), 2U);
  EXPECT_EQ(r.errLines()[1], "finalize failed: IO error: another finalisation of this session is running (" +
                                 s.final_dir().string() + " is locked)");
  EXPECT_FALSE(fs::exists(s.dir() / "mic_timeline.caf"));
  EXPECT_TRUE(s.journal().empty());
}

TEST(KelvaroFinalize, SessionDirectoriesThatLookLikeOptionsOrProtocols) {
  for (const std::string name : {"-x", "a:b"}) {
    Session s("holder");
    fs::create_directories(s.dir() / name);
    testsupport::writeFile(s.dir() / name / "mic" / "000001.caf", caf_file(tone(24000, 440, 3000)));
    testsupport::RunOptions options;
    options.cwd = s.dir().string();
    const auto r = run_kelvaro({name, "1000"}, options);
    ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
    EXPECT_EQ(value_of(r, "recovered_m4a"), name + "/final/upload.m4a");
    EXPECT_TRUE(fs::exists(s.dir() / name / "final" / "upload.m4a"));
  }
}

}  // namespace
}  // namespace kelvarotest
