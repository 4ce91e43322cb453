// Recording the mic and the system audio together, end to end: a spoken
// meeting plays on the simulated speakers, the built-in mic hears its own
// tone and the speakers' echo; and, with each device playing noise of its
// own, where the audio played at each instant lands when devices stall.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/sim/signal.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/capture_session.h"
#include "tests/support/sim_world.h"
#include "tests/support/speech_world.h"
#include "tests/support/temp_dir.h"

namespace {

using json = nlohmann::json;
using testsupport::CaptureSession;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 24000;
using testsupport::kBothSources;

std::vector<json> ofSource(const std::vector<json>& events, const std::string& source) {
  std::vector<json> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out),
               [&](const json& e) { return e.value("source", "") == source; });
  return out;
}

// The recorded audio against the spoken text: aligned once over the whole
// recording, then each voiced second again near that lag. Returns the lag
// and the worst second.
struct Match {
  testsupport::Alignment whole;
  double worstSecond = 1.0;
  int voicedSeconds = 0;
};

Match matchSpeech(const std::vector<float>& recorded, const std::vector<float>& speech, int64_t maxLag = 3 * kRate) {
  Match m;
  m.whole = testsupport::bestAlignment(recorded, speech, -kRate / 2, maxLag);
  for (size_t from = 0; from + kRate <= recorded.size(); from += kRate) {
    const auto lag = static_cast<size_t>(std::max<int64_t>(0, m.whole.lag + static_cast<int64_t>(from)));
    if (testsupport::meanSquare(speech, lag, lag + kRate) < 1e-4) continue;  // a pause between sentences
    const std::vector<float> second(recorded.begin() + static_cast<std::ptrdiff_t>(from),
                                    recorded.begin() + static_cast<std::ptrdiff_t>(from + kRate));
    const auto local = testsupport::bestAlignment(second, speech, m.whole.lag + static_cast<int64_t>(from) - kRate / 4,
                                                  m.whole.lag + static_cast<int64_t>(from) + kRate / 4);
    m.worstSecond = std::min(m.worstSecond, local.coefficient);
    ++m.voicedSeconds;
  }
  return m;
}

class MeetingCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = testsupport::makeSpeech(speechDir_.path());
    ASSERT_FALSE(speech_.canonical.empty());
  }
  json world(testsupport::MeetingWorld w = {}) const { return testsupport::meetingScenario(speech_.played, w); }

  testsupport::TempDir speechDir_;
  testsupport::Speech speech_;
};

TEST_F(MeetingCapture, TheSystemSegmentsHoldWhatTheSpeakersPlayed) {
  CaptureSession s(kBothSources, world());
  s.waitFor("helper_ready");
  std::this_thread::sleep_for(10s);
  s.send({{"type", "stop"}, {"request_id", "stop-1"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  for (const std::string source : {"mic", "system"}) {
    SCOPED_TRACE(source);
    const auto closed = ofSource(s.eventsOfType("segment_closed"), source);
    ASSERT_EQ(closed.size(), 1u) << s.joined();
    // About ten seconds, every frame of them in the file.
    const auto frames = closed[0]["frames"].get<int64_t>();
    EXPECT_GT(frames, 9 * kRate);
    EXPECT_EQ(static_cast<int64_t>(testsupport::cafSamples(s.sessionDir() / source / "000001.caf").size()), frames);
    const json end = s.eventsOfType("session_end").at(0);
    EXPECT_GT(end[source + "_health_rms"].get<double>(), 0.005);
    EXPECT_EQ(end[source + "_health_source_failed"], false);
  }

  const Match m =
      matchSpeech(testsupport::toFloat(testsupport::joinedSegments(s.sessionDir() / "system")), speech_.canonical);
  EXPECT_GT(m.whole.coefficient, 0.9);
  // Device cycles a loaded machine missed (a quarter of a second at the
  // least) are silence in their place, which the second holding them lacks
  // of the speech; the start-up's few milliseconds before the first frame
  // are no such gap.
  if (ofSource(s.eventsOfType("segment_closed"), "system").at(0)["silence_injected_ms"] < 100) {
    EXPECT_GT(m.worstSecond, 0.9);
  }
  EXPECT_GE(m.voicedSeconds, 6);
}

// The speakers declare 16 kHz but deliver 44,100 frames a second. Their
// audio's cadence shows the rate stale, and the tap is rebuilt to read them
// at the rate their own clock delivers: from then on the system segment
// holds what they played, in its place beside the mic, which hears it 40 ms
// later.
TEST_F(MeetingCapture, SpeakersFarFromTheirDeclaredRateAreReadAtTheRateTheyDeliver) {
  testsupport::MeetingWorld w;
  w.speakerKeys = {{"nominal_rate", 16000}, {"actual_rate", 44100}};
  CaptureSession s(kBothSources, world(w));
  s.waitFor("helper_ready");
  const json recovered = s.waitFor("source_recovered", 20s);
  std::this_thread::sleep_for(8s);
  s.send({{"type", "stop"}, {"request_id", "s"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  EXPECT_EQ(recovered,
            (json{{"type", "source_recovered"}, {"source", "system"}, {"sample_rate", 44100}, {"channels", 2}}));
  const auto reconnecting = s.eventsOfType("source_reconnecting");
  ASSERT_EQ(reconnecting.size(), 1u) << s.joined();
  EXPECT_EQ(reconnecting[0]["reason"], "system_stale_rate");
  EXPECT_EQ(reconnecting[0]["sample_rate"], 16000);
  const auto changes = s.eventsOfType("device_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["to"]["uid"], testsupport::kSpeakerUID);
  EXPECT_EQ(changes[0]["to"]["native_rate"], 44100);
  std::vector<std::string> overrides;
  for (const auto& warning : s.eventsOfType("warning")) {
    if (warning["code"] == "system_rate_override") overrides.push_back(warning["ctx"]);
  }
  EXPECT_EQ(overrides,
            std::vector<std::string>{"system rate overridden from 16000 Hz to 44100 Hz via device_clock_measured"});

  const auto micClosed = ofSource(s.eventsOfType("segment_closed"), "mic");
  const auto systemClosed = ofSource(s.eventsOfType("segment_closed"), "system");
  ASSERT_EQ(micClosed.size(), 1u) << s.joined();
  ASSERT_EQ(systemClosed.size(), 2u) << s.joined();
  EXPECT_EQ(systemClosed[1]["native_rate_start"], 44100);
  // Both sources start on the session clock together, so that a frame of
  // one lies at the same instant as the frame of the other at its index.
  ASSERT_EQ(systemClosed[0]["host_time_start_ns"], micClosed[0]["host_time_start_ns"]);

  // Judged from the new graph's first frame: the silence before it is the
  // time the rebuild took.
  auto second = testsupport::toFloat(testsupport::cafSamples(s.sessionDir() / "system" / "000002.caf"));
  const auto firstFrame = std::find_if(second.begin(), second.end(), [](float v) { return v != 0.0f; });
  const auto rebuildMs = static_cast<int64_t>(firstFrame - second.begin()) * 1000 / kRate;
  second.erase(second.begin(), firstFrame);
  ASSERT_GT(second.size(), 6u * kRate);
  const Match m = matchSpeech(second, speech_.canonical, 20 * kRate);
  // Read at a stale rate, it would match nothing (about 0.2); device cycles
  // a loaded machine missed are silence the speech lacks.
  EXPECT_GT(m.whole.coefficient, 0.8);
  if (systemClosed[1]["silence_injected_ms"].get<int64_t>() - rebuildMs < 20) {
    EXPECT_GT(m.worstSecond, 0.9);
  }
  EXPECT_GE(m.voicedSeconds, 4);

  // The mic hears the speakers 40 ms after they play: the second system
  // segment lies where the mic's echo puts it.
  const auto system = testsupport::toFloat(testsupport::joinedSegments(s.sessionDir() / "system"));
  const auto mic = testsupport::toFloat(testsupport::cafSamples(s.sessionDir() / "mic" / "000001.caf"));
  const size_t from = system.size() - second.size() + kRate / 2;
  const size_t to = std::min(system.size(), mic.size()) - kRate / 2;
  ASSERT_LT(from + 4 * kRate, to);
  const std::vector<float> heard(mic.begin() + static_cast<std::ptrdiff_t>(from),
                                 mic.begin() + static_cast<std::ptrdiff_t>(to));
  const auto at = static_cast<int64_t>(from);
  const auto echo = testsupport::bestAlignment(heard, system, at - kRate / 4, at + kRate / 4);
  EXPECT_GT(echo.coefficient, 0.8);
  EXPECT_NEAR(static_cast<double>(at - echo.lag), 40.0 * kRate / 1000, 2.0 * kRate / 1000);
}

TEST_F(MeetingCapture, WhatPlaysWhilePausedIsInNeitherSystemSegment) {
  CaptureSession s(kBothSources, world(), {{"VORLANTHEA_ROUTE_TRACE", "1"}});
  s.waitFor("helper_ready");
  std::this_thread::sleep_for(2s);
  s.send({{"type", "pause"}, {"request_id", "p1"}, {"source", "all"}});
  s.waitFor("pause_fence_complete");
  // Longer than the system's cadence window.
  std::this_thread::sleep_for(3s);
  s.send({{"type", "resume"}, {"request_id", "r1"}, {"source", "all"}});
  s.waitFor("resume_fence_complete");
  std::this_thread::sleep_for(2500ms);
  s.send({{"type", "stop"}, {"request_id", "s"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  ASSERT_EQ(s.eventsOfType("session_end").at(0)["segments"], (json{{"mic", 2}, {"system", 2}}));
  // The pause is no drift: the system audio after it is not judged late.
  for (const auto& trace : s.eventsOfType("route_trace")) {
    EXPECT_NE(trace["stage"], "system_output_route_observed") << trace.dump();
    EXPECT_NE(trace["stage"], "system_cadence_warning") << trace.dump();
  }

  // Each segment holds the meeting where it was; the second takes it up
  // at least the second of the pause after the first one ends.
  // The first is judged from its first captured frame: a tap that a loaded
  // machine starts late leaves silence in place before it, which holds none
  // of the meeting.
  auto first = testsupport::toFloat(testsupport::cafSamples(s.sessionDir() / "system" / "000001.caf"));
  first.erase(first.begin(), std::find_if(first.begin(), first.end(), [](float v) { return v != 0.0f; }));
  const auto second = testsupport::toFloat(testsupport::cafSamples(s.sessionDir() / "system" / "000002.caf"));
  const auto a1 = testsupport::bestAlignment(first, speech_.canonical, -kRate / 2, 3 * kRate);
  const auto a2 = testsupport::bestAlignment(second, speech_.canonical, -kRate / 2, 12 * kRate);
  EXPECT_GT(a1.coefficient, 0.9);
  EXPECT_GT(a2.coefficient, 0.9);
  EXPECT_GE(a2.lag - (a1.lag + static_cast<int64_t>(first.size())), kRate);
}

TEST_F(MeetingCapture, AStalledOutputIsJudgedAStaleRateAndReachesTheRebuild) {
  testsupport::MeetingWorld w;
  w.events = {{{"at_ms", 3000}, {"action", "stall"}, {"device", testsupport::kSpeakerUID}, {"duration_ms", 3000}}};
  CaptureSession s(kBothSources, world(w), {{"VORLANTHEA_ROUTE_TRACE", "1"}});
  s.waitFor("helper_ready");
  std::optional<json> observed;
  while (!observed) {
    auto trace = s.child().waitForEvent("route_trace", 20s);
    if (!trace) break;
    if ((*trace)["stage"] == "system_output_route_observed") observed = trace;
  }
  std::this_thread::sleep_for(2500ms);  // the meeting plays on after the stall
  s.send({{"type", "stop"}, {"request_id", "s"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  ASSERT_TRUE(observed) << "no route observation after the stall:\n" << s.joined();

  // The first cadence window after the stall: 3 s without frames against
  // the wall clock, far past both the 500 ms drift and the 0.1 ratio.
  const json& f = (*observed)["fields"];
  EXPECT_EQ((*observed)["source"], "system");
  EXPECT_EQ(f["reason"], "system_stale_rate");
  EXPECT_EQ(f["trigger"], "consumer_cadence");
  EXPECT_EQ(f["current_uid"], testsupport::kSpeakerUID);
  EXPECT_EQ(f["observed_uid"], testsupport::kSpeakerUID);
  EXPECT_EQ(f["current_rate"], 48000);
  EXPECT_EQ(f["observed_nominal_rate"], 48000);
  EXPECT_GE(f["cadence_wall_ms"].get<int64_t>(), 2900);
  EXPECT_GE(f["cadence_drift_ms"].get<int64_t>(), 2500);
  EXPECT_GE(f["cadence_drift_ratio"].get<double>(), 0.1);
  EXPECT_LT(f["inferred_producer_rate"].get<int64_t>(), 48000 * 9 / 10);

  // The system keeps its place through the stall: the three seconds that
  // did not arrive are silence in its segment, which ends with the mic's,
  // and what plays after the stall lies where it lay before it.
  const auto micClosed = ofSource(s.eventsOfType("segment_closed"), "mic").at(0);
  const auto systemClosed = ofSource(s.eventsOfType("segment_closed"), "system");
  ASSERT_EQ(systemClosed.size(), 1u) << s.joined();
  EXPECT_EQ(systemClosed[0]["frames"], micClosed["frames"]);
  EXPECT_EQ(systemClosed[0]["duration_ms"], micClosed["duration_ms"]);
  EXPECT_GE(systemClosed[0]["silence_injected_ms"].get<int64_t>(), 2500);
  const auto system = testsupport::toFloat(testsupport::cafSamples(s.sessionDir() / "system" / "000001.caf"));
  ASSERT_GT(system.size(), 8u * kRate);
  // Where a stretch of the segment lies in the meeting, less where it lies in the segment.
  auto offset = [&](size_t from, size_t to) {
    const std::vector<float> part(system.begin() + static_cast<std::ptrdiff_t>(from),
                                  system.begin() + static_cast<std::ptrdiff_t>(to));
    const auto at = static_cast<int64_t>(from);
    const auto a = testsupport::bestAlignment(part, speech_.canonical, at - kRate / 2, at + kRate / 2);
    EXPECT_GT(a.coefficient, 0.9) << from;
    return a.lag - at;
  };
  EXPECT_NEAR(offset(system.size() - 3 * kRate / 2, system.size()), offset(kRate / 2, 5 * kRate / 2), kRate / 1000);
}

// Each device plays noise of its own, so that every 10 ms of a segment is
// found at one instant of what its device played, and stalls as a scenario
// says; the mic hears no echo.
struct Stall {
  std::string device;  // "Mic" or "Speakers"
  int64_t atMs = 0;    // world time
  int64_t durationMs = 0;
};

constexpr int64_t kWindow = kRate / 100;     // 10 ms
constexpr int64_t kTolerance = kRate / 333;  // 3 ms
constexpr double kWorldSeconds = 12;

json noise(double amplitude, int seed) { return {{"type", "noise"}, {"amplitude", amplitude}, {"seed", seed}}; }
struct Played {
  std::string device;
  std::string source;
  double amplitude;
  int seed;
};
const Played kMicPlays{"Mic", "mic", 0.1, 11};
const Played kSpeakersPlay{"Speakers", "system", 0.3, 22};
constexpr int64_t kSpeakerBufferFrames = 512;  // at 48 kHz

json stallWorld(const std::vector<Stall>& stalls) {
  json mic = testsupport::builtInMic();
  mic["signal"] = noise(kMicPlays.amplitude, kMicPlays.seed);
  json events = json::array();
  for (const auto& st : stalls) {
    events.push_back(
        testsupport::worldEvent(st.atMs, "stall", {{"device", st.device}, {"duration_ms", st.durationMs}}));
  }
  return testsupport::worldWithBuiltInDefaults(
      json::array({mic, testsupport::outputDevice("Speakers", "MacBook Pro Speakers",
                                                  {{"signal", noise(kSpeakersPlay.amplitude, kSpeakersPlay.seed)},
                                                   {"buffer_frames", kSpeakerBufferFrames}})}),
      events);
}

// What the device played from world time 0, at the canonical rate: taken
// at twice that rate and filtered below the canonical rate's half, as the
// conversion does, so that what lies above it is not folded in.
std::vector<float> playedBy(const Played& p) {
  const auto signal = platform::audio::sim::Signal::noise(p.amplitude, static_cast<uint64_t>(p.seed));
  constexpr int kHalfTaps = 64;
  std::vector<double> taps(2 * kHalfTaps + 1);
  for (int k = -kHalfTaps; k <= kHalfTaps; ++k) {
    const double x = 0.9 * k / 2.0;  // cut off at 90 % of the canonical rate's half
    const double sinc = k == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
    const double blackman =
        0.42 + 0.5 * std::cos(std::numbers::pi * k / kHalfTaps) + 0.08 * std::cos(2 * std::numbers::pi * k / kHalfTaps);
    taps[static_cast<size_t>(k + kHalfTaps)] = 0.9 / 2.0 * sinc * blackman;
  }
  std::vector<float> twice(static_cast<size_t>(2 * kWorldSeconds * kRate) + 2 * kHalfTaps);
  for (size_t j = 0; j < twice.size(); ++j) {
    twice[j] = signal.at((static_cast<double>(j) - kHalfTaps) / (2.0 * kRate));
  }
  std::vector<float> out(static_cast<size_t>(kWorldSeconds * kRate));
  for (size_t i = 0; i < out.size(); ++i) {
    double sum = 0;
    for (size_t k = 0; k < taps.size(); ++k) sum += taps[k] * twice[2 * i + k];
    out[i] = static_cast<float>(sum);
  }
  return out;
}

std::string ms(int64_t frames) { return std::to_string(frames * 1000 / kRate); }

// Where one segment's audio lands against what `device` played: its first
// half second of audio (the run's first buffer lands exactly) fixes where
// the segment lies in world time; then every 10 ms window that holds audio
// must hold what was played at its own instant, within 3 ms. Returns each
// fault, named by where it is in the segment and where its audio was
// played.
std::vector<std::string> placementFaults(const fs::path& segment, const std::vector<float>& played,
                                         const std::string& device, size_t& windowsHeard, int64_t& coveredToMs) {
  std::vector<std::string> faults;
  const auto rec = testsupport::toFloat(testsupport::cafSamples(segment));
  const auto first =
      static_cast<size_t>(std::find_if(rec.begin(), rec.end(), [](float v) { return v != 0.0f; }) - rec.begin());
  if (first + kRate / 2 > rec.size()) return {segment.string() + ": less than half a second of audio"};
  const std::vector<float> start(rec.begin() + static_cast<std::ptrdiff_t>(first),
                                 rec.begin() + static_cast<std::ptrdiff_t>(first + kRate / 2));
  const auto a = testsupport::bestAlignment(start, played, 0, static_cast<int64_t>(played.size()) - kRate);
  if (a.coefficient < 0.9) {
    return {segment.string() + ": its first audio is nothing the device played (coefficient " +
            std::to_string(a.coefficient) + ")"};
  }
  // rec[i] was played at world frame i + lag.
  const int64_t lag = a.lag - static_cast<int64_t>(first);
  coveredToMs = std::max(coveredToMs, (static_cast<int64_t>(rec.size()) + lag) * 1000 / kRate);
  const std::string name = segment.parent_path().filename().string() + "/" + segment.filename().string();
  for (size_t from = 0; from + kWindow <= rec.size(); from += kWindow) {
    const auto w = testsupport::windowOrigin(rec, played, from, kWindow, lag - kTolerance, lag + kTolerance);
    const int64_t at = static_cast<int64_t>(from) + lag;       // its world frame, were it in place
    if (w.heard < static_cast<size_t>(kWindow / 2)) continue;  // silence, or its edge
    ++windowsHeard;
    if (w.coefficient >= 0.7) continue;
    std::ostringstream f;
    f << name << " at " << ms(static_cast<int64_t>(from)) << "-" << ms(static_cast<int64_t>(from) + kWindow)
      << " ms (world " << ms(at) << " ms) is not what " << device << " played then (coefficient " << w.coefficient
      << ")";
    if (faults.size() < 10) {
      const auto wide = testsupport::windowOrigin(rec, played, from, kWindow, lag - 5 * kRate, lag + 5 * kRate);
      if (wide.coefficient >= 0.7) {
        f << ": it holds what was played at world " << ms(static_cast<int64_t>(from) + wide.lag) << " ms, "
          << ms(std::llabs(wide.lag - lag)) << " ms " << (wide.lag > lag ? "early" : "late");
      }
    }
    faults.push_back(f.str());
  }
  return faults;
}

// Records both sources while `stalls` happen, with a pause from `pauseAtMs`
// to `resumeAtMs` after the helper is ready when they are set, and holds
// each source's every segment to where its audio was played.
void expectEveryInstantInPlace(const std::vector<Stall>& stalls, std::optional<int64_t> pauseAtMs = std::nullopt,
                               std::optional<int64_t> resumeAtMs = std::nullopt) {
  CaptureSession s(kBothSources, stallWorld(stalls));
  s.waitFor("helper_ready");
  const auto ready = std::chrono::steady_clock::now();
  if (pauseAtMs && resumeAtMs) {
    std::this_thread::sleep_until(ready + std::chrono::milliseconds(*pauseAtMs));
    s.send({{"type", "pause"}, {"request_id", "p"}, {"source", "all"}});
    s.waitFor("pause_fence_complete");
    std::this_thread::sleep_until(ready + std::chrono::milliseconds(*resumeAtMs));
    s.send({{"type", "resume"}, {"request_id", "r"}, {"source", "all"}});
    s.waitFor("resume_fence_complete");
  }
  int64_t lastStallEndMs = 0;
  for (const auto& st : stalls) lastStallEndMs = std::max(lastStallEndMs, st.atMs + st.durationMs);
  std::this_thread::sleep_until(ready +
                                std::chrono::milliseconds(std::max(lastStallEndMs, resumeAtMs.value_or(0)) + 2000));
  s.send({{"type", "stop"}, {"request_id", "s"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  // What one buffer of each holds: the mic's tap buffer, the speakers' IO cycle.
  const json tap = s.eventsOfType("first_frame_format").at(0);
  const double micBufferMs = tap["frames"].get<double>() * 1000 / tap["sample_rate"].get<double>();
  for (const Played& p : {kMicPlays, kSpeakersPlay}) {
    const double bufferMs = p.source == "mic" ? micBufferMs : kSpeakerBufferFrames * 1000.0 / 48000;
    const auto played = playedBy(p);
    const auto closed = ofSource(s.eventsOfType("segment_closed"), p.source);
    // One segment a run (a rebuild a loaded machine may bring about adds
    // one, placed the same way).
    ASSERT_GE(closed.size(), pauseAtMs ? 2u : 1u) << p.source << ":\n" << s.joined();
    std::vector<std::string> faults;
    size_t windowsHeard = 0;
    int64_t coveredToMs = 0;
    for (const auto& c : closed) {
      const auto more =
          placementFaults(s.sessionDir() / c["path"].get<std::string>(), played, p.device, windowsHeard, coveredToMs);
      faults.insert(faults.end(), more.begin(), more.end());
    }
    std::string text;
    for (const auto& f : faults) text += "  " + f + "\n";
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults of " << p.source << ":\n" << text;
    // Not judged on next to nothing: the recording reaches past the last
    // stall, and most of it is audio.
    EXPECT_GT(coveredToMs, lastStallEndMs + 500) << p.source;
    int64_t frames = 0;
    for (const auto& c : closed) frames += c["frames"].get<int64_t>();
    EXPECT_GT(static_cast<int64_t>(windowsHeard) * kWindow, frames / 2) << p.source << ": " << s.joined();
    if (pauseAtMs) continue;
    // The stalls happened while recording: what did not come is silence,
    // at least the longest stall less the buffer the device delivers
    // after it (a loaded machine only adds to it, and may start a stall
    // late, which is why its instants are not held to).
    int64_t longestMs = 0;
    for (const auto& st : stalls) {
      if (st.device == p.device) longestMs = std::max(longestMs, st.durationMs);
    }
    int64_t silenceMs = 0;
    for (const auto& c : closed) silenceMs += c["silence_injected_ms"].get<int64_t>();
    EXPECT_GE(static_cast<double>(silenceMs), static_cast<double>(longestMs) - bufferMs - 1)
        << p.source << ": " << s.joined();
  }
}

TEST(StalledDevices, AfterOneStallEveryInstantLandsInPlace) {
  expectEveryInstantInPlace({{"Mic", 3000, 300}, {"Speakers", 3500, 150}});
}

TEST(StalledDevices, AfterTwoStallsInARowEveryInstantLandsInPlace) {
  expectEveryInstantInPlace({{"Mic", 3000, 300}, {"Mic", 3400, 300}, {"Speakers", 3500, 150}, {"Speakers", 3670, 150}});
}

TEST(StalledDevices, AfterTwoOverlappingStallsEveryInstantLandsInPlace) {
  expectEveryInstantInPlace({{"Mic", 3000, 500}, {"Mic", 3300, 500}, {"Speakers", 3500, 150}, {"Speakers", 3600, 150}});
}

TEST(StalledDevices, AroundAStallDuringAPauseEveryInstantLandsInPlace) {
  expectEveryInstantInPlace({{"Mic", 3000, 300}, {"Speakers", 3300, 150}}, 2000, 4500);
}

}  // namespace
