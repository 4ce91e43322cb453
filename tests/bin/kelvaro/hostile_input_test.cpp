// What a crashing host or a hostile user can leave in the way of kelvaro:
// closed standard descriptors, links at the output names, a torn journal,
// a stop signal at any instant.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bin/kelvaro/kelvaro_session.h"

namespace kelvarotest {
namespace {

using testsupport::readFile;

// A mic and a system source of 1 s each.
void one_second(Session& s) { two_tones(s, 24000); }

TEST(KelvaroHostileInput, ClosedStandardErrorNeverLandsInTheJournal) {
  Session s("s-closed-fd");
  one_second(s);
  s.echo_risk();
  testsupport::RunOptions o;
  o.args = {"-c", "exec \"$0\" \"$@\" 2>&-", VR_KELVARO_PATH, s.dir().string(), "1000"};
  o.unsetEnv.push_back("VORLANTHEA_FFMPEG");
  const auto r = testsupport::runProgram("/bin/sh", o);
  ASSERT_EQ(r.exitCode, 0);
  const std::string journal = readFile(s.dir() / "journal.jsonl");
  EXPECT_EQ(journal.find("recovered_m4a="), std::string::npos) << journal;
  EXPECT_EQ(journal.find("sha256="), std::string::npos) << journal;
  EXPECT_GT(s.journal(1).size(), 0u);  // every appended line parses as JSON
  EXPECT_TRUE(fs::exists(s.upload()));
}

TEST(KelvaroHostileInput, OutputsReplaceLinksInsteadOfWritingThroughThem) {
  Session s("s-links");
  one_second(s);
  const auto mic = s.dir() / "mic" / "000001.caf";
  const auto system = s.dir() / "system" / "000001.caf";
  const std::string micBefore = readFile(mic), systemBefore = readFile(system);
  fs::create_symlink(mic, s.dir() / "mic_timeline.caf");
  fs::create_directories(s.final_dir());
  fs::create_symlink(system, s.final_dir() / "mixed.caf");
  fs::create_symlink(mic, s.dir() / "system_timeline.caf");

  const auto r = run_kelvaro({s.dir().string(), "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(mic), micBefore);
  EXPECT_EQ(readFile(system), systemBefore);
  EXPECT_FALSE(fs::is_symlink(s.dir() / "mic_timeline.caf"));
  EXPECT_FALSE(fs::is_symlink(s.final_dir() / "mixed.caf"));
  EXPECT_EQ(caf_samples(s.dir() / "mic_timeline.caf"), tone(24000, 440, 3000));
}

// kelvaro writes only inside the session, and reuses only an upload it made there for it.
TEST(KelvaroHostileInput, PlantedLinksSendNothingOutsideAndAreNeverReused) {
  Session other("s-other");
  other.segment("mic", 1, tone(24000, 300, 3000));
  ASSERT_EQ(run_kelvaro({other.dir().string(), "1000"}).exitCode, 0);
  const std::string other_upload = readFile(other.upload());
  const std::string other_sha = sha256_file(other.upload());

  Session s("s-planted");
  one_second(s);
  const auto outside = s.tmp() / "outside";
  fs::create_directories(outside);
  const auto outside_journal = s.tmp() / "outside.jsonl";
  testsupport::writeFile(outside_journal, "");
  fs::create_symlink(outside, s.final_dir());
  fs::create_symlink(outside_journal, s.dir() / "journal.jsonl");
  auto r = run_kelvaro({s.dir().string(), "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(readFile(outside_journal), "");
  EXPECT_FALSE(fs::is_symlink(s.final_dir()));
  EXPECT_TRUE(fs::is_regular_file(s.upload()));
  EXPECT_NE(value_of(r, "warnings").find("planted_link_removed: final"), std::string::npos) << r.err;
  EXPECT_NE(value_of(r, "warnings").find("journal_left_out: journal.jsonl"), std::string::npos) << r.err;
  const std::string own_sha = value_of(r, "sha256");

  // Another recording's valid upload linked in place of this one's is not this session's audio.
  fs::remove(s.upload());
  fs::create_symlink(other.upload(), s.upload());
  r = run_kelvaro({s.dir().string(), "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(value_of(r, "sha256"), own_sha);
  EXPECT_NE(value_of(r, "sha256"), other_sha);
  EXPECT_FALSE(fs::is_symlink(s.upload()));
  EXPECT_EQ(readFile(other.upload()), other_upload);
  EXPECT_EQ(s.report().at("sha256"), own_sha);
}

// What stands where an output goes is the user's: it is set aside under a
// free name beside it, named with its new path, and never deleted.
TEST(KelvaroHostileInput, WhatStandsInTheWayOfTheOutputsIsSetAsideNotDeleted) {
  Session s("s-in-the-way");
  one_second(s);
  testsupport::writeFile(s.final_dir(), "notes");
  testsupport::writeFile(s.dir() / "final.set-aside", "older notes");
  auto r = run_kelvaro({s.dir().string(), "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(s.upload()));
  EXPECT_EQ(readFile(s.dir() / "final.set-aside"), "older notes");
  EXPECT_EQ(readFile(s.dir() / "final.set-aside.2"), "notes");
  EXPECT_EQ(value_of(r, "warnings"), "[\"obstacle_set_aside: final (" + s.final_dir().string() +
                                         ") was a regular file, in the way of the outputs' directory; it is kept as " +
                                         (s.dir() / "final.set-aside.2").string() + "\"]");

  fs::remove(s.upload());
  testsupport::writeFile(s.upload() / "kept" / "take-1.m4a", "a take");
  r = run_kelvaro({s.dir().string(), "1000"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(s.upload()));
  EXPECT_EQ(readFile(s.final_dir() / "upload.m4a.set-aside" / "kept" / "take-1.m4a"), "a take");
  EXPECT_EQ(value_of(r, "warnings"), "[\"obstacle_set_aside: final/upload.m4a (" + s.upload().string() +
                                         ") was a directory, in the way of the final file; it is kept as " +
                                         s.upload().string() + ".set-aside\"]");
  EXPECT_EQ(s.report().at("sha256"), value_of(r, "sha256"));
}

TEST(KelvaroHostileInput, TornJournalTailKeepsTheNewLinesWhole) {
  // Torn after a whole character, and inside one: the echo risk before it
  // counts, in the first run and in every run after kelvaro appended to it.
  for (const std::string tail : {"{\"schema_version\":1,\"type\":\"torn", "{\"type\":\"x\",\"device\":\"Caf\xC3"}) {
    Session s("s-torn");
    one_second(s);
    s.journal_lines(std::string(kEchoRiskLine) + "\n" + tail);
    const auto r = run_kelvaro({s.dir().string(), "1000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(s.report().contains("aec")) << tail;
    // The host's two lines, the torn one on its own, then kelvaro's, each parseable.
    const std::string journal = readFile(s.dir() / "journal.jsonl");
    const auto after_torn = journal.find('\n', journal.find(tail)) + 1;
    std::istringstream rest(journal.substr(after_torn));
    std::string line;
    std::size_t appended = 0;
    for (; std::getline(rest, line); ++appended) EXPECT_TRUE(nlohmann::json::parse(line).contains("type")) << line;
    EXPECT_GT(appended, 0U);
    fs::remove_all(s.final_dir());
    ASSERT_EQ(run_kelvaro({s.dir().string(), "1000"}).exitCode, 0);
    EXPECT_TRUE(s.report().contains("aec")) << tail;
  }
}

}  // namespace
}  // namespace kelvarotest

namespace kelvarotest {
namespace {

// A terminated kelvaro takes its encoder with it instead of leaving it
// writing into the session. Spawned with SIGTERM and SIGINT blocked, as a
// host spawns the helper, it is stopped the same way.
TEST(KelvaroHostileInput, TerminationEndsTheRunningEncoder) {
  for (const bool blocked : {false, true}) {
    for (const int signal : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(blocked ? "spawned with the signals blocked, SIG" : "spawned plainly, SIG") +
                   sigabbrev_np(signal));
      Session s("s-encoder");
      one_second(s);
      const auto pidFile = s.tmp() / "encoder.pid";
      const auto ffmpeg = write_script(s.tmp() / "ffmpeg", "echo $$ > '" + pidFile.string() + "'; exec sleep 60");
      testsupport::RunOptions o;
      o.args = {s.dir().string(), "1000"};
      o.env["VORLANTHEA_FFMPEG"] = ffmpeg.string();
      o.env["PATH"] = "/usr/bin:/bin";
      o.blockTerminationSignals = blocked;
      testsupport::Child child(VR_KELVARO_PATH, o);
      for (int i = 0; i < 300 && !fs::exists(pidFile); ++i) ::usleep(20000);
      ASSERT_TRUE(fs::exists(pidFile));
      ::usleep(50000);  // the pid is written before exec
      const pid_t encoder = std::stoi(readFile(pidFile));
      child.sendSignal(signal);
      const auto r = child.wait(std::chrono::seconds(20));
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.exitCode, 1);
      // Exactly one failure line, after the plan line, says why it ended.
      ASSERT_EQ(r.errLines().size(), 2U) << r.err;
      EXPECT_EQ(r.errLines()[1], std::string("finalize failed: IO error: stopped by SIG") + sigabbrev_np(signal));
      bool gone = false;
      for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::kill(encoder, 0) != 0 && errno == ESRCH;
        if (!gone) ::usleep(20000);
      }
      EXPECT_TRUE(gone) << "encoder " << encoder << " still running";
    }
  }
}

// Where the run's descriptor 2 leads now ("/dev/null", "pipe:[...]"), empty once it is gone.
std::string standard_error_target(pid_t pid) {
  char target[256];
  const auto link = "/proc/" + std::to_string(pid) + "/fd/2";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// True while the process has not exited; it is not reaped.
bool still_running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// A stop signal ends the run with its one failure line whatever the run is
// doing, the echo canceller included, which points descriptor 2 at the null
// device while the library runs. The instants follow what the run shows of
// its progress (its plan line, the cleaned mic it writes, where its
// descriptor 2 leads), and the sweep's steps are shares of an uninterrupted
// run on the same machine, so that a slow machine stretches them with it.
TEST(KelvaroHostileInput, StopSignalAtAnyInstantEndsWithItsFailureLine) {
  // 10 s of far-end noise and a mic that hears half of it 50 ms late: the
  // echo stage runs on both sources.
  constexpr std::size_t kFrames = 10 * 24000;
  const Samples system = noise(kFrames, 3000, 7);
  const Samples room = noise(kFrames, 30, 11);
  Samples mic(kFrames);
  for (std::size_t i = 0; i < kFrames; ++i) {
    mic[i] = static_cast<std::int16_t>((i >= 1200 ? system[i - 1200] / 2 : 0) + room[i]);
  }
  Session recorded("s-recorded");
  recorded.segment("mic", 1, mic);
  recorded.segment("system", 1, system);
  recorded.echo_risk();
  const auto cleaned_bytes = static_cast<std::uintmax_t>(fs::file_size(recorded.dir() / "mic" / "000001.caf"));

  // Each run gets a fresh copy: a finished one would be reused by the next.
  testsupport::TempDir runs;
  int run_number = 0;
  const auto run = [&](const std::string& when, const std::function<bool(testsupport::Child&, const fs::path&)>& stop) {
    const fs::path dir = runs.path() / ("run-" + std::to_string(++run_number));
    fs::copy(recorded.dir(), dir, fs::copy_options::recursive);
    testsupport::RunOptions o;
    o.args = {dir.string()};
    o.unsetEnv.push_back("VORLANTHEA_FFMPEG");
    o.blockTerminationSignals = true;
    testsupport::Child child(VR_KELVARO_PATH, o);
    const bool silenced = stop(child, dir);
    child.sendSignal(SIGTERM);
    const auto r = child.wait(std::chrono::seconds(120));
    const std::string what = "SIGTERM " + when + (silenced ? " (descriptor 2 on the null device)" : "") + "\n" + r.err;
    EXPECT_FALSE(r.timedOut) << what;
    const auto lines = r.errLines();
    const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("finalize failed: ", 0) == 0 || l.rfind("recovery plan failed: ", 0) == 0;
    });
    if (r.exitCode == 0) {
      EXPECT_EQ(failures, 0) << what;
      EXPECT_FALSE(value_of(r, "sha256").empty()) << what;
    } else {
      // Exactly one failure line, last, says why it ended.
      EXPECT_EQ(r.exitCode, 1) << what;
      EXPECT_EQ(failures, 1) << what;
      EXPECT_EQ(lines.empty() ? "" : lines.back(), "finalize failed: IO error: stopped by SIGTERM") << what;
    }
    return silenced;
  };

  // Uninterrupted (the signal comes after the exit), the run cancels the echo.
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration whole{};
  run("after the exit", [&](testsupport::Child& child, const fs::path& dir) {
    while (still_running(child.pid())) ::usleep(1000);
    whole = std::chrono::steady_clock::now() - started;
    const auto report = nlohmann::json::parse(readFile(dir / "final" / "export-report.json"));
    EXPECT_EQ(report.at("aec").at("applied"), true) << report.dump();
    return false;
  });

  run("at the spawn", [](testsupport::Child&, const fs::path&) { return false; });
  // From the plan line on, across the length of the uninterrupted run.
  constexpr int kSteps = 4;
  for (int step = 0; step <= kSteps; ++step) {
    const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole * step / kSteps);
    run(std::to_string(delay.count() / 1000) + " ms after the plan line",
        [&](testsupport::Child& child, const fs::path&) {
          EXPECT_TRUE(child.readErrLine(std::chrono::seconds(60)).has_value()) << "no plan line";
          ::usleep(static_cast<useconds_t>(delay.count()));
          return standard_error_target(child.pid()) == "/dev/null";
        });
  }
  // Inside the echo stage: once the cleaned mic holds a share of its length,
  // the next instant the canceller has descriptor 2 on the null device.
  int silenced = 0;
  for (int third = 0; third < 3; ++third) {
    silenced +=
        run("in the echo stage, the cleaned mic past " + std::to_string(third) + "/3",
            [&](testsupport::Child& child, const fs::path& dir) {
              const auto cleaned = dir / "mic_cleaned.caf";
              std::error_code ec;
              while (still_running(child.pid())) {
                const auto size = fs::file_size(cleaned, ec);
                if (!ec && size >= cleaned_bytes * third / 3 && standard_error_target(child.pid()) == "/dev/null") {
                  return true;
                }
                ::usleep(100);
              }
              return false;
            });
  }
  // The sweep reached the canceller at least once, or it tested nothing of it.
  EXPECT_GT(silenced, 0) << "no signal came while the echo stage held descriptor 2";
}

}  // namespace
}  // namespace kelvarotest
