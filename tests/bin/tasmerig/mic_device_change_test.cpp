// The microphone follows device changes while a recording runs: a new
// input, a format change of the same one, a route storm, a follow-back to a
// device that just went away, engines that never start, a pause and changes
// made during one, a USB mic that comes and goes around a pause, the only
// mic unplugged and plugged back, and stops that meet a reconnect; read
// from the helper's events and segments, then finalised by kelvaro.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "segment_format/segment_format.h"
#include "tests/support/audio_analysis.h"
#include "tests/support/capture_session.h"
#include "tests/support/process.h"
#include "tests/support/session_checks.h"
#include "tests/support/sim_world.h"

namespace {

using json = nlohmann::json;
using testsupport::CaptureSession;
using testsupport::expectSealedAndEnded;
using testsupport::finalise;
using testsupport::findFrom;
using testsupport::ofSource;
using testsupport::ofType;
using testsupport::segmentClosed;
using testsupport::timelineMs;
using testsupport::traces;
namespace fs = std::filesystem;

using testsupport::builtInMic;

json input(const std::string& uid, const std::string& name, const char* transport, int rate, json signal) {
  return {{"uid", uid},           {"name", name},        {"transport", transport},
          {"nominal_rate", rate}, {"input_channels", 1}, {"signal", std::move(signal)}};
}
json headset() { return input("Headset", "AirPods Pro", "blue", 16000, {{"type", "noise"}, {"amplitude", 0.1}}); }
json usbMic() { return input("UsbMic", "USB Microphone", "usb ", 44100, {{"type", "noise"}, {"amplitude", 0.2}}); }
json speakers() { return testsupport::builtInSpeakers(); }

json at(int64_t ms, const std::string& action, json fields) {
  return testsupport::worldEvent(ms, action, std::move(fields));
}
json defaultInput(int64_t ms, const std::string& uid) { return at(ms, "set_default_input", {{"device", uid}}); }

json world(json devices, json events, json faults = json::array()) {
  return testsupport::worldWithBuiltInDefaults(std::move(devices), std::move(events), std::move(faults));
}

CaptureSession record(const json& scenario) {
  return CaptureSession({"--include-system", "true"}, scenario, {{"VORLANTHEA_ROUTE_TRACE", "1"}});
}

// The next event of the type and source.
json waitForOf(CaptureSession& s, const std::string& type, const std::string& source,
               std::chrono::seconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = s.waitFor(type, timeout);
    if (e.empty() || e.value("source", e.value("src", "")) == source) return e;
  }
  return json::object();
}

void recordSomeMore(CaptureSession& s, int micLevels) {
  for (int seen = 0; seen < micLevels;) {
    auto e = s.waitFor("level");
    if (e.empty()) return;
    if (e["source"] == "mic") ++seen;
  }
}

void stop(CaptureSession& s) { s.send({{"type", "stop"}, {"request_id", "stop"}}); }

// Asks for heartbeats until the helper has been up for `ms`, so that a
// change the world scripts for then has happened.
void waitForUptime(CaptureSession& s, int64_t ms) {
  for (int id = 1;; ++id) {
    s.send({{"type", "heartbeat"}, {"id", id}});
    auto beat = s.waitFor("heartbeat");
    if (beat.empty() || beat.value("uptime_ms", int64_t{0}) >= ms) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// The next warning with the code.
json waitForWarning(CaptureSession& s, const std::string& code) {
  for (;;) {
    auto w = s.waitFor("warning", std::chrono::seconds(30));
    if (w.empty() || w.value("code", "") == code) return w;
  }
}

// The longest run of digital silence inside any one mic segment: what the
// writer placed where the mic delivered nothing.
int64_t longestMicSilenceMs(const CaptureSession& s) {
  size_t longest = 0;
  for (const auto& f : fs::directory_iterator(s.sessionDir() / "mic")) {
    if (f.path().extension() != ".caf") continue;
    size_t run = 0;
    for (const auto sample : testsupport::cafSamples(f.path())) {
      run = sample == 0 ? run + 1 : 0;
      longest = std::max(longest, run);
    }
  }
  return static_cast<int64_t>(longest * 1000 / 24000);
}

// The longest the helper took to follow a mic change, by its own stamps:
// from the first notice of it to the first frames of the engine it built.
// A loaded machine stretches this, and the silence with it.
int64_t longestMicFollowMs(const CaptureSession& s) {
  int64_t since = -1;  // none
  int64_t longest = 0;
  for (const auto& e : s.eventsOfType("route_trace")) {
    if (e.value("source", "") != "mic" || !e.contains("ts")) continue;
    const std::string stage = e.value("stage", "");
    const int64_t ts = e["ts"].get<int64_t>();
    if (stage == "mic_generation_first_frames") {
      if (since >= 0) longest = std::max(longest, (ts - since) / 1'000'000);
      since = -1;
    } else if (since < 0 && (stage.starts_with("mic_config_") || stage.starts_with("mic_reconnect_"))) {
      since = ts;
    }
  }
  return longest;
}

// The finalised mic track lasts as long as the system track beside it.
void expectAlignedTracks(const CaptureSession& s) {
  auto r = finalise(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const int64_t micMs = timelineMs(s.sessionDir() / "mic_timeline.caf");
  const int64_t systemMs = timelineMs(s.sessionDir() / "system_timeline.caf");
  EXPECT_GT(micMs, 3000);
  EXPECT_NEAR(static_cast<double>(micMs), static_cast<double>(systemMs), 600.0);
}

TEST(MicDeviceChange, ABluetoothHeadsetTakesOverAtItsTelephonyRate) {
  auto s = record(world({builtInMic(), speakers(), headset()}, {defaultInput(4000, "Headset")}));
  s.waitFor("helper_ready");
  waitForOf(s, "source_recovered", "mic");
  s.waitFor("device_changed");
  recordSomeMore(s, 8);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  const size_t reconnecting = findFrom(events, 0, ofType("source_reconnecting"));
  ASSERT_LT(reconnecting, events.size()) << s.joined();
  EXPECT_EQ(events[reconnecting], (json{{"type", "source_reconnecting"},
                                        {"source", "mic"},
                                        {"reason", "input_device_changed"},
                                        {"sample_rate", 16000},
                                        {"channels", 1}}));
  const size_t sealed = findFrom(events, reconnecting, segmentClosed("mic", 1));
  const size_t opened = findFrom(events, sealed, [](const json& e) {
    return e.value("type", "") == "segment_opened" && e.value("source", "") == "mic";
  });
  const size_t format = findFrom(events, opened, ofType("tap_format_change"));
  const size_t change = findFrom(events, format, ofType("device_change"));
  const size_t recovered = findFrom(events, change, ofType("source_recovered"));
  const size_t debounced = findFrom(events, change, ofType("device_changed"));
  ASSERT_LT(recovered, events.size()) << s.joined();
  ASSERT_LT(debounced, events.size()) << s.joined();
  EXPECT_EQ(events[opened]["index"], 2);
  EXPECT_EQ(events[format]["from"]["sample_rate"], 48000.0);
  EXPECT_EQ(events[format]["to"]["sample_rate"], 16000.0);
  EXPECT_EQ(events[change], (json{{"type", "device_change"},
                                  {"src", "mic"},
                                  {"from",
                                   {{"uid", "Mic"},
                                    {"name", "MacBook Pro Microphone"},
                                    {"route_kind", "builtin_mic"},
                                    {"native_rate", 48000},
                                    {"native_channels", 1}}},
                                  {"to",
                                   {{"uid", "Headset"},
                                    {"name", "AirPods Pro"},
                                    {"route_kind", "bluetooth_hfp"},
                                    {"native_rate", 16000},
                                    {"native_channels", 1}}},
                                  {"gap_ms", 0},
                                  {"canonical_preserved", true}}));
  EXPECT_EQ(events[recovered],
            (json{{"type", "source_recovered"}, {"source", "mic"}, {"sample_rate", 16000}, {"channels", 1}}));
  EXPECT_EQ(events[debounced], (json{{"type", "device_changed"},
                                     {"source", "mic"},
                                     {"from_class", "built_in_mic"},
                                     {"to_class", "bluetooth_mic"}}));
  EXPECT_TRUE(s.eventsOfType("source_failed").empty());

  // A hands-free headset records at unity gain, in a new generation.
  auto gain = traces(events, "mic_reconnect_gain_selected");
  ASSERT_EQ(gain.size(), 1u);
  EXPECT_EQ(gain[0]["fields"]["capture_gain"], 1.0);
  auto advanced = traces(events, "mic_reconnect_generation_advanced");
  ASSERT_EQ(advanced.size(), 1u);
  EXPECT_EQ(advanced[0]["fields"]["new_generation"], 2);
  // The recovery that is to prove the fresh engine begins before the engine
  // is reported started, and its graph starts after that.
  std::vector<std::string> road;
  for (const auto& t : s.eventsOfType("route_trace")) {
    const std::string stage = t["stage"];
    if (t.value("source", "") == "mic" &&
        (stage == "mic_reconnect_writer_opened" || stage == "source_recovery_pending" ||
         stage == "mic_reconnect_engine_started" || stage == "source_recovery_graph_started")) {
      road.push_back(stage);
    }
  }
  EXPECT_EQ(road, (std::vector<std::string>{"mic_reconnect_writer_opened", "source_recovery_pending",
                                            "mic_reconnect_engine_started", "source_recovery_graph_started"}));

  const auto micSegments = ofSource(s.eventsOfType("segment_closed"), "mic");
  ASSERT_EQ(micSegments.size(), 2u);
  EXPECT_EQ(micSegments[0]["native_rate_start"], 48000);
  EXPECT_EQ(micSegments[1]["native_rate_start"], 16000);
  EXPECT_GT(micSegments[1]["frames"].get<int64_t>(), 24000);
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

// A format change of the built-in mic, at `atMs` of the world, to `rate`.
// With `backAtMs`, the mic went to a USB mic at 2 s and the default input
// came back to the built-in mic at `backAtMs`, before the change.
struct FormatChange {
  int64_t atMs;
  int rate;
  int64_t backAtMs = 0;
};

void PrintTo(const FormatChange& c, std::ostream* os) {
  *os << c.rate << " Hz at " << c.atMs << " ms";
  if (c.backAtMs > 0) *os << ", back from a USB mic at " << c.backAtMs << " ms";
}

class MicFormatChange : public ::testing::TestWithParam<FormatChange> {};

TEST_P(MicFormatChange, AFormatChangeOfTheSameInputIsARouteVariance) {
  const FormatChange change = GetParam();
  const bool switched = change.backAtMs > 0;
  json devices = {builtInMic(), speakers()};
  json changes = {at(change.atMs, "set_nominal_rate", {{"device", "Mic"}, {"rate", change.rate}})};
  if (switched) {
    devices.push_back(usbMic());
    changes.push_back(defaultInput(2000, "UsbMic"));
    changes.push_back(defaultInput(change.backAtMs, "Mic"));
  }
  auto s = record(world(devices, changes));
  s.waitFor("helper_ready");
  waitForUptime(s, change.atMs + 4500);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  const auto events = s.events();

  // The change is the mic's last reconnect (after the switch to the USB mic
  // and the one back, if any), and fresh frames at its rate prove it.
  const size_t reconnects = switched ? 3 : 1;
  auto reconnecting = ofSource(s.eventsOfType("source_reconnecting"), "mic");
  ASSERT_EQ(reconnecting.size(), reconnects) << s.joined();
  EXPECT_EQ(reconnecting.back()["reason"], "input_format_changed");
  EXPECT_EQ(reconnecting.back()["sample_rate"], change.rate);
  auto ofMic = [](const std::string& type) {
    return [type](const json& e) { return e.value("type", "") == type && e.value("source", "") == "mic"; };
  };
  size_t lastReconnect = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (ofMic("source_reconnecting")(events[i])) lastReconnect = i;
  }
  const size_t recovered = findFrom(events, lastReconnect, ofMic("source_recovered"));
  ASSERT_LT(recovered, events.size()) << s.joined();
  EXPECT_EQ(events[recovered]["sample_rate"], change.rate);
  auto formats = s.eventsOfType("tap_format_change");
  ASSERT_EQ(formats.size(), reconnects);
  EXPECT_EQ(formats.back()["to"]["sample_rate"], static_cast<double>(change.rate));
  const auto micSegments = ofSource(s.eventsOfType("segment_closed"), "mic");
  if (switched) {
    // What the mic records last is the built-in mic at its new rate.
    ASSERT_FALSE(micSegments.empty());
    EXPECT_EQ(micSegments.back()["native_rate_end"], change.rate);
  } else {
    EXPECT_EQ(ofSource(s.eventsOfType("source_recovered"), "mic").size(), 1u) << s.joined();
    auto variance = s.eventsOfType("route_variance");
    ASSERT_EQ(variance.size(), 1u);
    EXPECT_EQ(variance[0],
              (json{{"type", "route_variance"},
                    {"src", "mic"},
                    {"device_uid", "Mic"},
                    {"from", {{"native_rate", 48000}, {"native_channels", 1}, {"route_kind", "builtin_mic"}}},
                    {"to", {{"native_rate", change.rate}, {"native_channels", 1}, {"route_kind", "builtin_mic"}}},
                    {"canonical_preserved", true},
                    {"seg_sealed", true}}));
    EXPECT_TRUE(s.eventsOfType("device_change").empty());
    ASSERT_EQ(micSegments.size(), 2u);
    EXPECT_EQ(micSegments[1]["native_rate_start"], change.rate);
  }
  // The mic records to the end: at most the moment the change takes to be
  // followed is silent, even when it came as an engine started.
  // (Or, on a loaded machine, as long as the helper's stamps show it took,
  // and one tap buffer.)
  EXPECT_LE(longestMicSilenceMs(s), std::max<int64_t>(1000, longestMicFollowMs(s) + 100)) << s.joined();
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

// Later on, and as the engine has just started (a headset changing its
// profile as the recording begins), up and down; and up and down a quarter
// of a second after the mic came back from a USB mic, inside the half second
// after its engine restarted (the switch back lands 0.75 s after the default
// input named the built-in mic again).
INSTANTIATE_TEST_SUITE_P(MicDeviceChange, MicFormatChange,
                         ::testing::Values(FormatChange{3000, 44100}, FormatChange{300, 96000},
                                           FormatChange{300, 16000}, FormatChange{6000, 96000, 5000},
                                           FormatChange{6000, 16000, 5000}));

// Engines that never start again from 2.5 s on, and the input `events`.
void expectTheMicFailedAfterFiveAttemptsAndTheSessionWentOn(const json& events) {
  auto s = record(world({builtInMic(), speakers(), usbMic()}, events,
                        json::array({{{"call", "engine_start"}, {"after_ms", 2500}, {"times", -1}}})));
  s.waitFor("helper_ready");
  auto failed = waitForOf(s, "source_failed", "mic");
  EXPECT_EQ(failed, (json{{"type", "source_failed"},
                          {"source", "mic"},
                          {"reason", "no_valid_input_format_after_device_change"},
                          {"recoverable", true}}));
  // The system audio goes on.
  for (int levels = 0; levels < 8;) {
    auto e = s.waitFor("level");
    if (e.empty()) break;
    if (e["source"] == "system") ++levels;
  }
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  std::vector<int64_t> attempts;
  for (const auto& e : ofSource(s.eventsOfType("source_reconnecting"), "mic")) {
    if (e["reason"] == "engine_start_failed") {
      attempts.push_back(e["attempt"].get<int64_t>());
      EXPECT_FALSE(e["detail"].get<std::string>().empty());
    }
  }
  EXPECT_EQ(attempts, (std::vector<int64_t>{1, 2, 3, 4, 5})) << s.joined();
  EXPECT_EQ(s.eventsOfType("source_failed").size(), 1u);
  // The old segment was sealed before the attempts; none opened after.
  const auto micSegments = ofSource(s.eventsOfType("segment_closed"), "mic");
  ASSERT_EQ(micSegments.size(), 1u);
  EXPECT_EQ(ofSource(s.eventsOfType("segment_opened"), "mic").size(), 1u);
  const auto end = s.eventsOfType("session_end").at(0);
  EXPECT_EQ(end["mic_health_source_failed"], true);
  EXPECT_EQ(end["system_health_source_failed"], false);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(MicDeviceChange, AnEngineThatNeverStartsFailsTheMicAfterFiveAttemptsAndTheSessionGoesOn) {
  expectTheMicFailedAfterFiveAttemptsAndTheSessionWentOn(json::array({defaultInput(3000, "UsbMic")}));
}

TEST(MicDeviceChange, AnInputGoneBeforeTheSwitchToItLeavesAMicThatCannotStartReportedFailed) {
  // The built-in mic's engine stopped when the USB mic became the input;
  // with the USB mic gone before the switch, it is started again, and the
  // host hears that it could not be.
  expectTheMicFailedAfterFiveAttemptsAndTheSessionWentOn(
      json::array({defaultInput(2500, "UsbMic"), at(2900, "remove_device", {{"device", "UsbMic"}})}));
}

TEST(MicDeviceChange, ASecondChangeInsideTheStormWindowRestartsTheEngineInPlace) {
  auto s =
      record(world({builtInMic(), speakers(), usbMic()}, {defaultInput(2000, "UsbMic"), defaultInput(11000, "Mic")}));
  s.waitFor("helper_ready");
  auto back = waitForOf(s, "device_change", "mic");
  ASSERT_EQ(back["to"]["uid"], "UsbMic");
  back = waitForOf(s, "device_change", "mic");
  EXPECT_EQ(back["to"]["uid"], "Mic");
  waitForOf(s, "source_recovered", "mic");
  recordSomeMore(s, 6);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  // The second change restarted the engine it had: no seal, no new engine.
  ASSERT_EQ(traces(events, "mic_route_storm_restart_existing_done").size(), 1u) << s.joined();
  EXPECT_EQ(traces(events, "mic_reconnect_fresh_engine_created").size(), 1u);
  EXPECT_EQ(ofSource(s.eventsOfType("segment_closed"), "mic").size(), 2u);  // the switch and the stop
  // One reconnect at a time: each begin is finished before the next.
  bool inFlight = false;
  for (const auto& t : s.eventsOfType("route_trace")) {
    const std::string stage = t["stage"];
    if (stage == "mic_reconnect_begin") {
      EXPECT_FALSE(inFlight) << s.joined();
      inFlight = true;
    } else if (stage == "mic_reconnect_engine_started" || stage == "mic_route_storm_restart_existing_done") {
      inFlight = false;
    }
  }
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

TEST(MicDeviceChange, ASystemJumpBackToADeviceThatJustWentAwayIsNotFollowed) {
  // Once the mic stayed on the built-in mic, that mic changes its rate.
  json scenario = world({builtInMic(), speakers(), headset()},
                        {defaultInput(2000, "Headset"), at(10500, "remove_device", {{"device", "Headset"}}),
                         at(18500, "add_device", {{"device", headset()}}), defaultInput(18600, "Headset"),
                         at(22500, "set_nominal_rate", {{"device", "Mic"}, {"rate", 96000}})});
  auto s = record(scenario);
  s.waitFor("helper_ready");
  auto suppressed = s.waitFor("device_followback_suppressed", std::chrono::seconds(40));
  EXPECT_EQ(suppressed, (json{{"type", "device_followback_suppressed"},
                              {"source", "mic"},
                              {"device_class", "bluetooth_mic"},
                              {"reason", "recently_disconnected"}}));
  waitForOf(s, "source_recovered", "mic");
  recordSomeMore(s, 8);
  waitForUptime(s, 22500 + 4500);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  // The mic went to the headset, back to the built-in mic when it was
  // removed, and stayed there when the headset came back.
  std::vector<std::string> devices;
  for (const auto& e : s.eventsOfType("device_change")) {
    if (e["src"] == "mic") devices.push_back(e["to"]["uid"]);
  }
  EXPECT_EQ(devices, (std::vector<std::string>{"Headset", "Mic"})) << s.joined();
  EXPECT_TRUE(s.eventsOfType("device_followback_revert_failed").empty());
  const size_t at = findFrom(events, 0, ofType("device_followback_suppressed"));
  for (size_t i = at; i < events.size(); ++i) {
    if (events[i].value("stage", "") == "mic_generation_format_recorded") {
      EXPECT_EQ(events[i]["fields"]["uid"], "Mic") << events[i].dump();
    }
  }
  // The rate change of the built-in mic the mic stayed on is a format
  // change of that mic, at its new rate: the headset, still the default
  // input, is neither announced nor turned away from again.
  EXPECT_EQ(s.eventsOfType("device_followback_suppressed").size(), 1u) << s.joined();
  const auto reconnecting = ofSource(s.eventsOfType("source_reconnecting"), "mic");
  ASSERT_FALSE(reconnecting.empty());
  EXPECT_EQ(reconnecting.back()["reason"], "input_format_changed") << reconnecting.back().dump();
  EXPECT_EQ(reconnecting.back()["sample_rate"], 96000) << reconnecting.back().dump();
  const auto formats = s.eventsOfType("tap_format_change");
  ASSERT_FALSE(formats.empty());
  EXPECT_EQ(formats.back()["to"]["sample_rate"], 96000.0);
  const auto recovered = ofSource(s.eventsOfType("source_recovered"), "mic");
  ASSERT_FALSE(recovered.empty());
  EXPECT_EQ(recovered.back()["sample_rate"], 96000);
  // What the mic records last is the built-in mic's tone at its gain, at
  // its new rate.
  const auto micSegments = ofSource(s.eventsOfType("segment_closed"), "mic");
  ASSERT_FALSE(micSegments.empty());
  EXPECT_NEAR(micSegments.back()["peak"].get<double>(), 0.4, 0.05);
  EXPECT_EQ(micSegments.back()["native_rate_end"], 96000);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(MicDeviceChange, AReconnectWhilePausedOpensNoSegmentUntilResume) {
  // The new input stalls: its recovery times out and the retry rebuilds
  // the mic while the host has paused.
  auto s =
      record(world({builtInMic(), speakers(), usbMic()},
                   {defaultInput(2000, "UsbMic"), at(2400, "stall", {{"device", "UsbMic"}, {"duration_ms", 7600}})}));
  s.waitFor("helper_ready");
  waitForOf(s, "device_change", "mic");
  s.send({{"type", "pause"}, {"request_id", "p"}, {"source", "all"}});
  s.waitFor("pause_fence_complete");
  // The retry's fresh engine.
  for (;;) {
    auto t = s.waitFor("route_trace", std::chrono::seconds(30));
    if (t.empty() || t["stage"] == "mic_reconnect_engine_started") break;
  }
  s.send({{"type", "resume"}, {"request_id", "r"}, {"source", "all"}});
  s.waitFor("resume_fence_complete");
  waitForOf(s, "source_recovered", "mic");
  recordSomeMore(s, 8);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  const size_t paused = findFrom(events, 0, ofType("pause_fence_complete"));
  auto retries = traces(events, "mic_recovery_retry");
  ASSERT_EQ(retries.size(), 1u) << s.joined();
  const size_t rebuilt =
      findFrom(events, paused, [](const json& e) { return e.value("stage", "") == "mic_reconnect_engine_started"; });
  ASSERT_LT(rebuilt, events.size());
  // The rebuild while paused opened nothing and proved nothing...
  for (size_t i = paused; i <= rebuilt; ++i) {
    EXPECT_NE(events[i].value("type", ""), "segment_opened") << events[i].dump();
    EXPECT_NE(events[i].value("type", ""), "source_recovered") << events[i].dump();
    EXPECT_NE(events[i].value("stage", ""), "mic_reconnect_writer_opened") << events[i].dump();
  }
  // ...the resume opened the mic's next segment, and the proof came after.
  const size_t reopened = findFrom(events, rebuilt, [](const json& e) {
    return e.value("type", "") == "segment_opened" && e.value("source", "") == "mic";
  });
  const size_t resumed = findFrom(events, rebuilt, ofType("resume_fence_complete"));
  const size_t recovered = findFrom(events, resumed, ofType("source_recovered"));
  EXPECT_LT(reopened, resumed);
  EXPECT_LT(recovered, events.size());
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

TEST(MicDeviceChange, InputChangesWhilePausedAreRecordedAfterResume) {
  // A new rate of the mic (the engine's configuration notice) in one pause,
  // a new default input in the next.
  auto s =
      record(world({builtInMic(), speakers(), usbMic()},
                   {at(3000, "set_nominal_rate", {{"device", "Mic"}, {"rate", 32000}}), defaultInput(9000, "UsbMic")}));
  s.waitFor("helper_ready");
  auto pauseUntil = [&](int64_t uptimeMs, const std::string& id) {
    s.send({{"type", "pause"}, {"request_id", "p" + id}, {"source", "all"}});
    s.waitFor("pause_fence_complete");
    waitForUptime(s, uptimeMs);
    s.send({{"type", "resume"}, {"request_id", "r" + id}, {"source", "all"}});
    s.waitFor("resume_fence_complete");
  };
  pauseUntil(3500, "1");
  const auto variance = waitForOf(s, "route_variance", "mic");
  ASSERT_FALSE(waitForOf(s, "source_recovered", "mic").empty()) << s.joined();
  pauseUntil(9500, "2");
  const auto change = waitForOf(s, "device_change", "mic");
  ASSERT_FALSE(waitForOf(s, "source_recovered", "mic").empty()) << s.joined();
  recordSomeMore(s, 16);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  // Each change came while paused and was followed once the mic recorded again.
  EXPECT_EQ(variance.value("to", json::object()).value("native_rate", 0), 32000) << s.joined();
  EXPECT_EQ(change.value("to", json::object()).value("uid", ""), "UsbMic");
  const size_t secondResume = findFrom(events, 0, [](const json& e) {
    return e.value("request_id", "") == "r2" && e["type"] == "resume_fence_complete";
  });
  const size_t noticed = findFrom(events, 0, [](const json& e) {
    return e.value("stage", "") == "default_input_notification" && e["fields"].value("new_uid", "") == "UsbMic";
  });
  EXPECT_LT(secondResume, noticed);
  ASSERT_LT(noticed, events.size());
  // The route settled while paused: the resume does not wait for it again.
  const size_t deferred =
      findFrom(events, noticed, [](const json& e) { return e.value("stage", "") == "mic_reconnect_deferred"; });
  ASSERT_LT(deferred, events.size());
  EXPECT_LT(events[deferred]["fields"]["settle_delay_ms"].get<int64_t>(), 750);
  // The mic recorded each new input: the mic at its new rate, then (the
  // second change restarts the engine inside the storm window, in the same
  // segment) the USB mic.
  const auto micSegments = ofSource(s.eventsOfType("segment_closed"), "mic");
  const auto atNewRate = std::find_if(micSegments.begin(), micSegments.end(), [](const json& e) {
    return e["native_rate_start"] == 32000 && e["native_rate_end"] == 32000;
  });
  ASSERT_NE(atNewRate, micSegments.end()) << s.joined();
  EXPECT_GT((*atNewRate)["frames"].get<int64_t>(), 0);
  EXPECT_NEAR((*atNewRate)["peak"].get<double>(), 0.4, 0.05);
  EXPECT_EQ(micSegments.back()["native_rate_end"], 44100);
  EXPECT_GT(micSegments.back()["frames"].get<int64_t>(), 24000);
  EXPECT_GT(micSegments.back()["peak"].get<double>(), 0.5);
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

// The steady-clock instant of the helper's uptime 0, read from a heartbeat.
std::chrono::steady_clock::time_point uptimeZero(CaptureSession& s) {
  s.send({{"type", "heartbeat"}, {"id", 0}});
  const auto beat = s.waitFor("heartbeat");
  return std::chrono::steady_clock::now() - std::chrono::milliseconds(beat.value("uptime_ms", int64_t{0}));
}

TEST(MicDeviceChange, AUsbMicThatComesAndGoesAroundAPauseLeavesTheBuiltInMicRecording) {
  // A USB mic is plugged in and made the input, then unplugged; plugged in
  // and made the input again shortly before the host pauses, it is gone
  // again just after the host resumes.
  auto s =
      record(world({builtInMic(), speakers()},
                   {at(1120, "add_device", {{"device", usbMic()}}), defaultInput(1430, "UsbMic"),
                    at(3320, "remove_device", {{"device", "UsbMic"}}), at(9280, "add_device", {{"device", usbMic()}}),
                    defaultInput(9510, "UsbMic"), at(11990, "remove_device", {{"device", "UsbMic"}})}));
  s.waitFor("helper_ready");
  const auto zero = uptimeZero(s);
  auto hostAt = [&](int64_t ms, const std::string& type, const std::string& id) {
    std::this_thread::sleep_until(zero + std::chrono::milliseconds(ms));
    s.send({{"type", type}, {"request_id", id}, {"source", "all"}});
  };
  hostAt(6000, "pause", "p1");
  hostAt(8360, "resume", "r1");
  hostAt(10090, "pause", "p2");
  hostAt(11930, "resume", "r2");
  std::this_thread::sleep_until(zero + std::chrono::milliseconds(16000));
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  // The mic follows the input there is: at no time is it silent for longer
  // than a route takes to settle (0.75 s) and half a second.
  EXPECT_LE(longestMicSilenceMs(s), 750 + 500) << s.joined();
  EXPECT_TRUE(s.eventsOfType("source_failed").empty()) << s.joined();
  for (const auto& w : s.eventsOfType("warning")) EXPECT_NE(w.value("code", ""), "no_input_device") << w.dump();
  // The USB mic back within the minute is not followed, and the mic says
  // so and does so: it stays on the built-in mic, whose tone it records.
  const size_t suppressed = findFrom(events, 0, ofType("device_followback_suppressed"));
  ASSERT_LT(suppressed, events.size()) << s.joined();
  for (size_t i = suppressed; i < events.size(); ++i) {
    if (events[i].value("type", "") == "device_change") {
      EXPECT_NE(events[i]["to"].value("uid", ""), "UsbMic") << events[i].dump();
    }
    if (events[i].value("type", "") == "segment_closed" && events[i].value("source", "") == "mic") {
      EXPECT_NEAR(events[i]["peak"].get<double>(), 0.4, 0.05) << events[i].dump();
    }
  }
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

TEST(MicDeviceChange, AMicUnpluggedAndPluggedBackIsRecordedAgain) {
  // The built-in mic is the only input: without it there is no device at all.
  auto s = record(world({builtInMic(), speakers()}, {at(3000, "remove_device", {{"device", "Mic"}}),
                                                     at(7000, "add_device", {{"device", builtInMic()}})}));
  s.waitFor("helper_ready");
  EXPECT_FALSE(waitForWarning(s, "no_input_device").empty()) << s.joined();
  ASSERT_FALSE(waitForOf(s, "source_recovered", "mic").empty());
  recordSomeMore(s, 16);
  stop(s);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  const size_t gone = findFrom(events, 0, [](const json& e) { return e.value("code", "") == "no_input_device"; });
  const size_t reopened = findFrom(events, gone, [](const json& e) {
    return e.value("type", "") == "segment_opened" && e.value("source", "") == "mic";
  });
  ASSERT_LT(reopened, events.size()) << s.joined();
  EXPECT_LT(findFrom(events, reopened, ofType("source_recovered")), events.size());
  // The segment opened after it holds the returned mic's tone at its gain.
  const size_t sealed = findFrom(events, reopened, segmentClosed("mic", events[reopened]["index"].get<int64_t>()));
  ASSERT_LT(sealed, events.size()) << s.joined();
  EXPECT_GT(events[sealed]["frames"].get<int64_t>(), 24000);
  EXPECT_NEAR(events[sealed]["peak"].get<double>(), 0.4, 0.05);
  expectSealedAndEnded(s);
  expectAlignedTracks(s);
}

void stopDuringAReconnect(bool byKill) {
  auto s = record(world({builtInMic(), speakers(), usbMic()}, {defaultInput(3000, "UsbMic")},
                        json::array({{{"call", "engine_start"}, {"after_ms", 2500}, {"times", -1}}})));
  s.waitFor("helper_ready");
  // Between the fresh-engine attempts.
  for (;;) {
    auto e = waitForOf(s, "source_reconnecting", "mic");
    if (e.empty() || e.value("attempt", 0) == 2) break;
  }
  if (byKill) {
    s.child().sendSignal(SIGKILL);
    ASSERT_EQ(s.finishKeepingInput().termSignal, SIGKILL);
    // A crashed host has no manifest: kelvaro recovers from the files.
    int64_t framesOnDisk = 0;
    for (const auto& f : fs::directory_iterator(s.sessionDir() / "mic")) {
      if (f.path().extension() == ".caf") {
        framesOnDisk += (static_cast<int64_t>(fs::file_size(f.path())) - segment_format::kHeaderBytes) / 2;
      }
    }
    testsupport::RunOptions o;
    o.args = {s.sessionDir().string()};
    o.timeoutSeconds = 120;
    auto r = testsupport::runProgram(VR_KELVARO_PATH, o);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_GE(timelineMs(s.sessionDir() / "mic_timeline.caf"), framesOnDisk * 1000 / 24000 - 1);
    return;
  }
  stop(s);
  ASSERT_EQ(s.finishKeepingInput().exitCode, 0) << s.joined();
  EXPECT_TRUE(s.eventsOfType("source_failed").empty());
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(MicDeviceChange, AStopDuringAReconnectEndsTheSessionOnce) { stopDuringAReconnect(false); }
TEST(MicDeviceChange, AKillDuringAReconnectLosesNoFrameOnDisk) { stopDuringAReconnect(true); }

}  // namespace
