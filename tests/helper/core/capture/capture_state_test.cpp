/*
 * Tests the capture state end to end: which source states a config creates, the drain handshake
 * between a requester and a consumer, how stop, pause and resume behave when a consumer is
 * present, missing or silent, the fatal exit on repeated permission revocation, how command lines
 * are parsed, and how often mic overflow is reported. The death tests start the event bus inside
 * the child process and then match substrings in the child's stderr, which is where the emitted
 * events and log lines are checked.
 */
#include "helper/core/capture/capture_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "helper/core/await/drain_request.h"
#include "helper/core/capture/capture_watchers.h"
#include "helper/core/entry/globals.h"
#include "helper/core/mic/mic_pipeline.h"
#include "helper/core/mic/mic_source.h"
#include "helper/core/system/system_source.h"
#include "platform/audio/engine/engine.h"
#include "platform/dispatch/dispatch.h"
#include "platform/permissions/permissions.h"
#include "platform/permissions/permissions_testing.h"
#include "tests/support/temp_dir.h"

namespace helper {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// One second in the nanosecond units the drain time-outs take, so 50'000'000 below is 50 ms.
constexpr uint64_t kSec = 1'000'000'000ULL;

// A session with only the mic source included; every other config field keeps its default.
CaptureConfig micConfig(const std::string& dir) {
  CaptureConfig c;
  c.sessionDir = dir;
  c.includeMic = true;
  return c;
}

// Each included source gets a state with a writer and a recovery that has not failed; a source
// left out yields a null state. A fresh mic state reports route "unknown", AEC "passthrough", an
// empty device UID and no pending reconnect.
TEST(CaptureStateTest, WritersFollowTheIncludedSources) {
  testsupport::TempDir dir;
  CaptureConfig c = micConfig(dir.path().string());
  auto micOnly = std::make_shared<CaptureState>(c);
  ASSERT_TRUE(micOnly->mic());
  EXPECT_TRUE(micOnly->mic()->writer());
  EXPECT_FALSE(micOnly->system());
  EXPECT_EQ(micOnly->mic()->routeKind(), "unknown");
  EXPECT_EQ(micOnly->mic()->aecMode(), "passthrough");
  EXPECT_EQ(micOnly->mic()->deviceUID(), "");
  EXPECT_FALSE(micOnly->mic()->hasPendingReconnect());
  EXPECT_FALSE(micOnly->mic()->recovery().failed());
  c.includeMic = false;
  c.includeSystem = true;
  auto sysOnly = std::make_shared<CaptureState>(c);
  EXPECT_FALSE(sysOnly->mic());
  ASSERT_TRUE(sysOnly->system());
  EXPECT_TRUE(sysOnly->system()->writer());
  EXPECT_FALSE(sysOnly->system()->recovery().failed());
}

TEST(Drain, AStaleAnswerNeverSatisfiesANewRequest) {
  std::atomic<uint32_t> requested{0};
  platform::dispatch::Semaphore done;
  done.signal();  // left over from an earlier drain that timed out
  // The semaphore already holds a signal, yet the test expects a time-out after 50 ms rather than
  // success, and expects the request flag to be back at 0.
  EXPECT_FALSE(requestDrain(requested, done, 50'000'000));
  EXPECT_EQ(requested.load(), 0u);  // withdrawn after the time-out

  // The consumer waits until a request is raised, clears the flag and only then signals; this is
  // the only order counted as an answer to the current request.
  std::thread consumer([&] {
    while (requested.load() == 0) std::this_thread::yield();
    requested.store(0);
    done.signal();
  });
  EXPECT_TRUE(requestDrain(requested, done, 5 * kSec));
  consumer.join();
}

class CaptureStateDeathTest : public ::testing::Test {
 protected:
  // The "threadsafe" style re-runs the test binary for each child instead of relying on a bare
  // fork, which matters because these children start threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // The child ends in _Exit: its session directories must land in ours.
  testsupport::ChildTempRoot tempRoot_;
};

// No consumer was ever started, so stop must finish without waiting on a consumer join. The
// statement never exits by itself, so performStop is expected to end the process with code 0.
TEST_F(CaptureStateDeathTest, StopWaitsOnlyForAConsumerThatExists) {
  testsupport::TempDir dir;
  EXPECT_EXIT(
      {
        gEventBus.start();
        auto s = std::make_shared<CaptureState>(micConfig(dir.path().string()));
        s->performStop(true, std::nullopt, std::string("r1"));
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("\"stop_fence_complete\""), HasSubstr("\"session_end\""),
            Not(HasSubstr("mic_consumer_join_timeout"))));
}

// The consumer is marked started but never clears the flag, and a stale signal is queued. The
// pause has to time out on its own request and still complete its fence. flushAndStop runs before
// _Exit so the queued events reach stderr.
TEST_F(CaptureStateDeathTest, APauseAfterATimedOutDrainWaitsForItsOwnAnswer) {
  testsupport::TempDir dir;
  EXPECT_EXIT(
      {
        gEventBus.start();
        auto s = std::make_shared<CaptureState>(micConfig(dir.path().string()));
        s->mic()->setConsumerStarted(true);         // a consumer that never answers
        s->mic()->pipeline().drainDone().signal();  // a late answer to an earlier drain
        s->handleCommand({{"type", "pause"}, {"request_id", "p"}, {"source", "all"}});
        gEventBus.flushAndStop();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("mic ring drain timed out during pause; proceeding to seal"),
            HasSubstr("\"pause_fence_complete\"")));
}

// Exit code 3 means the pause raised a drain request even though no consumer was running.
TEST_F(CaptureStateDeathTest, APauseWithoutAConsumerAsksNoDrain) {
  testsupport::TempDir dir;
  EXPECT_EXIT(
      {
        gEventBus.start();
        auto s = std::make_shared<CaptureState>(micConfig(dir.path().string()));
        s->handleCommand({{"type", "pause"}, {"request_id", "p"}, {"source", "all"}});
        gEventBus.flushAndStop();
        std::_Exit(s->mic()->pipeline().drainRequested().load() == 0 ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), AllOf(HasSubstr("\"pause_fence_complete\""), Not(HasSubstr("drain_timeout"))));
}

// The writer starts paused, so a resume that took effect would show up as segment_opened. The
// resume arrives only after the stop is claimed; it must still be answered with its fence event
// but must change nothing.
TEST_F(CaptureStateDeathTest, ACommandAfterTheStopClaimChangesNothingButIsAnswered) {
  testsupport::TempDir dir;
  EXPECT_EXIT(
      {
        gEventBus.start();
        auto s = std::make_shared<CaptureState>(micConfig(dir.path().string()));
        s->mic()->writer()->setPaused(true);
        // The main thread's stop and a resume arriving behind it.
        std::thread stopper([s] { s->performStop(false, std::string("sigterm"), std::nullopt); });
        while (!s->isStopClaimed()) std::this_thread::yield();
        s->handleCommand({{"type", "resume"}, {"request_id", "r"}, {"source", "all"}});
        stopper.join();
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("\"session_end\""), Not(HasSubstr("segment_opened")), HasSubstr("resume_fence_complete")));
}

// Four deny/authorize cycles run. Regains 1 through 3 are reported, and the fourth denial ends the
// process with code 1 before any "cycle 4" appears.
TEST_F(CaptureStateDeathTest, PermissionRevokedAfterThreeRegainsIsFatal) {
  namespace perm = platform::permissions::testing;
  EXPECT_EXIT(
      {
        gEventBus.start();
        PermissionWatch watch(PermissionWatchConfig{true, false, false, false});
        for (int cycle = 0; cycle < 4; ++cycle) {
          perm::setMicrophone({platform::permissions::kMicDenied, true, 0});
          watch.tick();
          perm::setMicrophone({platform::permissions::kMicAuthorized, true, 0});
          watch.tick();
        }
      },
      ::testing::ExitedWithCode(1),
      AllOf(HasSubstr("\"mic (cycle 1)\""), HasSubstr("\"mic (cycle 3)\""), Not(HasSubstr("cycle 4")),
            HasSubstr("Permission cycled 3 times then revoked again"), HasSubstr("permission_denied_runtime")));
}

// Blank, non-JSON and non-object lines are all skipped. Nesting 65 deep is refused while 63 deep
// passes. Surrounding spaces and a trailing \r are tolerated.
TEST(CommandLines, WhatTheReaderSkips) {
  EXPECT_FALSE(parseCommandLine(""));
  EXPECT_FALSE(parseCommandLine("   \t "));
  EXPECT_FALSE(parseCommandLine("not json"));
  EXPECT_FALSE(parseCommandLine("[1,2]"));
  EXPECT_FALSE(parseCommandLine("\"stop\""));
  EXPECT_FALSE(parseCommandLine(std::string(65, '[') + std::string(65, ']')));
  auto deep = std::string("{\"a\":") + std::string(62, '[') + std::string(62, ']') + "}";
  EXPECT_TRUE(parseCommandLine(deep));
  auto cmd = parseCommandLine("  {\"type\":\"stop\",\"request_id\":\"x\"}\r");
  ASSERT_TRUE(cmd);
  EXPECT_EQ((*cmd)["type"], "stop");
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(parseCommandLine("{\"type\":\"" + std::string(200, '[') + "\"}"));
  EXPECT_TRUE(parseCommandLine("{}"));
}

// An overflowing number turns into null while an underflowing one turns into 0.0. Text inside a
// string that merely looks like a number, even after an escaped quote, stays untouched.
TEST(CommandLines, ANumberBeyondADoubleReadsAsNull) {
  auto cmd = parseCommandLine(R"({"type":"heartbeat","id":1e400,"n":[-1E+400,2e-400,7],"s":"1e400 \" 1e400"})");
  ASSERT_TRUE(cmd);
  EXPECT_TRUE((*cmd)["id"].is_null());
  EXPECT_EQ((*cmd)["n"][0], nullptr);
  EXPECT_EQ((*cmd)["n"][1], 0.0);
  EXPECT_EQ((*cmd)["n"][2], 7);
  EXPECT_EQ((*cmd)["s"], "1e400 \" 1e400");
  // Still skipped when the line is malformed otherwise.
  EXPECT_FALSE(parseCommandLine(R"({"type":"heartbeat","id":1e400)"));
  EXPECT_FALSE(parseCommandLine(R"({"type":"heartbeat","id":1e400x})"));
}

// The first call reports the full 1000 dropped bytes and records both the time and the byte count.
// A second call within five seconds reports nothing and leaves lastBytes at 1000, so the later
// growth waits for a report.
TEST(MicOverflow, ReportsGrowthAtMostEveryFiveSeconds) {
  MicOverflowCounters overflow;
  std::vector<Event> reported;
  const EventSink sink = [&](const Event& e) { reported.push_back(e); };
  overflow.bytes.store(1000);
  uint64_t lastReport = 0, lastBytes = 0;
  checkMicOverflow(overflow, sink, lastReport, lastBytes);
  EXPECT_EQ(lastBytes, 1000u);
  EXPECT_GT(lastReport, 0u);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["dropped_bytes"], 1000);
  overflow.bytes.store(3000);
  checkMicOverflow(overflow, sink, lastReport, lastBytes);  // too soon
  EXPECT_EQ(lastBytes, 1000u);
  EXPECT_EQ(reported.size(), 1u);
}

}  // namespace
}  // namespace helper
