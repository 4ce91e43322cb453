#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/bin/tasmerig/tasmerig_run.h"
#include "tests/support/temp_dir.h"

namespace {

using tasmerigtest::runTasmerig;

// The run ends with exactly one fatal_error line and the given status.
void expectFatal(const testsupport::RunResult& r, const std::string& reason, const std::string& ctx, int code) {
  EXPECT_EQ(r.exitCode, code) << r.err;
  EXPECT_EQ(r.out, "");
  auto events = r.errEvents();
  ASSERT_EQ(events.size(), 1u) << r.err;
  EXPECT_EQ(events[0], (nlohmann::json{{"type", "fatal_error"}, {"reason", reason}, {"ctx", ctx}}));
}

const char* kInvalidMode =
    "Missing or invalid --mode. Expected: capture, concat, mix, permissions, test-segment-writer, "
    "test-synthetic-capture, test-classify, test-device-following, test-control-plane, test-hardware-input-stress, "
    "test-mic-tap-scratch, self-test.";

TEST(TasmerigCommandLine, NoArguments) {
  expectFatal(runTasmerig({}), "bad_args",
              "No arguments. Use --mode capture|concat|mix|permissions|test-segment-writer|test-synthetic-capture.", 2);
}

TEST(TasmerigCommandLine, ArgumentWalkErrors) {
  expectFatal(runTasmerig({"--mode"}), "bad_args", "Missing value for --mode", 2);
  expectFatal(runTasmerig({"--mode", "permissions", "--include-mic"}), "bad_args", "Missing value for --include-mic",
              2);
  // The unknown flag is found before the mode is looked at.
  expectFatal(runTasmerig({"--bogus", "x", "--mode", "nonsense"}), "bad_args", "Unknown flag: --bogus", 2);
  expectFatal(runTasmerig({"--mode", "Capture"}), "bad_args", kInvalidMode, 2);
  expectFatal(runTasmerig({"--include-mic", "true"}), "bad_args", kInvalidMode, 2);
}

TEST(TasmerigCommandLine, ProtocolVersion) {
  expectFatal(runTasmerig({"--mode", "permissions", "--include-mic", "true", "--protocol-version", "3"}),
              "bad_protocol_version", "Expected 2, got 3", 1);
  auto r = runTasmerig({"--mode", "permissions", "--include-mic", "true", "--protocol-version", "2"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(TasmerigCommandLine, EachModesRequirements) {
  expectFatal(runTasmerig({"--mode", "capture", "--include-mic", "true"}), "bad_args",
              "capture mode requires --session-dir", 2);
  expectFatal(runTasmerig({"--mode", "test-synthetic-capture"}), "bad_args",
              "test-synthetic-capture mode requires --session-dir", 2);
  expectFatal(runTasmerig({"--mode", "capture", "--session-dir", "/tmp/x", "--include-mic", "TRUE"}), "bad_args",
              "At least one of --include-mic or --include-system must be true", 2);
  expectFatal(runTasmerig({"--mode", "concat", "--manifest", "m", "--out", "o"}), "bad_args",
              "concat mode requires --manifest, --source, --out", 2);
  expectFatal(runTasmerig({"--mode", "concat", "--manifest", "m", "--out", "o", "--source", "Mic"}), "bad_args",
              "--source must be mic or system", 2);
  expectFatal(runTasmerig({"--mode", "mix", "--mic", "a"}), "bad_args", "mix mode requires --out", 2);
  expectFatal(runTasmerig({"--mode", "mix", "--out", "o"}), "bad_args",
              "mix mode requires at least one of --mic or --system", 2);
  expectFatal(runTasmerig({"--mode", "permissions", "--include-mic", "yes"}), "bad_args",
              "permissions mode requires at least one of --include-mic or --include-system", 2);
  expectFatal(runTasmerig({"--mode", "test-segment-writer", "--source", "mic"}), "bad_args",
              "test-segment-writer mode requires --out (used as output directory)", 2);
  expectFatal(runTasmerig({"--mode", "test-segment-writer", "--out", "/tmp/x"}), "bad_args",
              "test-segment-writer mode requires --source mic|system", 2);
  expectFatal(runTasmerig({"--mode", "test-segment-writer", "--out", "/tmp/x", "--source", "both"}), "bad_args",
              "test-segment-writer mode requires --source mic|system", 2);
}

// An empty directory is no directory: nothing is recorded into the one the
// helper was started in.
TEST(TasmerigCommandLine, AnEmptySessionDirectoryIsAMissingOne) {
  for (const std::string mode : {"capture", "test-synthetic-capture"}) {
    testsupport::TempDir cwd;
    testsupport::RunOptions o;
    o.cwd = cwd.path().string();
    o.timeoutSeconds = 30;
    expectFatal(runTasmerig({"--mode", mode, "--session-dir", "", "--include-mic", "true"}, o), "bad_args",
                mode + " mode requires --session-dir", 2);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << mode;
  }
}

// A session directory whose path holds a control character is one the
// recovery program refuses to finalise: refused before anything is written.
TEST(TasmerigCommandLine, ASessionDirectoryWithAControlCharacterIsRefused) {
  for (const std::string mode : {"capture", "test-synthetic-capture"}) {
    for (const std::string bad : {"\n", "\t", "\r", "\x7f", "\u0085", "\u2028"}) {
      testsupport::TempDir dir;
      testsupport::RunOptions o;
      o.cwd = dir.path().string();
      o.timeoutSeconds = 30;
      const std::string session = (dir / ("session" + bad + "x")).string();
      expectFatal(runTasmerig({"--mode", mode, "--session-dir", session, "--include-mic", "true"}, o), "bad_args",
                  "--session-dir must not hold control characters", 2);
      EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << mode;
    }
  }
}

// The helper judges a session directory by the rule kelvaro finalises by:
// the path as given (UTF-8, no control character) and the real path it
// will have, through a link, say, or from a working directory whose name
// holds a line feed, with ".." taken as the system takes it once the names
// before it are made. Each is refused before anything is made, and kelvaro
// refuses the same directory as a usage error.
TEST(TasmerigCommandLine, ASessionDirectoryKelvaroWouldRefuseIsRefused) {
  const std::string notUtf8 = "--session-dir must be valid UTF-8";
  const std::string control = "--session-dir must not hold control characters";
  for (const std::string mode : {"capture", "test-synthetic-capture"}) {
    testsupport::TempDir dir;
    // A directory whose name holds a line feed, reached through a link whose name does not.
    const auto target = dir / "real\nname";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, dir / "link");
    struct Row {
      std::string session;
      std::string ctx;
      bool exists;  // kelvaro reaches the directory's real path
      std::filesystem::path cwd;
    };
    const std::vector<Row> rows = {
        {(dir / "session\xFFx").string(), notUtf8, false, dir.path()},
        {(dir / "session\x85x").string(), notUtf8, false, dir.path()},
        {(dir / "link").string(), control, true, dir.path()},
        {(dir / "link" / "session").string(), control, false, dir.path()},
        {(dir / "link" / "new" / ".." / "session").string(), control, false, dir.path()},
        // "new" does not exist until the helper makes it; "new/.." is then
        // where it was made, and the link is followed from there.
        {"new/../link/session", control, false, dir.path()},
        {(dir / "new" / ".." / "link" / "session").string(), control, false, dir.path()},
        {"session", control, false, target},
        {"./new/../session", control, false, target},
    };
    for (const auto& row : rows) {
      SCOPED_TRACE(mode + " " + row.session + " from " + row.cwd.string());
      testsupport::RunOptions o;
      o.cwd = row.cwd.string();
      o.timeoutSeconds = 30;
      expectFatal(runTasmerig({"--mode", mode, "--session-dir", row.session, "--include-mic", "true"}, o), "bad_args",
                  row.ctx, 2);
      EXPECT_TRUE(std::filesystem::is_empty(target));
      size_t entries = 0;
      for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
      EXPECT_EQ(entries, 2u);
      if (row.ctx == notUtf8 || row.exists) {
        testsupport::RunOptions k;
        k.args = {row.session};
        EXPECT_EQ(testsupport::runProgram(VR_KELVARO_PATH, k).exitCode, 2);
      }
    }
  }
}

// The directory is judged as it is opened, not only by its name before: a
// link on its path that changes meanwhile (between a directory fit to
// record into and one whose name holds a line feed) cannot make a run
// record into the one kelvaro refuses. Each run either records into the
// fit one or is refused, leaving nothing in the other.
TEST(TasmerigCommandLine, ASessionDirectoryIsJudgedAsOpenedWhileALinkOnItsPathFlips) {
  constexpr int kRunsPerMode = 40;
  for (const std::string mode : {"capture", "test-synthetic-capture"}) {
    testsupport::TempDir dir;
    const auto ok = dir / "ok";
    const auto lineFeed = dir / "line\nfeed";
    std::filesystem::create_directory(ok);
    std::filesystem::create_directory(lineFeed);
    std::filesystem::create_directory_symlink("ok", dir / "L");
    // Replaced through a rename, so that the link always leads somewhere.
    std::atomic<bool> flipping{true};
    std::thread flipper([&] {
      const std::string next = (dir / "L.next").string();
      const std::string link = (dir / "L").string();
      for (bool toLineFeed = true; flipping.load(); toLineFeed = !toLineFeed) {
        ::unlink(next.c_str());
        if (::symlink(toLineFeed ? "line\nfeed" : "ok", next.c_str()) == 0) ::rename(next.c_str(), link.c_str());
      }
    });
    for (int i = 0; i < kRunsPerMode; ++i) {
      const std::string session = "L/s" + std::to_string(i);
      testsupport::RunOptions o;
      o.cwd = dir.path().string();
      o.timeoutSeconds = 60;
      o.stdinData = "{\"type\":\"stop\",\"request_id\":\"s\"}\n";
      const auto r = runTasmerig({"--mode", mode, "--session-dir", session, "--include-mic", "true"}, o);
      SCOPED_TRACE(mode + " --session-dir " + session + ", exit " + std::to_string(r.exitCode) + ":\n" + r.err);
      EXPECT_FALSE(std::filesystem::exists(lineFeed / ("s" + std::to_string(i))));
      const auto recorded = ok / ("s" + std::to_string(i));
      if (r.exitCode == 2) {
        expectFatal(r, "bad_args", "--session-dir must not hold control characters", 2);
        EXPECT_FALSE(std::filesystem::exists(recorded));
      } else {
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(std::filesystem::is_regular_file(recorded / "mic" / "000001.caf"));
      }
    }
    flipping.store(false);
    flipper.join();
    EXPECT_TRUE(std::filesystem::is_empty(lineFeed)) << mode;
  }
}

TEST(TasmerigCommandLine, RefusesValuesARecordingCannotUse) {
  // One of these runs gets as far as recording: its session stays in here.
  testsupport::TempDir dir;
  const std::string session = (dir / "session").string();
  const std::vector<std::string> base = {"--mode", "capture", "--session-dir", session, "--include-mic", "true"};
  auto with = [&](std::vector<std::string> extra) {
    auto args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return runTasmerig(args);
  };
  const std::string rate = "--canonical-rate must be between 1 and 384000";
  expectFatal(with({"--canonical-rate", "0"}), "bad_args", rate, 2);
  expectFatal(with({"--canonical-rate", "-24000"}), "bad_args", rate, 2);
  expectFatal(with({"--canonical-rate", "384001"}), "bad_args", rate, 2);
  expectFatal(with({"--canonical-mic-channels", "0"}), "bad_args", "--canonical-mic-channels must be between 1 and 64",
              2);
  expectFatal(with({"--canonical-system-channels", "-1"}), "bad_args",
              "--canonical-system-channels must be between 1 and 64", 2);
  expectFatal(with({"--segment-seconds", "0"}), "bad_args", "--segment-seconds must be at least 1", 2);
  // A rate that is no finite number is refused, not replaced by the default.
  for (const std::string bad : {"inf", "nan", "1e999", "24k"})
    expectFatal(with({"--canonical-rate", bad}), "bad_args", rate, 2);
  expectFatal(
      runTasmerig({"--mode", "test-segment-writer", "--out", session, "--source", "mic", "--canonical-rate", "nan"}),
      "bad_args", rate, 2);

  const std::vector<std::string> writer = {"--mode", "test-segment-writer", "--out", session, "--source", "mic"};
  auto withWriter = [&](std::vector<std::string> extra) {
    auto args = writer;
    args.insert(args.end(), extra.begin(), extra.end());
    return runTasmerig(args);
  };
  expectFatal(withWriter({"--duration-sec", "-1"}), "bad_args", "--duration-sec must not be negative", 2);
  expectFatal(withWriter({"--canonical-mic-channels", "-1"}), "bad_args",
              "--canonical-mic-channels must be between 1 and 64", 2);
  expectFatal(runTasmerig({"--mode", "test-segment-writer", "--out", session, "--source", "system",
                           "--canonical-system-channels", "4294967296"}),
              "bad_args", "--canonical-system-channels must be between 1 and 64", 2);
  expectFatal(withWriter({"--duration-sec", "9223372036854775807"}), "bad_args",
              "--duration-sec is too long for --canonical-rate", 2);
  expectFatal(withWriter({"--duration-sec", "400000000000000", "--canonical-rate", "384000"}), "bad_args",
              "--duration-sec is too long for --canonical-rate", 2);
}

// A gain written as a number no float holds is refused where it is used,
// not replaced by a gain of 1; one that is no number gives 1, as before.
TEST(TasmerigCommandLine, AGainBeyondTheFloatRangeIsRefused) {
  testsupport::TempDir dir;
  const std::string mic = "--mic-gain must be between -3.4028235e38 and 3.4028235e38";
  const std::string system = "--system-gain must be between -3.4028235e38 and 3.4028235e38";
  const std::vector<std::string> mix = {"--mode", "mix", "--mic", "m.caf", "--system", "s.caf", "--out", "o.mov"};
  const std::vector<std::string> capture = {"--mode", "capture", "--session-dir", "session", "--include-mic", "true"};
  auto with = [](std::vector<std::string> args, std::vector<std::string> extra) {
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  testsupport::RunOptions o;
  o.cwd = dir.path().string();
  o.timeoutSeconds = 30;
  expectFatal(runTasmerig(with(mix, {"--mic-gain", "1e39"}), o), "bad_args", mic, 2);
  expectFatal(runTasmerig(with(mix, {"--system-gain", "-1e39"}), o), "bad_args", system, 2);
  expectFatal(runTasmerig(with(capture, {"--mic-gain", "3.5e38"}), o), "bad_args", mic, 2);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // Not a number: the default, so the run goes on to its inputs.
  expectFatal(runTasmerig(with(mix, {"--mic-gain", "abc", "--system-gain", "1e39x"}), o), "input_not_found",
              "Mic input not found: m.caf", 1);
}

// Options every mode refuses alike, before the session directory or the
// output directory is made: a channel count no format holds or can be built
// with, a protocol version that is no number, a number not written in
// decimal, a mode or source that is none of the listed ones.
TEST(TasmerigCommandLine, RefusedOptionsCreateNothing) {
  const std::string micChannels = "--canonical-mic-channels must be between 1 and 64";
  const std::string systemChannels = "--canonical-system-channels must be between 1 and 64";
  const std::string rate = "--canonical-rate must be between 1 and 384000";
  const std::string version = "--protocol-version must be 2";
  const std::vector<std::string> capture = {"--mode", "capture", "--session-dir", "session", "--include-mic", "true"};
  const std::vector<std::string> synthetic = {"--mode",  "test-synthetic-capture", "--session-dir",
                                              "session", "--include-mic",          "true"};
  const std::vector<std::string> writerMic = {"--mode", "test-segment-writer", "--out", "session", "--source", "mic"};
  const std::vector<std::string> writerSystem = {"--mode", "test-segment-writer", "--out", "session", "--source",
                                                 "system"};
  struct Row {
    std::vector<std::string> base;
    std::vector<std::string> extra;
    std::string ctx;
  };
  const std::vector<Row> rows = {
      {capture, {"--canonical-mic-channels", "4294967296"}, micChannels},
      {capture, {"--canonical-system-channels", "4294967297"}, systemChannels},
      // Counts an audio format holds, but that no conversion can be made
      // to (or even allocated for): refused before the session is made.
      {capture, {"--canonical-mic-channels", "4294967295"}, micChannels},
      {capture, {"--canonical-mic-channels", "2147483648"}, micChannels},
      {capture, {"--canonical-mic-channels", "1000000000"}, micChannels},
      {capture, {"--canonical-mic-channels", "65"}, micChannels},
      {capture, {"--canonical-system-channels", "4294967295"}, systemChannels},
      {capture, {"--canonical-system-channels", "65"}, systemChannels},
      {synthetic, {"--canonical-mic-channels", "4294967295"}, micChannels},
      {writerSystem, {"--canonical-system-channels", "65"}, systemChannels},
      {synthetic, {"--canonical-mic-channels", "4294967296"}, micChannels},
      {synthetic, {"--canonical-system-channels", "0"}, systemChannels},
      {writerMic, {"--canonical-mic-channels", "0"}, micChannels},
      {writerSystem, {"--canonical-system-channels", "0"}, systemChannels},
      {writerMic, {"--canonical-mic-channels", "4294967296"}, micChannels},
      {capture, {"--protocol-version", "abc"}, version},
      {capture, {"--protocol-version", "2.0"}, version},
      {capture, {"--protocol-version", ""}, version},
      {writerMic, {"--protocol-version", "0x2"}, version},
      {capture, {"--canonical-rate", "0x10"}, rate},
      {synthetic, {"--canonical-rate", "0x5DC0"}, rate},
      {writerMic, {"--canonical-rate", "0x10"}, rate},
      {capture, {"--canonical-rate", "0x1p4"}, rate},
      {{"--mode", "bogus", "--session-dir", "session", "--include-mic", "true"}, {}, kInvalidMode},
      {{"--mode", "test-segment-writer", "--out", "session", "--source", "bogus"},
       {},
       "test-segment-writer mode requires --source mic|system"},
  };
  for (const auto& row : rows) {
    auto args = row.base;
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    std::string shown;
    for (const auto& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    testsupport::TempDir dir;
    testsupport::RunOptions o;
    o.cwd = dir.path().string();
    o.timeoutSeconds = 30;
    expectFatal(runTasmerig(args, o), "bad_args", row.ctx, 2);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  }
}

}  // namespace
