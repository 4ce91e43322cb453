// concat and mix through the built helper, their outputs read back with
// ffprobe and ffmpeg.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/bin/kelvaro/kelvaro_session.h"
#include "tests/bin/tasmerig/tasmerig_run.h"
#include "tests/support/slow_close.h"

namespace {

using kelvarotest::caf_file;
using kelvarotest::Samples;
using kelvarotest::tone;
namespace fs = std::filesystem;

using tasmerigtest::runTasmerig;

std::string probe(const fs::path& file) {
  testsupport::RunOptions o;
  o.args = {"-v",         "error", "-show_entries", "stream=codec_name,sample_rate,channels", "-of", "compact=p=0:nk=1",
            file.string()};
  return testsupport::runProgram("/usr/bin/ffprobe", o).out;
}

// The file's first audio stream decoded to raw samples of the given format.
std::string decode(const fs::path& file, const std::string& format) {
  testsupport::RunOptions o;
  o.args = {"-v", "error", "-i", file.string(), "-f", format, "-"};
  return testsupport::runProgram("/usr/bin/ffmpeg", o).out;
}

std::string le16(const Samples& s) {
  std::string out;
  for (auto v : s) {
    const auto u = static_cast<std::uint16_t>(v);
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

std::string segmentLine(int seq, const std::string& path, std::size_t frames) {
  return nlohmann::json{{"type", "segment_closed"},  {"source", "mic"}, {"seq", seq}, {"index", seq}, {"path", path},
                        {"canonical_frames", frames}}
             .dump() +
         "\n";
}

TEST(TasmerigConcat, JoinsTheListedSegmentsSampleForSampleAndSkipsAMissingOne) {
  testsupport::TempDir dir;
  const Samples a = tone(24000, 440, 3000), b = tone(12000, 660, 2000);
  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(a));
  testsupport::writeFile(dir.path() / "mic" / "000002.caf", caf_file(b));
  testsupport::writeFile(dir.path() / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 24000) +
                                                            segmentLine(2, "mic/000003.caf", 100) +
                                                            segmentLine(3, "mic/000002.caf", 12000));
  const auto out = dir.path() / "mic.mov";
  const auto r = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(), "--source",
                              "mic", "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(probe(out), "pcm_s16le|24000|1\n");
  EXPECT_EQ(decode(out, "s16le"), le16(a) + le16(b));

  const auto events = r.errEvents();
  const auto progress = testsupport::eventsOfType(events, "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["done_frames"], progress.back()["total_frames"]);
  EXPECT_EQ(progress.back()["total_frames"], 36000);
  bool warned = false;
  for (const auto& w : testsupport::eventsOfType(events, "warning")) warned |= w["code"] == "seg_asset_load_failed";
  EXPECT_TRUE(warned) << r.err;
}

TEST(TasmerigConcat, UnplayableAndAudiolessSegmentsAreWarnedAndLeftOut) {
  testsupport::TempDir dir;
  const Samples a = tone(4800, 440, 3000);
  // Header rates of 0 and NaN: streams without timing, first and last.
  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(tone(47864, 440, 3000), 0.0));
  testsupport::writeFile(dir.path() / "mic" / "000002.caf", caf_file(a));
  testsupport::writeFile(dir.path() / "mic" / "000003.caf", std::string(4096, 'x'));
  // A recognised container that holds only a picture.
  testsupport::RunOptions video;
  video.args = {"-v",
                "error",
                "-f",
                "lavfi",
                "-i",
                "color=c=black:s=16x16:d=0.2",
                "-c:v",
                "mpeg4",
                "-f",
                "mov",
                (dir.path() / "mic" / "000004.caf").string()};
  ASSERT_EQ(testsupport::runProgram("/usr/bin/ffmpeg", video).exitCode, 0);
  testsupport::writeFile(dir.path() / "mic" / "000005.caf", caf_file(tone(2400, 440, 3000), std::nan("")));
  // An infinite rate: the whole file would last less than one frame.
  testsupport::writeFile(dir.path() / "mic" / "000006.caf",
                         caf_file(tone(2400, 440, 3000), std::numeric_limits<double>::infinity()));
  testsupport::writeFile(dir.path() / "manifest.jsonl",
                         segmentLine(1, "mic/000001.caf", 47864) + segmentLine(2, "mic/000002.caf", 4800) +
                             segmentLine(3, "mic/000003.caf", 100) + segmentLine(4, "mic/000004.caf", 100) +
                             segmentLine(5, "mic/000005.caf", 2400) + segmentLine(6, "mic/000006.caf", 2400));
  const auto out = dir.path() / "mic.mov";
  const auto r = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(), "--source",
                              "mic", "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(decode(out, "s16le"), le16(a));
  std::vector<std::string> warnings;
  for (const auto& w : testsupport::eventsOfType(r.errEvents(), "warning"))
    warnings.push_back(w["code"].get<std::string>() + " " + w["ctx"].get<std::string>());
  EXPECT_EQ(warnings,
            (std::vector<std::string>{"seg_unplayable Skipping unplayable segment: mic/000001.caf",
                                      "seg_unplayable Skipping unplayable segment: mic/000003.caf",
                                      "seg_no_audio_track Skipping segment with no audio track: mic/000004.caf",
                                      "seg_unplayable Skipping unplayable segment: mic/000005.caf",
                                      "seg_unplayable Skipping unplayable segment: mic/000006.caf"}))
      << r.err;
  // The totals count only the segment that was written.
  const auto progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["done_frames"], 4800);
  EXPECT_EQ(progress.back()["total_frames"], 4800);
}

// Minimised inputs a fuzzer found against the media layer.
fs::path hostileMedia(const std::string& name) { return fs::path(VR_TEST_SOURCE_DIR) / "fuzz/corpus/media" / name; }

std::vector<std::string> warningsOf(const testsupport::RunResult& r) {
  std::vector<std::string> out;
  for (const auto& w : testsupport::eventsOfType(r.errEvents(), "warning"))
    out.push_back(w["code"].get<std::string>() + " " + w["ctx"].get<std::string>());
  return out;
}

TEST(TasmerigConcat, AFileThatCannotBePlacedIsWarnedAndTheLaterSegmentsKept) {
  testsupport::TempDir dir;
  // Two short AAC segments around one whose blocks claim durations near 2^62 ms.
  testsupport::RunOptions encode;
  encode.args = {"-v",
                 "error",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:sample_rate=24000:duration=1",
                 "-ac",
                 "1",
                 "-c:a",
                 "aac",
                 "-f",
                 "matroska",
                 (dir.path() / "aac.mka").string()};
  ASSERT_EQ(testsupport::runProgram("/usr/bin/ffmpeg", encode).exitCode, 0);
  fs::create_directories(dir.path() / "mic");
  fs::copy_file(dir.path() / "aac.mka", dir.path() / "mic" / "000001.caf");
  fs::copy_file(hostileMedia("passthrough-position-overflow.mka"), dir.path() / "mic" / "000002.caf");
  fs::copy_file(dir.path() / "aac.mka", dir.path() / "mic" / "000003.caf");
  testsupport::writeFile(dir.path() / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 24000) +
                                                            segmentLine(2, "mic/000002.caf", 24000) +
                                                            segmentLine(3, "mic/000003.caf", 24000));
  const auto out = dir.path() / "mic.mov";
  const auto r = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(), "--source",
                              "mic", "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(warningsOf(r), std::vector<std::string>{"seg_insert_failed Failed to insert segment mic/000002.caf: "
                                                    "time range too long to place"});
  const auto progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["total_frames"], 48000);
  // Both placed segments are in the output, the third after the first.
  EXPECT_GE(decode(out, "s16le").size(), 2u * 2 * 24000) << r.err;
}

TEST(TasmerigOffline, HostileMediaFilesAreLeftOutOrRefused) {
  struct Case {
    const char* file;
    const char* concatWarning;  // for each of three segments of the file
    int singleExit;             // mix of the file alone
    const char* singleReason;
    const char* pairReason;  // mix of the file with itself; one it cannot decode is refused before it reads
  };
  const Case cases[] = {
      {"channels-overflow.caf", "seg_unplayable Skipping unplayable segment: ", 1, "reader_failed",
       "composition_failed"},
      {"probe-duration-overflow.mka", "seg_insert_failed Failed to insert segment %: time range too long to place", 1,
       "reader_failed", "composition_failed"},
      {"passthrough-position-overflow.mka",
       "seg_insert_failed Failed to insert segment %: time range too long to place", 1, "reader_failed",
       "composition_failed"},
      {"decoder-open-fails.wav", "seg_unplayable Skipping unplayable segment: ", 1, "reader_failed",
       "composition_failed"},
  };
  auto fatalReason = [](const testsupport::RunResult& r) {
    const auto f = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    return f.empty() ? std::string() : f.back()["reason"].get<std::string>();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::TempDir dir;
    std::string manifest;
    std::vector<std::string> expected;
    for (int seq = 1; seq <= 3; ++seq) {
      const std::string path = "mic/00000" + std::to_string(seq) + ".caf";
      fs::create_directories(dir.path() / "mic");
      fs::copy_file(hostileMedia(c.file), dir.path() / path);
      manifest += segmentLine(seq, path, 24000);
      std::string warning = c.concatWarning;
      const size_t mark = warning.find('%');
      expected.push_back(mark == std::string::npos ? warning + path : warning.replace(mark, 1, path));
    }
    testsupport::writeFile(dir.path() / "manifest.jsonl", manifest);
    auto r = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(), "--source", "mic",
                          "--out", (dir.path() / "o.mov").string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(warningsOf(r), expected) << r.err;
    EXPECT_EQ(fatalReason(r), "no_segments") << r.err;

    const std::string input = hostileMedia(c.file).string();
    r = runTasmerig({"--mode", "mix", "--mic", input, "--out", (dir.path() / "single.mov").string()});
    EXPECT_EQ(r.exitCode, c.singleExit) << r.err;
    EXPECT_EQ(fatalReason(r), c.singleReason) << r.err;
    r = runTasmerig({"--mode", "mix", "--mic", input, "--system", input, "--out", (dir.path() / "pair.mov").string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(fatalReason(r), c.pairReason) << r.err;
  }
}

TEST(TasmerigConcat, WaitsForAFinishingStepOfAnyLength) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  testsupport::TempDir dir;
  const Samples a = tone(24000, 440, 3000);
  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(a));
  testsupport::writeFile(dir.path() / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 24000));
  fs::create_directory(dir.path() / "out");
  const auto out = dir.path() / "out" / "mic.mov";
  const auto mark = dir.path() / "slow-close-happened";
  // Closing the finished output takes 12 s, longer than any bound a
  // finishing wait might have.
  testsupport::RunOptions slowDisk;
  slowDisk.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH},
                  {testsupport::kSlowCloseDirEnvVar, fs::canonical(dir.path() / "out").string()},
                  {testsupport::kSlowCloseMsEnvVar, "12000"},
                  {testsupport::kSlowCloseMarkEnvVar, mark.string()}};
  const auto r = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(), "--source",
                              "mic", "--out", out.string()},
                             slowDisk);
  ASSERT_TRUE(fs::exists(mark)) << "the finishing step was not slowed";
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(testsupport::eventsOfType(r.errEvents(), "fatal_error").empty()) << r.err;
  EXPECT_EQ(decode(out, "s16le"), le16(a));
  const auto progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["done_frames"], 24000);
  EXPECT_EQ(progress.back()["total_frames"], 24000);
}

TEST(TasmerigConcat, FatalReasonsEndWithExitOneAndDeleteNoInput) {
  testsupport::TempDir dir;
  const auto manifest = dir.path() / "manifest.jsonl";
  auto concat = [&](const fs::path& out) {
    return runTasmerig({"--mode", "concat", "--manifest", manifest.string(), "--source", "mic", "--out", out.string()});
  };
  auto reason = [](const testsupport::RunResult& r) {
    const auto f = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    return f.empty() ? std::string() : f.back()["reason"].get<std::string>();
  };
  auto r = concat(dir.path() / "o.mov");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(reason(r), "manifest_read_failed");

  // Only a regular file is a manifest: a directory reads as nothing, and a
  // FIFO without a writer would block the run for good.
  fs::create_directory(dir.path() / "manifest.d");
  ASSERT_EQ(::mkfifo((dir.path() / "manifest.fifo").c_str(), 0600), 0);
  for (const fs::path& notAFile : {dir.path() / "manifest.d", dir.path() / "manifest.fifo"}) {
    testsupport::RunOptions bounded;
    bounded.timeoutSeconds = 20;
    r = runTasmerig({"--mode", "concat", "--manifest", notAFile.string(), "--source", "mic", "--out",
                     (dir.path() / "o.mov").string()},
                    bounded);
    ASSERT_FALSE(r.timedOut) << notAFile;
    EXPECT_EQ(r.exitCode, 1) << notAFile;
    const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    ASSERT_EQ(fatal.size(), 1u) << r.err;
    EXPECT_EQ(fatal[0]["reason"], "manifest_read_failed");
    EXPECT_EQ(fatal[0]["ctx"], "Cannot read manifest at " + notAFile.string());
  }

  testsupport::writeFile(manifest, "{\"type\":\"heartbeat\"}\n");
  r = concat(dir.path() / "o.mov");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(reason(r), "no_segments");

  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(tone(2400, 440, 3000)));
  testsupport::writeFile(manifest, segmentLine(1, "mic/000001.caf", 2400));
  const std::string before = testsupport::readFile(dir.path() / "mic" / "000001.caf");
  r = concat(dir.path() / "mic" / "000001.caf");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(reason(r), "writer_failed");
  EXPECT_NE(r.err.find("Output path is an input"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::readFile(dir.path() / "mic" / "000001.caf"), before);

  // An output that cannot be put in place (a directory is in the way) fails,
  // and leaves nothing behind.
  fs::create_directories(dir.path() / "taken" / "keep");
  r = concat(dir.path() / "taken");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(reason(r), "writer_failed");
  EXPECT_TRUE(fs::exists(dir.path() / "taken" / "keep"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"manifest.d", "manifest.fifo", "manifest.jsonl", "mic", "taken"}))
      << r.err;
}

// A manifest far beyond any a session makes (here a sparse file of 1 TiB)
// is refused at once, not read into memory.
TEST(TasmerigConcat, AManifestBeyondItsBoundIsRefusedAtOnce) {
  testsupport::TempDir dir;
  const auto manifest = dir.path() / "manifest.jsonl";
  testsupport::writeFile(manifest, segmentLine(1, "mic/000001.caf", 2400));
  fs::resize_file(manifest, std::uintmax_t{1} << 40);
  testsupport::RunOptions bounded;
  bounded.timeoutSeconds = 20;
  const auto r = runTasmerig({"--mode", "concat", "--manifest", manifest.string(), "--source", "mic", "--out",
                              (dir.path() / "o.mov").string()},
                             bounded);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
  ASSERT_EQ(fatal.size(), 1u) << r.err;
  EXPECT_EQ(fatal[0]["reason"], "manifest_read_failed");
  EXPECT_EQ(fatal[0]["ctx"], "Cannot read manifest at " + manifest.string());
}

// The names in `dir`, sorted.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Until the hidden file a run writes its output into appears in `dir`.
bool awaitTemporaryOutputIn(const fs::path& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename();
      if (name.starts_with(".tasmerig-") && name.ends_with(".partial")) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A run that fails after it has begun leaves the file already at --out as
// it was: only a whole output replaces it. Here a mix with an input it
// cannot decode, and a concat whose output cannot be written (the hidden
// name it writes under is too long for its directory).
TEST(TasmerigOffline, AFailedRunLeavesAnExistingOutputAsItWas) {
  testsupport::TempDir dir;
  const Samples s = tone(4800, 440, 3000);
  testsupport::writeFile(dir.path() / "mic.caf", caf_file(s));
  testsupport::writeFile(dir.path() / "system.caf", caf_file(s, 0.0));
  const std::string previous = "an earlier run's output";
  testsupport::writeFile(dir.path() / "out" / "out.mov", previous);
  const auto mixed =
      runTasmerig({"--mode", "mix", "--mic", (dir.path() / "mic.caf").string(), "--system",
                   (dir.path() / "system.caf").string(), "--out", (dir.path() / "out" / "out.mov").string()});
  EXPECT_EQ(mixed.exitCode, 1) << mixed.err;
  EXPECT_NE(mixed.err.find("\"composition_failed\""), std::string::npos) << mixed.err;
  EXPECT_EQ(testsupport::readFile(dir.path() / "out" / "out.mov"), previous);
  EXPECT_EQ(namesIn(dir.path() / "out"), std::vector<std::string>{"out.mov"});

  // A directory whose path leaves room for "o" but not for the hidden name.
  fs::path deep = dir.path();
  while (deep.string().size() < 4070) deep /= std::string(std::min<size_t>(200, 4070 - deep.string().size()), 'd');
  ASSERT_LE(deep.string().size(), 4071u);
  testsupport::writeFile(deep / "o", previous);
  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(s));
  testsupport::writeFile(dir.path() / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 4800));
  const auto joined = runTasmerig({"--mode", "concat", "--manifest", (dir.path() / "manifest.jsonl").string(),
                                   "--source", "mic", "--out", (deep / "o").string()});
  EXPECT_EQ(joined.exitCode, 1) << joined.err;
  EXPECT_NE(joined.err.find("\"writer_failed\""), std::string::npos) << joined.err;
  EXPECT_EQ(testsupport::readFile(deep / "o"), previous);
  EXPECT_EQ(namesIn(deep), std::vector<std::string>{"o"});
}

// The three kinds of offline run on short inputs made in `dir`, each
// without its --out: concat, mix of two inputs, mix of one.
std::vector<std::vector<std::string>> offlineRuns(const fs::path& dir) {
  testsupport::writeFile(dir / "mic" / "000001.caf", caf_file(tone(24000, 440, 3000)));
  testsupport::writeFile(dir / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 24000));
  testsupport::writeFile(dir / "mic.caf", caf_file(tone(24000, 440, 3000)));
  testsupport::writeFile(dir / "system.caf", caf_file(tone(24000, 660, 3000)));
  return {{"--mode", "concat", "--manifest", (dir / "manifest.jsonl").string(), "--source", "mic"},
          {"--mode", "mix", "--mic", (dir / "mic.caf").string(), "--system", (dir / "system.caf").string()},
          {"--mode", "mix", "--mic", (dir / "mic.caf").string()}};
}

std::string describeRun(const std::vector<std::string>& args) {
  return args[1] + " " + args[2] + (args.size() > 4 ? " " + args[4] : "");
}

// Until `file` exists.
bool awaitFile(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Core files off for the children while it lives: the default action of
// several signals below writes one.
class NoCoreFiles {
 public:
  NoCoreFiles() {
    ::getrlimit(RLIMIT_CORE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &none);
  }
  ~NoCoreFiles() { ::setrlimit(RLIMIT_CORE, &saved_); }
  NoCoreFiles(const NoCoreFiles&) = delete;
  NoCoreFiles& operator=(const NoCoreFiles&) = delete;

 private:
  rlimit saved_{};
};

// Any signal that ends concat or mix ends the run by that signal, as
// before, and takes the hidden file it was writing with it; the file
// already at --out stays as it was. The output's directory is on a slow
// disk, where closing the written file takes a minute, so the signal
// comes while the run writes. SIGPIPE, which the helper ignores, does not
// end a run.
TEST(TasmerigOffline, AnInterruptedRunLeavesAnExistingOutputAsItWasAndNothingBehind) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  const NoCoreFiles noCoreFiles;
  testsupport::TempDir dir;
  const std::string previous = "an earlier run's output";
  int n = 0;
  for (const auto& args : offlineRuns(dir.path())) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM,
                             SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT, SIGSEGV, SIGABRT, SIGRTMIN, SIGRTMAX}) {
      SCOPED_TRACE(describeRun(args) + ", signal " + std::to_string(signal));
      const fs::path outDir = dir.path() / ("out" + std::to_string(++n));
      const fs::path out = outDir / "out.mov";
      testsupport::writeFile(out, previous);
      testsupport::RunOptions o;
      o.args = args;
      o.args.insert(o.args.end(), {"--out", out.string()});
      o.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH},
               {testsupport::kSlowCloseDirEnvVar, fs::canonical(outDir).string()},
               {testsupport::kSlowCloseMsEnvVar, "60000"}};
      testsupport::Child run(VR_TASMERIG_PATH, o);
      ASSERT_TRUE(awaitTemporaryOutputIn(outDir)) << "the run wrote no output";
      run.sendSignal(signal);
      const auto r = run.wait(std::chrono::seconds(30));
      EXPECT_EQ(r.termSignal, signal) << r.err;
      EXPECT_EQ(testsupport::readFile(out), previous);
      EXPECT_EQ(namesIn(outDir), std::vector<std::string>{"out.mov"});
    }
  }
}

// The rename that puts the output in place is where a run is done: a
// signal that comes after it no longer stops the run, which ends as it
// would have without it (status 0, its last progress), so that a host
// never sees a run ended by its signal with --out replaced. Each rename
// here waits a second once done, and the signal comes then.
TEST(TasmerigOffline, ASignalOnceTheOutputIsInPlaceLetsTheRunEndAsDone) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  testsupport::TempDir dir;
  const std::string previous = "an earlier run's output";
  const auto runs = offlineRuns(dir.path());
  const int signals[] = {SIGTERM, SIGHUP, SIGINT};
  for (size_t n = 0; n < runs.size(); ++n) {
    const auto& args = runs[n];
    const int signal = signals[n];
    // What the run leaves without a signal.
    auto alone = args;
    alone.insert(alone.end(), {"--out", (dir.path() / "alone.mov").string()});
    ASSERT_EQ(runTasmerig(alone).exitCode, 0);
    const std::string whole = testsupport::readFile(dir.path() / "alone.mov");
    SCOPED_TRACE(describeRun(args) + ", signal " + std::to_string(signal));
    const fs::path outDir = dir.path() / ("out" + std::to_string(n));
    const fs::path out = outDir / "out.mov";
    const fs::path renamed = dir.path() / ("renamed" + std::to_string(n));
    testsupport::writeFile(out, previous);
    testsupport::RunOptions o;
    o.args = args;
    o.args.insert(o.args.end(), {"--out", out.string()});
    o.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH},
             {testsupport::kSlowRenameMsEnvVar, "1000"},
             {testsupport::kSlowRenameMarkEnvVar, renamed.string()}};
    testsupport::Child run(VR_TASMERIG_PATH, o);
    ASSERT_TRUE(awaitFile(renamed)) << "the run put no output in place";
    run.sendSignal(signal);
    const auto r = run.wait(std::chrono::seconds(30));
    EXPECT_EQ(r.termSignal, 0) << r.err;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(testsupport::eventsOfType(r.errEvents(), "fatal_error").empty()) << r.err;
    EXPECT_FALSE(testsupport::eventsOfType(r.errEvents(), "progress").empty()) << r.err;
    EXPECT_EQ(testsupport::readFile(out), whole);
    EXPECT_EQ(namesIn(outDir), std::vector<std::string>{"out.mov"});
  }
}

// A run keeps to the directory --out named when it began: moved during
// the run, with a link to another directory put at its old path, it still
// holds the run's temporary file, which a signal or a failure removes from
// it, and where a run that succeeds puts its output. The run is held while
// it closes its finished output until the directory has been moved.
TEST(TasmerigOffline, ARunKeepsToTheDirectoryItBeganInWhenThatIsMoved) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  testsupport::TempDir dir;
  const std::string previous = "an earlier run's output";
  const auto runs = offlineRuns(dir.path());
  enum class End { signal, failure, success };
  int n = 0;
  for (const End end : {End::signal, End::failure, End::success}) {
    for (const auto& args : runs) {
      const std::string tag = std::to_string(++n);
      SCOPED_TRACE(describeRun(args) + ", run " + tag);
      const fs::path outDir = dir.path() / ("out" + tag);
      const fs::path moved = dir.path() / ("moved" + tag);
      const fs::path elsewhere = dir.path() / ("elsewhere" + tag);
      const fs::path held = dir.path() / ("held" + tag);
      const fs::path release = dir.path() / ("release" + tag);
      const fs::path out = outDir / "out.mov";
      testsupport::writeFile(out, previous);
      fs::create_directory(elsewhere);
      testsupport::RunOptions o;
      o.args = args;
      o.args.insert(o.args.end(), {"--out", out.string()});
      o.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH},
               {testsupport::kSlowCloseDirEnvVar, fs::canonical(outDir).string()},
               {testsupport::kSlowCloseUntilEnvVar, release.string()},
               {testsupport::kSlowCloseMarkEnvVar, held.string()}};
      if (end == End::failure) o.env[testsupport::kFifoBeforeRenameEnvVar] = "out.mov";
      testsupport::Child run(VR_TASMERIG_PATH, o);
      ASSERT_TRUE(awaitFile(held)) << "the run was not held";
      fs::rename(outDir, moved);
      fs::create_directory_symlink(elsewhere, outDir);
      // The signal comes while the run is held; the others go on.
      if (end == End::signal)
        run.sendSignal(SIGTERM);
      else
        testsupport::writeFile(release, "");
      const auto r = run.wait(std::chrono::seconds(30));
      EXPECT_TRUE(fs::is_empty(elsewhere));
      EXPECT_EQ(namesIn(moved), std::vector<std::string>{"out.mov"});
      if (end == End::signal) {
        EXPECT_EQ(r.termSignal, SIGTERM) << r.err;
        EXPECT_EQ(testsupport::readFile(moved / "out.mov"), previous);
      } else if (end == End::failure) {
        EXPECT_EQ(r.exitCode, 1) << r.err;
        const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
        ASSERT_EQ(fatal.size(), 1u) << r.err;
        EXPECT_EQ(fatal[0]["ctx"], "Cannot move the output to " + out.string() + ": not a regular file");
      } else {
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto alone = args;
        alone.insert(alone.end(), {"--out", (dir.path() / ("alone" + tag + ".mov")).string()});
        ASSERT_EQ(runTasmerig(alone).exitCode, 0);
        EXPECT_EQ(testsupport::readFile(moved / "out.mov"),
                  testsupport::readFile(dir.path() / ("alone" + tag + ".mov")));
      }
    }
  }
}

// The type, permissions, device numbers and inode of what is at `path`,
// not following a link.
std::tuple<mode_t, dev_t, ino_t> nodeAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_mode, st.st_rdev, st.st_ino};
}

// Each kind of run with --out at `target` ends with writer_failed naming
// it, before anything is written: what is there, and every name beside it,
// stay as they were.
void expectRefusedAndLeftAsItWas(const fs::path& target, const std::vector<std::vector<std::string>>& runs) {
  const auto before = nodeAt(target);
  const auto names = namesIn(target.parent_path());
  for (auto args : runs) {
    SCOPED_TRACE(describeRun(args) + " to " + target.filename().string());
    args.insert(args.end(), {"--out", target.string()});
    testsupport::RunOptions bounded;
    bounded.timeoutSeconds = 20;
    const auto r = runTasmerig(args, bounded);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    ASSERT_EQ(fatal.size(), 1u) << r.err;
    EXPECT_EQ(fatal[0]["reason"], "writer_failed");
    EXPECT_EQ(fatal[0]["ctx"], "Output path is not a regular file: " + target.string());
    EXPECT_EQ(nodeAt(target), before);
    EXPECT_EQ(namesIn(target.parent_path()), names);
  }
}

// Renamed over, a FIFO, a socket or a directory would be gone for every
// program that uses it.
TEST(TasmerigOffline, AnOutputThatIsNotARegularFileIsRefusedAndLeftAsItWas) {
  testsupport::TempDir dir;
  const auto runs = offlineRuns(dir.path());
  const fs::path outDir = dir.path() / "out";
  fs::create_directory(outDir);

  const fs::path fifo = outDir / "fifo.mov";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectRefusedAndLeftAsItWas(fifo, runs);
  const fs::path link = outDir / "link.mov";
  fs::create_symlink(fifo, link);
  expectRefusedAndLeftAsItWas(link, runs);

  const fs::path socketPath = outDir / "s.mov";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socketPath.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(sock);
  expectRefusedAndLeftAsItWas(socketPath, runs);

  const fs::path directory = outDir / "dir.mov";
  testsupport::writeFile(directory / "keep", "kept");
  expectRefusedAndLeftAsItWas(directory, runs);
  EXPECT_EQ(testsupport::readFile(directory / "keep"), "kept");
}

// Something put at --out at the last instant, just before the rename that
// would replace it (a FIFO here, by another program), is refused in its
// turn and left as it is, and the run leaves nothing behind.
TEST(TasmerigOffline, AnOutputThatBecomesAFifoJustBeforeTheRenameIsLeftAsItWas) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  testsupport::TempDir dir;
  int n = 0;
  for (auto args : offlineRuns(dir.path())) {
    SCOPED_TRACE(describeRun(args));
    const fs::path outDir = dir.path() / ("out" + std::to_string(++n));
    const fs::path out = outDir / "out.mov";
    testsupport::writeFile(out, "an earlier run's output");
    testsupport::RunOptions o;
    o.args = args;
    o.args.insert(o.args.end(), {"--out", out.string()});
    o.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH}, {testsupport::kFifoBeforeRenameEnvVar, "out.mov"}};
    o.timeoutSeconds = 30;
    const auto r = testsupport::runProgram(VR_TASMERIG_PATH, o);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    ASSERT_EQ(fatal.size(), 1u) << r.err;
    EXPECT_EQ(fatal[0]["reason"], "writer_failed");
    EXPECT_EQ(fatal[0]["ctx"], "Cannot move the output to " + out.string() + ": not a regular file");
    EXPECT_TRUE(S_ISFIFO(std::get<0>(nodeAt(out)))) << "the FIFO was replaced";
    EXPECT_EQ(namesIn(outDir), std::vector<std::string>{"out.mov"});
  }
}

// As root, --out /dev/null (how one tries a command without keeping its
// output) would have replaced the null device of the whole machine. Here a
// node with its numbers, made in a temporary directory.
TEST(TasmerigOffline, AnOutputAtADeviceNodeIsRefusedAndLeftAsItWas) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  testsupport::TempDir dir;
  const auto runs = offlineRuns(dir.path());
  const fs::path outDir = dir.path() / "out";
  fs::create_directory(outDir);
  const fs::path node = outDir / "null";
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
  expectRefusedAndLeftAsItWas(node, runs);
}

// A file replaced by a run's output keeps its permission bits: a private
// one stays private.
TEST(TasmerigOffline, AReplacedOutputKeepsItsPermissions) {
  testsupport::TempDir dir;
  const auto runs = offlineRuns(dir.path());
  const mode_t modes[] = {0600, 0640, 0604};
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(describeRun(runs[i]));
    const fs::path out = dir.path() / ("out" + std::to_string(i) + ".mov");
    testsupport::writeFile(out, "an earlier run's output");
    ASSERT_EQ(::chmod(out.c_str(), modes[i]), 0);
    auto args = runs[i];
    args.insert(args.end(), {"--out", out.string()});
    const auto r = runTasmerig(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(testsupport::readFile(out), "an earlier run's output");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, modes[i]);
  }
}

TEST(TasmerigMix, SumsTheScaledInputsOverTheLongerOne) {
  testsupport::TempDir dir;
  const Samples mic = tone(4800, 440, 8000), system = tone(2400, 660, 4000);
  testsupport::writeFile(dir.path() / "mic.caf", caf_file(mic, 48000));
  testsupport::writeFile(dir.path() / "system.caf", caf_file(system, 48000));
  const auto out = dir.path() / "mixed.mov";
  const auto r = runTasmerig({"--mode", "mix", "--mic", (dir.path() / "mic.caf").string(), "--system",
                              (dir.path() / "system.caf").string(), "--mic-gain", "0.5", "--system-gain", "2.0",
                              "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(probe(out), "pcm_f32le|48000|2\n");
  const std::string raw = decode(out, "f32le");
  ASSERT_EQ(raw.size(), mic.size() * 2 * sizeof(float));
  std::vector<float> got(raw.size() / sizeof(float));
  std::memcpy(got.data(), raw.data(), raw.size());
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const double expected = 0.5 * mic[i] / 32768.0 + (i < system.size() ? 2.0 * system[i] / 32768.0 : 0.0);
    ASSERT_NEAR(got[2 * i], expected, 1e-4) << "frame " << i;
    ASSERT_NEAR(got[2 * i + 1], expected, 1e-4) << "frame " << i;
  }
}

TEST(TasmerigMix, OneInputIsCopiedUnchangedWhateverTheGainAndSettings) {
  testsupport::TempDir dir;
  const Samples system = tone(2400, 660, 4000);
  testsupport::writeFile(dir.path() / "system.caf", caf_file(system, 24000));
  const auto out = dir.path() / "single.mov";
  const auto r = runTasmerig({"--mode", "mix", "--system", (dir.path() / "system.caf").string(), "--system-gain", "2.0",
                              "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(probe(out), "pcm_s16le|24000|1\n");
  EXPECT_EQ(decode(out, "s16le"), le16(system));
  // Progress counts the input's own frames against a total at the output rate.
  const auto progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["done_frames"], 2400);
  EXPECT_EQ(progress.back()["total_frames"], 4800);
}

std::vector<float> floats(const std::string& raw) {
  std::vector<float> out(raw.size() / sizeof(float));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
  return out;
}

TEST(TasmerigMix, ACompressedInputKeepsItsEncoderDelay) {
  testsupport::TempDir dir;
  // 2.000 s of AAC: the encoder's 1024 frames of priming lie before the
  // start of the file's edit list.
  const auto aac = dir.path() / "mic.m4a";
  testsupport::RunOptions encode;
  encode.args = {"-v",   "error", "-f",        "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=2",
                 "-c:a", "aac",   aac.string()};
  ASSERT_EQ(testsupport::runProgram("/usr/bin/ffmpeg", encode).exitCode, 0);
  const std::vector<float> heard = floats(decode(aac, "f32le"));
  ASSERT_GE(heard.size(), 96000u);
  auto timing = [](const fs::path& file) {
    testsupport::RunOptions o;
    o.args = {"-v",         "error", "-show_entries", "stream=start_time,duration_ts", "-of", "compact=p=0:nk=1",
              file.string()};
    return testsupport::runProgram("/usr/bin/ffprobe", o).out;
  };
  ASSERT_EQ(timing(aac), "0.000000|96000\n");

  // Alone, it is copied with its timing: the output plays what the input plays.
  const auto single = dir.path() / "single.mov";
  auto r = runTasmerig({"--mode", "mix", "--mic", aac.string(), "--out", single.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(timing(single), timing(aac));
  EXPECT_EQ(floats(decode(single, "f32le")), heard);
  auto progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["done_frames"], 96000);
  EXPECT_EQ(progress.back()["total_frames"], 96000);

  // Mixed, it lasts its 2 s and starts on time.
  const Samples system = tone(96000, 660, 4000, 48000);
  testsupport::writeFile(dir.path() / "system.caf", caf_file(system, 48000));
  const auto mixed = dir.path() / "mixed.mov";
  r = runTasmerig({"--mode", "mix", "--mic", aac.string(), "--system", (dir.path() / "system.caf").string(), "--out",
                   mixed.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  progress = testsupport::eventsOfType(r.errEvents(), "progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["total_frames"], 96000);
  const std::vector<float> got = floats(decode(mixed, "f32le"));
  ASSERT_EQ(got.size(), 2u * 96000);
  for (std::size_t i = 0; i < 96000; ++i) {
    const double expected = heard[i] + system[i] / 32768.0;
    ASSERT_NEAR(got[2 * i], expected, 1e-5) << "frame " << i;
    ASSERT_NEAR(got[2 * i + 1], expected, 1e-5) << "frame " << i;
  }
}

// A 16-bit PCM WAV file whose header claims `channels` channels.
std::string wavFile(const Samples& samples, std::uint32_t rate, std::uint16_t channels) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::string data = le16(samples);
  std::string w = "RIFF";
  le(w, static_cast<std::uint32_t>(36 + data.size()), 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);
  le(w, channels, 2);
  le(w, rate, 4);
  le(w, rate * 2u * channels, 4);
  le(w, 2u * channels, 2);
  le(w, 16, 2);
  w += "data";
  le(w, static_cast<std::uint32_t>(data.size()), 4);
  return w + data;
}

// A mic whose header leaves nothing to decode is not left out in silence,
// nor copied alone into a file nothing can play: the run ends naming it,
// as for a mic that cannot be opened.
TEST(TasmerigMix, AMicItCannotDecodeEndsTheRunNamingIt) {
  testsupport::TempDir dir;
  const Samples s = tone(4800, 440, 3000);
  testsupport::writeFile(dir.path() / "system.caf", caf_file(s));
  std::string noBits = caf_file(s);
  noBits.replace(48, 4, std::string(4, '\0'));  // bits per channel of the desc chunk
  const std::vector<std::pair<std::string, std::string>> mics = {
      {"0hz.caf", caf_file(s, 0.0)},
      {"nan.caf", caf_file(s, std::nan(""))},
      {"inf.caf", caf_file(s, std::numeric_limits<double>::infinity())},
      {"1e12hz.caf", caf_file(s, 1e12)},
      {"800000hz.caf", caf_file(s, 800000)},
      {"no-channels.caf", caf_file(s, 24000, 0)},
      {"65535-channels.caf", caf_file(s, 24000, 65535)},
      {"no-bits.caf", noBits},
      {"65535-channels.wav", wavFile(s, 24000, 65535)},
  };
  for (const auto& [name, bytes] : mics) {
    SCOPED_TRACE(name);
    const fs::path mic = dir.path() / name;
    testsupport::writeFile(mic, bytes);
    const auto r = runTasmerig({"--mode", "mix", "--mic", mic.string(), "--system",
                                (dir.path() / "system.caf").string(), "--out", (dir.path() / "o.mov").string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    ASSERT_EQ(fatal.size(), 1u) << r.err;
    EXPECT_EQ(fatal[0]["reason"], "composition_failed");
    EXPECT_EQ(fatal[0]["ctx"].get<std::string>().rfind("Failed to load mic track: " + mic.string() + ": ", 0), 0u)
        << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "o.mov"));

    const auto alone = runTasmerig({"--mode", "mix", "--mic", mic.string(), "--out", (dir.path() / "o.mov").string()});
    EXPECT_EQ(alone.exitCode, 1) << alone.err;
    const auto aloneFatal = testsupport::eventsOfType(alone.errEvents(), "fatal_error");
    ASSERT_EQ(aloneFatal.size(), 1u) << alone.err;
    EXPECT_EQ(aloneFatal[0]["reason"], "reader_failed");
    EXPECT_EQ(
        aloneFatal[0]["ctx"].get<std::string>().rfind("Cannot load single-source input: " + mic.string() + ": ", 0), 0u)
        << alone.err;
    EXPECT_FALSE(fs::exists(dir.path() / "o.mov"));
  }
}

// A mono 32-bit float WAV file.
std::string floatWavFile(const std::vector<float>& samples, std::uint32_t rate) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  std::string data(samples.size() * sizeof(float), '\0');
  std::memcpy(data.data(), samples.data(), data.size());
  std::string w = "RIFF";
  le(w, static_cast<std::uint32_t>(36 + data.size()), 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 3, 2);  // IEEE float
  le(w, 1, 2);
  le(w, rate, 4);
  le(w, rate * 4u, 4);
  le(w, 4, 2);
  le(w, 32, 2);
  w += "data";
  le(w, static_cast<std::uint32_t>(data.size()), 4);
  return w + data;
}

// A float input may hold NaN and infinities, and a gain may take a sample
// past the float range: such a sample is read as silence, with a warning
// naming the file, and never erases the other input.
TEST(TasmerigMix, SamplesThatAreNotFiniteAreReadAsSilenceAndTheOtherInputKept) {
  testsupport::TempDir dir;
  const Samples mic = tone(4800, 440, 8000, 48000);
  testsupport::writeFile(dir.path() / "mic.caf", caf_file(mic, 48000));
  std::vector<float> system(4800);
  for (std::size_t i = 0; i < system.size(); ++i) system[i] = 0.25f * static_cast<float>(std::sin(0.05 * i));
  std::vector<float> nonFinite = system, huge = system;
  for (std::size_t i = 0; i < system.size(); i += 97) nonFinite[i] = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t i = 1000; i < 1100; ++i) nonFinite[i] = std::numeric_limits<float>::infinity();
  for (std::size_t i = 2000; i < 2100; ++i) nonFinite[i] = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < system.size(); i += 50) huge[i] = 3e38f;
  struct Case {
    const char* name;
    const std::vector<float>& samples;
    const char* gain;
    float scale;
  };
  for (const Case& c : {Case{"nan.wav", nonFinite, "1", 1.0f}, Case{"huge.wav", huge, "2", 2.0f}}) {
    SCOPED_TRACE(c.name);
    const fs::path input = dir.path() / c.name;
    testsupport::writeFile(input, floatWavFile(c.samples, 48000));
    const fs::path out = dir.path() / "mixed.mov";
    const auto r = runTasmerig({"--mode", "mix", "--mic", (dir.path() / "mic.caf").string(), "--system", input.string(),
                                "--system-gain", c.gain, "--out", out.string()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(warningsOf(r), std::vector<std::string>{"mix_non_finite_samples Read the system input's non-finite "
                                                      "samples as silence: " +
                                                      input.string()});
    const std::vector<float> got = floats(decode(out, "f32le"));
    ASSERT_EQ(got.size(), 2u * mic.size());
    for (std::size_t i = 0; i < mic.size(); ++i) {
      const float scaled = c.scale * c.samples[i];
      const double expected = mic[i] / 32768.0 + (std::isfinite(scaled) ? scaled : 0.0);
      ASSERT_NEAR(got[2 * i], expected, 1e-4) << "frame " << i;
      ASSERT_NEAR(got[2 * i + 1], expected, 1e-4) << "frame " << i;
    }
  }
}

// Two finite inputs whose sum passes the float range: the sum is held at
// the largest finite float of its sign, with one warning, so the output
// holds no infinities; every other sample is the plain sum.
TEST(TasmerigMix, SumsBeyondTheFloatRangeAreHeldAtItsLimits) {
  testsupport::TempDir dir;
  std::vector<float> mic(4800), system(4800);
  for (std::size_t i = 0; i < mic.size(); ++i) {
    mic[i] = 0.25f * static_cast<float>(std::sin(0.05 * i));
    system[i] = 0.25f * static_cast<float>(std::cos(0.03 * i));
  }
  for (std::size_t i = 100; i < 200; ++i) mic[i] = system[i] = 3e38f;
  for (std::size_t i = 300; i < 400; ++i) mic[i] = system[i] = -3e38f;
  testsupport::writeFile(dir.path() / "mic.wav", floatWavFile(mic, 48000));
  testsupport::writeFile(dir.path() / "system.wav", floatWavFile(system, 48000));
  const fs::path out = dir.path() / "mixed.mov";
  const auto r = runTasmerig({"--mode", "mix", "--mic", (dir.path() / "mic.wav").string(), "--system",
                              (dir.path() / "system.wav").string(), "--out", out.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(warningsOf(r), std::vector<std::string>{"mix_sum_out_of_range Held the sums of the two inputs that "
                                                    "passed the float range at its largest finite values"});
  const std::vector<float> got = floats(decode(out, "f32le"));
  ASSERT_EQ(got.size(), 2u * mic.size());
  const float most = std::numeric_limits<float>::max();
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const double sum = static_cast<double>(mic[i]) + system[i];
    const double expected = sum > most ? most : sum < -most ? -most : sum;
    for (const std::size_t c : {2 * i, 2 * i + 1}) {
      if (std::abs(expected) >= most)
        ASSERT_EQ(got[c], static_cast<float>(expected)) << "frame " << i;
      else
        ASSERT_NEAR(got[c], expected, 1e-4) << "frame " << i;
    }
  }
}

// Two inputs with no audio between them leave nothing to mix: the run ends
// naming both.
TEST(TasmerigMix, TwoInputsWithNoAudioAreRefusedNamingBoth) {
  testsupport::TempDir dir;
  const fs::path mic = dir.path() / "mic.caf", system = dir.path() / "system.wav";
  testsupport::writeFile(mic, caf_file({}));
  testsupport::writeFile(system, wavFile({}, 24000, 1));
  fs::create_directory(dir.path() / "out");
  const auto r = runTasmerig({"--mode", "mix", "--mic", mic.string(), "--system", system.string(), "--out",
                              (dir.path() / "out" / "o.mov").string()});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
  ASSERT_EQ(fatal.size(), 1u) << r.err;
  EXPECT_EQ(fatal[0]["reason"], "reader_failed");
  EXPECT_EQ(fatal[0]["ctx"], "Neither input holds audio to mix: " + mic.string() + ", " + system.string());
  EXPECT_TRUE(namesIn(dir.path() / "out").empty());
}

// A file with a header and no audio after it leaves nothing to copy: the
// run ends naming it.
TEST(TasmerigMix, AnInputAloneWithNoAudioIsRefusedByName) {
  testsupport::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> inputs = {{"empty.caf", caf_file({})},
                                                                   {"empty.wav", wavFile({}, 24000, 1)}};
  fs::create_directory(dir.path() / "out");
  for (const auto& [name, bytes] : inputs) {
    SCOPED_TRACE(name);
    const fs::path input = dir.path() / name;
    testsupport::writeFile(input, bytes);
    const auto r =
        runTasmerig({"--mode", "mix", "--system", input.string(), "--out", (dir.path() / "out" / "o.mov").string()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const auto fatal = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    ASSERT_EQ(fatal.size(), 1u) << r.err;
    EXPECT_EQ(fatal[0]["reason"], "reader_failed");
    EXPECT_EQ(fatal[0]["ctx"], "Cannot load single-source input: " + input.string() + ": it holds no audio");
    EXPECT_TRUE(namesIn(dir.path() / "out").empty());
  }
}

// A FIFO, or any input that is not a regular file, is refused or left out
// at once, by name; opened for reading it would wait for a writer for ever.
TEST(TasmerigOffline, AnInputThatIsNotARegularFileIsRefusedAtOnceByName) {
  testsupport::TempDir dir;
  const Samples a = tone(2400, 440, 3000), b = tone(1200, 660, 3000);
  testsupport::writeFile(dir.path() / "system.caf", caf_file(a));
  const fs::path fifo = dir.path() / "mic.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  testsupport::RunOptions bounded;
  bounded.timeoutSeconds = 20;
  auto fatalOf = [](const testsupport::RunResult& r) {
    const auto f = testsupport::eventsOfType(r.errEvents(), "fatal_error");
    return f.size() == 1 ? f[0] : nlohmann::json();
  };

  auto r = runTasmerig({"--mode", "mix", "--mic", fifo.string(), "--system", (dir.path() / "system.caf").string(),
                        "--out", (dir.path() / "o.mov").string()},
                       bounded);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(fatalOf(r)["reason"], "composition_failed") << r.err;
  EXPECT_NE(fatalOf(r).value("ctx", "").find(fifo.string()), std::string::npos) << r.err;

  r = runTasmerig({"--mode", "mix", "--mic", fifo.string(), "--out", (dir.path() / "o.mov").string()}, bounded);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(fatalOf(r)["reason"], "reader_failed") << r.err;
  EXPECT_NE(fatalOf(r).value("ctx", "").find(fifo.string()), std::string::npos) << r.err;

  // In a manifest read by a relative path, between two usable segments.
  testsupport::writeFile(dir.path() / "mic" / "000001.caf", caf_file(a));
  ASSERT_EQ(::mkfifo((dir.path() / "mic" / "000002.caf").c_str(), 0600), 0);
  testsupport::writeFile(dir.path() / "mic" / "000003.caf", caf_file(b));
  testsupport::writeFile(dir.path() / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 2400) +
                                                            segmentLine(2, "mic/000002.caf", 2400) +
                                                            segmentLine(3, "mic/000003.caf", 1200));
  bounded.cwd = dir.path().string();
  r = runTasmerig({"--mode", "concat", "--manifest", "manifest.jsonl", "--source", "mic", "--out", "mic.mov"}, bounded);
  ASSERT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto warnings = warningsOf(r);
  ASSERT_EQ(warnings.size(), 1u) << r.err;
  EXPECT_EQ(warnings[0].rfind("seg_asset_load_failed Skipping segment mic/000002.caf: ", 0), 0u) << r.err;
  EXPECT_EQ(decode(dir.path() / "mic.mov", "s16le"), le16(a) + le16(b));
}

TEST(TasmerigMix, AMissingMicIsReportedBeforeAMissingSystem) {
  testsupport::TempDir dir;
  const auto r = runTasmerig({"--mode", "mix", "--mic", (dir.path() / "nomic.caf").string(), "--system",
                              (dir.path() / "nosys.caf").string(), "--out", (dir.path() / "o.mov").string()});
  EXPECT_EQ(r.exitCode, 1);
  const auto f = testsupport::eventsOfType(r.errEvents(), "fatal_error");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0]["reason"], "input_not_found");
  EXPECT_NE(f[0]["ctx"].get<std::string>().find("Mic input not found"), std::string::npos);
}

TEST(TasmerigOffline, ConcurrentRunsOnOneOutputEachLeaveAWholeFile) {
  if (testsupport::kPreloadSkipReason != nullptr) GTEST_SKIP() << testsupport::kPreloadSkipReason;
  testsupport::TempDir dir;
  const auto in = dir.path() / "in";
  testsupport::writeFile(in / "mic" / "000001.caf", caf_file(tone(120000, 440, 3000)));
  testsupport::writeFile(in / "manifest.jsonl", segmentLine(1, "mic/000001.caf", 120000));
  testsupport::writeFile(in / "mic.caf", caf_file(tone(96000, 440, 8000), 48000));
  testsupport::writeFile(in / "long-mic.caf", caf_file(tone(144000, 550, 8000), 48000));
  testsupport::writeFile(in / "system.caf", caf_file(tone(96000, 660, 8000), 48000));
  // Three kinds of run, each with an output of its own length.
  auto argsFor = [&](int kind, const fs::path& out) -> std::vector<std::string> {
    if (kind == 0)
      return {"--mode",   "concat", "--manifest", (in / "manifest.jsonl").string(),
              "--source", "mic",    "--out",      out.string()};
    return {"--mode",   "mix",
            "--mic",    (in / (kind == 1 ? "mic.caf" : "long-mic.caf")).string(),
            "--system", (in / "system.caf").string(),
            "--out",    out.string()};
  };
  // What one run of each kind leaves on its own.
  std::vector<std::string> whole;
  for (int kind = 0; kind < 3; ++kind) {
    const auto out = dir.path() / ("alone" + std::to_string(kind) + ".mov");
    ASSERT_EQ(runTasmerig(argsFor(kind, out)).exitCode, 0);
    whole.push_back(testsupport::readFile(out));
  }
  ASSERT_NE(whole[1].size(), whole[2].size());

  // Twelve runs on one output, their inputs on a slow disk where closing a
  // file takes 200 ms: a mix run spends 0.8 s reading its inputs after it
  // has cleared the output and before it writes, and a long mix pauses
  // 0.2 s partway through writing, when its shorter input ends. The short
  // mixes start 100 ms after the others, so they open the output during
  // that pause.
  fs::create_directory(dir.path() / "shared");
  const auto shared = dir.path() / "shared" / "out.mov";
  const auto mark = dir.path() / "slow-close-happened";
  std::vector<std::unique_ptr<testsupport::Child>> runs;
  auto start = [&](int kind) {
    testsupport::RunOptions o;
    o.args = argsFor(kind, shared);
    o.env = {{"LD_PRELOAD", VR_SLOW_CLOSE_PATH},
             {testsupport::kSlowCloseDirEnvVar, fs::canonical(in).string()},
             {testsupport::kSlowCloseMsEnvVar, "200"},
             {testsupport::kSlowCloseMarkEnvVar, mark.string()}};
    runs.push_back(std::make_unique<testsupport::Child>(VR_TASMERIG_PATH, o));
  };
  for (int i = 0; i < 4; ++i) {
    start(2);
    start(0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 4; ++i) start(1);
  for (auto& run : runs) {
    const auto r = run->wait(std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  ASSERT_TRUE(fs::exists(mark)) << "the inputs were not read slowly";
  const std::string left = testsupport::readFile(shared);
  EXPECT_TRUE(left == whole[0] || left == whole[1] || left == whole[2])
      << left.size() << " bytes that no single run wrote";
  // Nothing but the output itself remains.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path() / "shared")) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"out.mov"});
}

}  // namespace
