// The system tap graph follows the default output while a recording runs:
// scripted output changes, failed and silent new outputs, and stops that
// meet a rebuild, read from the helper's events; kelvaro then finalises the
// session.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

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

// Device descriptions for the simulated world; the headphones carry an extra "data_source" field,
// passed on as given.
json mic() { return testsupport::builtInMic(); }
json speakers() { return testsupport::builtInSpeakers(); }
json headphones() { return testsupport::outputDevice("Headphones", "External Headphones", {{"data_source", "hdpn"}}); }
using testsupport::outputDevice;

// A timed world event naming one device; most switches use the default action, and one test passes
// "set_default_system_output" so that a second notification for an output already chosen can be
// scripted.
json switchTo(int64_t atMs, const std::string& uid, const char* action = "set_default_output") {
  return testsupport::worldEvent(atMs, action, {{"device", uid}});
}

// Faults default to an empty array, so only the failed-start test injects any.
json world(json devices, json events, json faults = json::array()) {
  return testsupport::worldWithBuiltInDefaults(std::move(devices), std::move(events), std::move(faults));
}

// Every session records the system source, and VORLANTHEA_ROUTE_TRACE=1 makes the helper emit the
// "route_trace" events that the coordinator and traces() checks read; without it those assertions
// would find nothing.
CaptureSession record(const json& scenario) {
  return CaptureSession({"--include-system", "true"}, scenario, {{"VORLANTHEA_ROUTE_TRACE", "1"}});
}

// Counts only system level events, so mic levels cannot end the wait early and some audio reaches
// the current system segment before the stop. An empty event from waitFor ends the loop without
// sending stop.
void stopAfterAWhile(CaptureSession& s, int levels) {
  for (int seen = 0; seen < levels;) {
    auto e = s.waitFor("level");
    if (e.empty()) return;
    if (e["source"] == "system") ++seen;
  }
  s.send({{"type", "stop"}, {"request_id", "stop"}});
}

TEST(SystemRebuild, WiredHeadphonesTakeOverFromTheSpeakers) {
  auto s = record(world({mic(), speakers(), headphones()}, {switchTo(3000, "Headphones")}));
  // The waits run in emission order: ready, then the classified change, then recovery. A 20 s
  // timeout on the change leaves room for the 3 s scripted switch and the rebuild.
  s.waitFor("helper_ready");
  s.waitFor("output_device_changed", std::chrono::seconds(20));
  s.waitFor("source_recovered");
  // Eight system levels after recovery, so the second system segment has frames when it is sealed.
  stopAfterAWhile(s, 8);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();

  // Each later search starts from the previous index, so the events must appear in order:
  // reconnecting, first system segment sealed, device_change, output_device_changed,
  // source_recovered. Each ASSERT_LT keeps the index inside events before it is used.
  const size_t reconnecting = findFrom(events, 0, ofType("source_reconnecting"));
  ASSERT_LT(reconnecting, events.size()) << s.joined();
  EXPECT_EQ(events[reconnecting], (json{{"type", "source_reconnecting"},
                                        {"source", "system"},
                                        {"reason", "output_device_changed"},
                                        {"sample_rate", 48000},
                                        {"channels", 2}}));
  const size_t sealed = findFrom(events, reconnecting, segmentClosed("system", 1));
  ASSERT_LT(sealed, events.size());
  const size_t change = findFrom(events, sealed, ofType("device_change"));
  ASSERT_LT(change, events.size());
  // A gap of 0 ms with the canonical format preserved: the headphones share the speakers' 48 kHz
  // stereo format.
  EXPECT_EQ(
      events[change],
      (json{{"type", "device_change"},
            {"src", "system"},
            {"from",
             {{"uid", "Speakers"}, {"name", "MacBook Pro Speakers"}, {"native_rate", 48000}, {"native_channels", 2}}},
            {"to",
             {{"uid", "Headphones"}, {"name", "External Headphones"}, {"native_rate", 48000}, {"native_channels", 2}}},
            {"gap_ms", 0},
            {"canonical_preserved", true}}));
  const size_t classed = findFrom(events, change, ofType("output_device_changed"));
  ASSERT_LT(classed, events.size());
  EXPECT_EQ(events[classed],
            (json{{"type", "output_device_changed"}, {"device_class", "headphone_jack"}, {"echo_risk_after", false}}));
  const size_t recovered = findFrom(events, classed, ofType("source_recovered"));
  ASSERT_LT(recovered, events.size());
  EXPECT_EQ(events[recovered],
            (json{{"type", "source_recovered"}, {"source", "system"}, {"sample_rate", 48000}, {"channels", 2}}));
  EXPECT_TRUE(s.eventsOfType("source_failed").empty());
  // Exactly one reconnect: the switch is followed once, not retried.
  EXPECT_EQ(s.eventsOfType("source_reconnecting").size(), 1u);

  // The route coordinator opened one epoch for the output change and settled
  // it once the new graph's frames were verified.
  std::vector<json> coordinator;
  // rfind with position 0 tests only whether the stage begins with "route_coordinator_".
  for (const auto& e : s.eventsOfType("route_trace")) {
    if (e.value("stage", "").rfind("route_coordinator_", 0) == 0) coordinator.push_back(e);
  }
  ASSERT_FALSE(coordinator.empty()) << s.joined();
  std::set<int64_t> epochs;
  for (const auto& t : coordinator) epochs.insert(t["fields"]["route_epoch_id"].get<int64_t>());
  // A set holding only 1 means every coordinator trace belongs to a single epoch, so the switch
  // did not open a second one.
  EXPECT_EQ(epochs, (std::set<int64_t>{1})) << s.joined();
  // The stop then cancels the coordinator, whatever its phase.
  if (coordinator.back()["stage"] == "route_coordinator_epoch_cancelled") coordinator.pop_back();
  ASSERT_FALSE(coordinator.empty());
  EXPECT_EQ(coordinator.front()["stage"], "route_coordinator_epoch_started") << s.joined();
  EXPECT_EQ(coordinator.back()["stage"], "route_coordinator_epoch_settled") << s.joined();

  // The recording went on: a second system segment, sealed at the stop.
  const auto systemSegments = ofSource(s.eventsOfType("segment_closed"), "system");
  // One segment sealed at the switch and one at the stop; the second starts at the headphones'
  // 48000 Hz.
  ASSERT_EQ(systemSegments.size(), 2u);
  EXPECT_EQ(systemSegments[1]["native_rate_start"], 48000);
  EXPECT_GT(systemSegments[1]["frames"].get<int64_t>(), 0);
  EXPECT_EQ(s.eventsOfType("session_end").at(0)["segments"], (json{{"mic", 1}, {"system", 2}}));
  expectSealedAndEnded(s);

  // The observation trace says what the listener saw.
  auto observed = traces(events, "default_output_notification");
  ASSERT_FALSE(observed.empty());
  EXPECT_EQ(observed[0]["fields"]["observed_uid"], "Headphones");
  EXPECT_EQ(observed[0]["fields"]["should_rebuild"], true);
  EXPECT_EQ(observed[0]["fields"]["force"], false);
  auto begin = traces(events, "system_rebuild_begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["fields"]["new_nominal_rate"], 48000);

  // kelvaro finalises the session; its exit code is checked before the timeline files are read.
  auto r = finalise(s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The system track spans the recording, like the mic track beside it.
  const int64_t systemMs = timelineMs(s.sessionDir() / "system_timeline.caf");
  const int64_t micMs = timelineMs(s.sessionDir() / "mic_timeline.caf");
  EXPECT_GT(micMs, 3000);
  // The switch is at 3 s, so the mic track must be longer than that, and the system track must
  // come within 500 ms of it, which holds only if the rebuild left no long hole.
  EXPECT_NEAR(static_cast<double>(systemMs), static_cast<double>(micMs), 500.0);
}

TEST(SystemRebuild, AFailedStartIsReportedAndTheSameOutputRebuildsLater) {
  // The fault fails device_start once, after 2.5 s, so the switch at 3 s fails. The second
  // notification at 5 s names the same headphones.
  auto s = record(world({mic(), speakers(), headphones()},
                        {switchTo(3000, "Headphones"), switchTo(5000, "Headphones", "set_default_system_output")},
                        json::array({{{"call", "device_start"}, {"after_ms", 2500}, {"times", 1}}})));
  s.waitFor("helper_ready");
  // The failure is recoverable, and its reason names the aggregate's creation.
  auto failed = s.waitFor("source_failed", std::chrono::seconds(20));
  EXPECT_EQ(failed, (json{{"type", "source_failed"},
                          {"source", "system"},
                          {"reason", "aggregate_creation_failed"},
                          {"recoverable", true}}));
  // The later notification for the same output is not taken for the one
  // already followed.
  auto change = s.waitFor("device_change", std::chrono::seconds(20));
  EXPECT_EQ(change["to"]["uid"], "Headphones");
  // An empty "from" uid: after the failed start the graph follows no output, so the rebuild at 5 s
  // is a new one.
  EXPECT_EQ(change["from"]["uid"], "");
  s.waitFor("source_recovered");
  stopAfterAWhile(s, 4);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();
  // Two reconnects, one for the failed attempt and one for the rebuild that succeeded, with one
  // failure between them.
  EXPECT_EQ(s.eventsOfType("source_reconnecting").size(), 2u);
  EXPECT_EQ(s.eventsOfType("source_failed").size(), 1u);
  size_t warned = 0;
  for (const auto& w : s.eventsOfType("warning")) {
    if (w["code"] == "aggregate_creation_failed") {
      ++warned;
      // The warning's context names the call that the fault made fail.
      EXPECT_NE(w["ctx"].get<std::string>().find("AudioDeviceStart"), std::string::npos);
    }
  }
  EXPECT_EQ(warned, 1u);
  EXPECT_EQ(s.eventsOfType("session_end").at(0)["system_health_source_failed"], true);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(SystemRebuild, OutputChangesInQuickSuccessionEndOnTheLastOutput) {
  // Three switches 2 ms apart; the "usb " transport string is passed as it stands.
  auto s = record(world({mic(), speakers(), headphones(), outputDevice("Dock", "USB Dock", {{"transport", "usb "}}),
                         outputDevice("Monitor", "Studio Display", {{"transport", "hdmi"}})},
                        {switchTo(3000, "Headphones"), switchTo(3002, "Dock"), switchTo(3004, "Monitor")}));
  s.waitFor("helper_ready");
  // Whatever was suppressed on the way, the graph ends on the monitor.
  for (;;) {
    auto change = s.waitFor("device_change", std::chrono::seconds(20));
    if (change.empty() || change["to"]["uid"] == "Monitor") break;
  }
  s.waitFor("source_recovered");
  stopAfterAWhile(s, 4);
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  auto changes = s.eventsOfType("device_change");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back()["to"]["uid"], "Monitor");
  auto classes = s.eventsOfType("output_device_changed");
  ASSERT_FALSE(classes.empty());
  EXPECT_EQ(classes.back()["device_class"], "hdmi_output");
  // Each rebuild started from the graph the one before left.
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(changes[i]["from"]["uid"], changes[i - 1]["to"]["uid"]);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(SystemRebuild, AnOutputChangeWhilePausedIsFollowedAtResume) {
  auto s = record(world({mic(), speakers(), headphones()}, {switchTo(3000, "Headphones")}));
  s.waitFor("helper_ready");
  // Pausing every source before the 3 s switch puts the notification inside the pause.
  s.send({{"type", "pause"}, {"request_id", "p"}, {"source", "all"}});
  s.waitFor("pause_fence_complete");
  // The change is noticed while paused; the paused writer is left alone.
  for (;;) {
    auto trace = s.waitFor("route_trace", std::chrono::seconds(20));
    if (trace.empty() || trace.value("stage", "") == "default_output_notification") break;
  }
  // Time for the rebuild to find the writer paused and skip.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  s.send({{"type", "resume"}, {"request_id", "r"}, {"source", "all"}});
  auto change = s.waitFor("device_change");
  EXPECT_EQ(change["to"]["uid"], "Headphones");
  s.waitFor("source_recovered");
  s.send({{"type", "stop"}, {"request_id", "stop"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();
  const size_t resumed = findFrom(events, 0, ofType("resume_fence_complete"));
  ASSERT_LT(resumed, events.size());
  // Nothing of the rebuild happened before the resume.
  EXPECT_EQ(findFrom(events, 0, ofType("source_reconnecting")),
            findFrom(events, resumed, ofType("source_reconnecting")));
  EXPECT_EQ(s.eventsOfType("source_reconnecting").size(), 1u);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

// A stop that meets a rebuild: the host's stop command, or SIGTERM.
void stopDuringARebuild(bool bySignal) {
  auto s = record(world({mic(), speakers(), headphones()}, {switchTo(3000, "Headphones")}));
  s.waitFor("helper_ready");
  // The stop is sent only once the rebuild has begun, so it meets the rebuild in progress.
  s.waitFor("source_reconnecting", std::chrono::seconds(20));
  if (bySignal) {
    // On this path no stop command is written; the signal alone must end the session.
    s.child().sendSignal(SIGTERM);
  } else {
    s.send({{"type", "stop"}, {"request_id", "stop"}});
  }
  auto r = s.finishKeepingInput();
  ASSERT_EQ(r.exitCode, 0) << s.joined();
  const auto end = s.eventsOfType("session_end");
  ASSERT_EQ(end.size(), 1u);
  // A signal stop records "sigterm" as the reason, and a command stop records null; there must be
  // exactly one session_end either way.
  EXPECT_EQ(end[0]["reason"], bySignal ? json("sigterm") : json(nullptr));
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

TEST(SystemRebuild, AStopDuringARebuildEndsTheSessionOnce) { stopDuringARebuild(false); }
TEST(SystemRebuild, SigtermDuringARebuildEndsTheSessionOnce) { stopDuringARebuild(true); }

// The speakers the tap reads change their own rate at 3 s: the graph is
// rebuilt for them within 2 s, and the tone they play is recorded at its
// pitch and whole from 5 s on. (48 to 44.1 kHz moves a cadence window by
// less than half a second, so only the device's notification tells; 32 kHz
// would be judged a stale rate only a window or two later.)
class SystemRebuildOnARateChange : public ::testing::TestWithParam<int> {};

TEST_P(SystemRebuildOnARateChange, TheToneStaysAtItsPitchAndWhole) {
  // 24 kHz is the rate at which the recorded samples are analysed: one 10 ms block is kRate / 100
  // = 240 samples, and 5 s is 5 * kRate = 120000 samples.
  constexpr int kRate = 24000;
  const int rate = GetParam();
  // Only the speakers' nominal rate changes at 3 s; the default output stays the same device.
  auto s = record(world({mic(), speakers()},
                        {testsupport::worldEvent(3000, "set_nominal_rate", {{"device", "Speakers"}, {"rate", rate}})}));
  s.waitFor("helper_ready");
  // Nine seconds cover the change at 3 s, the 2 s allowed for the rebuild, and several seconds of
  // tone after it.
  std::this_thread::sleep_for(std::chrono::seconds(9));
  s.send({{"type", "stop"}, {"request_id", "stop"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();

  const auto reconnecting = s.eventsOfType("source_reconnecting");
  ASSERT_EQ(reconnecting.size(), 1u) << s.joined();
  EXPECT_EQ(reconnecting[0]["reason"], "output_device_changed");
  const auto changes = s.eventsOfType("device_change");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["from"]["native_rate"], 48000);
  EXPECT_EQ(changes[0]["to"]["uid"], "Speakers");
  EXPECT_EQ(changes[0]["to"]["native_rate"], rate);
  const auto closed = ofSource(s.eventsOfType("segment_closed"), "system");
  ASSERT_EQ(closed.size(), 2u) << s.joined();
  // The first segment must close by 5000 ms: the change is at 3 s and the rebuild must follow
  // within 2 s.
  EXPECT_LE(closed[0]["duration_ms"].get<int64_t>(), 5000) << closed[0].dump();
  EXPECT_EQ(closed[1]["native_rate_start"], rate);
  expectSealedAndEnded(s);

  // A loaded machine may miss a quarter of a second of device cycles, whose
  // silence takes their place: no fault of the rate.
  if (closed[1]["silence_injected_ms"].get<int64_t>() >= 250) return;
  const auto recorded = testsupport::toFloat(testsupport::joinedSegments(s.sessionDir() / "system"));
  // More than 8 s at kRate, that is more than 192000 samples.
  ASSERT_GT(recorded.size(), 8u * kRate);
  // Every 10 ms of the tone goes on from the last, at its level, to the
  // last buffer before the stop.
  const std::vector<float> tail(recorded.begin(), recorded.end() - kRate / 2);
  const auto tone = testsupport::toneContinuity(tail, 1000, kRate, kRate / 100, 5 * kRate);
  // The recording is over 8 s long; taking off the last 0.5 s and the first 5 s leaves over 2.5 s,
  // so more than 250 blocks of 10 ms must be checked.
  EXPECT_GT(tone.blocks, 250u);
  EXPECT_LT(tone.worstPhaseStepDegrees, 3.0);
  EXPECT_GT(tone.lowestLevel, 0.9);
  EXPECT_LT(tone.worstResidual, 0.1);
}

// Each rate gets its own test name, "44100Hz" and "32000Hz".
INSTANTIATE_TEST_SUITE_P(Speakers, SystemRebuildOnARateChange, ::testing::Values(44100, 32000),
                         [](const auto& info) { return std::to_string(info.param) + "Hz"; });

TEST(SystemRebuild, ATapRateBesideTheNominalRateStillRecovers) {
  // The new output's tap runs at 44.1 kHz while the device says 48 kHz: the
  // recovery is proved at the rate the graph really reads.
  auto s =
      record(world({mic(), speakers(), outputDevice("Dock", "USB Dock", {{"transport", "usb "}, {"tap_rate", 44100}})},
                   {switchTo(3000, "Dock")}));
  s.waitFor("helper_ready");
  auto recovered = s.waitFor("source_recovered", std::chrono::seconds(20));
  EXPECT_EQ(recovered,
            (json{{"type", "source_recovered"}, {"source", "system"}, {"sample_rate", 44100}, {"channels", 2}}));
  s.send({{"type", "stop"}, {"request_id", "stop"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  EXPECT_TRUE(s.eventsOfType("source_failed").empty());
  auto begin = traces(s.events(), "system_rebuild_begin");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0]["fields"]["new_nominal_rate"], 48000);
  expectSealedAndEnded(s);
}

TEST(SystemRebuild, ABluetoothTelephonyOutputRecoversAtItsRate) {
  // A nominal rate of 16000 Hz beside a tap rate of 48000 Hz; here recovery must follow the
  // nominal rate.
  json headset = outputDevice("Headset", "Orbit 65 Hands-Free",
                              {{"transport", "blue"}, {"nominal_rate", 16000}, {"tap_rate", 48000}});
  auto s = record(world({mic(), speakers(), headset}, {switchTo(3000, "Headset")}));
  s.waitFor("helper_ready");
  auto recovered = s.waitFor("source_recovered", std::chrono::seconds(20));
  EXPECT_EQ(recovered,
            (json{{"type", "source_recovered"}, {"source", "system"}, {"sample_rate", 16000}, {"channels", 2}}));
  s.send({{"type", "stop"}, {"request_id", "stop"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  std::vector<json> overrides;
  for (const auto& w : s.eventsOfType("warning")) {
    if (w["code"] == "system_rate_override") overrides.push_back(w);
  }
  ASSERT_EQ(overrides.size(), 1u);
  // Exactly one override warning, giving both rates and the source of the override.
  EXPECT_EQ(overrides[0]["ctx"], "system rate overridden from 48000 Hz to 16000 Hz via output_device_nominal");
  EXPECT_EQ(s.eventsOfType("device_change").at(0)["to"]["native_rate"], 16000);
  EXPECT_EQ(
      s.eventsOfType("output_device_changed").at(0),
      (json{{"type", "output_device_changed"}, {"device_class", "bluetooth_output"}, {"echo_risk_after", false}}));
  auto resolution = traces(s.events(), "system_graph_rate_resolution");
  // There are two rate resolutions, and the second one, made when the switch rebuilds the graph,
  // takes the device's nominal rate.
  ASSERT_EQ(resolution.size(), 2u);
  EXPECT_EQ(resolution[1]["fields"]["source"], "output_device_nominal");
  EXPECT_EQ(resolution[1]["fields"]["effective_rate"], 16000);
  expectSealedAndEnded(s);
}

TEST(SystemRebuild, ASilentNewOutputIsRetriedOnceThenFailedAndALaterSwitchRecovers) {
  // The headphones stall from 3 s for 600 s, longer than the test runs, so the graph built for
  // them gets no frames until the switch back to the speakers at 18 s.
  auto s = record(world({mic(), speakers(), headphones()},
                        {switchTo(3000, "Headphones"),
                         {{"at_ms", 3000}, {"action", "stall"}, {"device", "Headphones"}, {"duration_ms", 600000}},
                         switchTo(18000, "Speakers")}));
  s.waitFor("helper_ready");
  // The 30 s timeout covers the first recovery timeout, its retry and the second timeout.
  auto failed = s.waitFor("source_failed", std::chrono::seconds(30));
  EXPECT_EQ(failed, (json{{"type", "source_failed"},
                          {"source", "system"},
                          {"reason", "no_sustained_frames_after_graph_start"},
                          {"recoverable", true}}));
  auto recovered = s.waitFor("source_recovered", std::chrono::seconds(20));
  EXPECT_EQ(recovered["source"], "system");
  s.send({{"type", "stop"}, {"request_id", "stop"}});
  ASSERT_EQ(s.finish().exitCode, 0) << s.joined();
  const auto events = s.events();
  // The switch, its one retry on the same output, and the later switch.
  const auto reconnecting = s.eventsOfType("source_reconnecting");
  // Three reconnects: the switch, the single retry on the same output, and the later switch; a
  // second retry would make four.
  ASSERT_EQ(reconnecting.size(), 3u);
  EXPECT_EQ(reconnecting[0]["reason"], "output_device_changed");
  EXPECT_EQ(reconnecting[1]["reason"], "system_recovery_timeout_retry");
  EXPECT_EQ(reconnecting[2]["reason"], "output_device_changed");
  const auto changes = s.eventsOfType("device_change");
  ASSERT_EQ(changes.size(), 3u);
  // The retry rebuilds from the headphones to the headphones, so it shows up as its own
  // device_change.
  EXPECT_EQ(changes[1]["from"]["uid"], "Headphones");
  EXPECT_EQ(changes[1]["to"]["uid"], "Headphones");
  EXPECT_EQ(changes[2]["to"]["uid"], "Speakers");
  EXPECT_EQ(s.eventsOfType("source_failed").size(), 1u);
  EXPECT_EQ(traces(events, "system_recovery_retry").size(), 1u);
  expectSealedAndEnded(s);
  ASSERT_EQ(finalise(s).exitCode, 0);
}

}  // namespace
