// How buffers land on the session clock when a device's clock runs off its
// nominal rate, its stamps jitter, it stalls, or it delivers faster than
// it is read.
#include "helper/core/segments/session_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "helper/core/bus/event_bus.h"
#include "helper/core/segments/source_clock.h"
#include "helper/core/segments/source_clock_loop.h"

namespace helper {
namespace {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;

constexpr double kRate = 24000;
constexpr double kNativeRate = 48000;
constexpr uint64_t kAnchorNs = 1'000'000'000;
constexpr int64_t kBuffer = 240;         // 10 ms
constexpr uint64_t kNativeBuffer = 480;  // 10 ms at the device's nominal rate

struct Device {
  double speed = 1;     // frames delivered per nominal frame of real time
  double jitterMs = 0;  // of each stamp, uniform either way
  double boundMs = 0;   // how far from its capture time a buffer may land
  // Every `strayEvery`th stamp lies this much further off, alone.
  double strayMs = 0;
  uint64_t strayEvery = 0;
  // From this many seconds on, every stamp repeats the last one (0: never).
  double frozenAfterS = 0;
  // At half an hour the stream starts again on a new loop (as a rebuild
  // does), this long after the last frame it delivered (0: never).
  double restartAfterMs = 0;
  // Every five minutes the stream goes unwatched this long (a pause: its
  // buffers never reach the loop), while the device runs on (0: never).
  double pauseMs = 0;
  // Its stamps are witnessed through each pause.
  bool pauseWatched = false;
  // How far a pause may move where a buffer lands from its capture time.
  double pauseShiftBoundMs = 0;
  std::string name;
};

void PrintTo(const Device& d, std::ostream* os) { *os << d.name; }

// A converter that makes as many canonical frames of a buffer as its ratio
// says, with its fraction carried on, and holds nothing back.
class CountingConverter final : public ClockedConverter {
 public:
  void setRatio(double ratio) override { ratio_ = ratio; }
  double ratio() const override { return ratio_; }
  double heldBackFrames() const override { return 0; }
  const PCMBuffer* convert(const PCMBuffer& input) override {
    const double before = converted_;
    converted_ += static_cast<double>(input.frameLength()) * kRate / (kNativeRate * ratio_);
    const auto frames = static_cast<uint32_t>(std::floor(converted_) - std::floor(before));
    if (!output_ || output_->frameCapacity() < frames) output_ = PCMBuffer::make(*canonical(), frames + 64);
    output_->setFrameLength(frames);
    return output_.get();
  }

  static std::optional<AudioFormat> canonical() {
    return AudioFormat::make(platform::audio::CommonFormat::pcmFloat32, kRate, 1, true);
  }

 private:
  double ratio_ = 1.0;
  double converted_ = 0;  // canonical frames made, with their fraction
  std::unique_ptr<PCMBuffer> output_;
};

// The session clock of one run, as a writer keeps it, counting what the
// placement cut or padded after the first buffer and how far from its
// capture time each buffer landed.
class SessionClockCounter final : public ClockedPlacement {
 public:
  bool runStarts() override { return runBuffers_ == 0; }
  // The next buffer starts a run again, where its capture time puts it.
  void pause() { runBuffers_ = 0; }
  ClockedWrite place(const PCMBuffer& buffer, std::optional<uint64_t> captureNs, bool atOnce, double) override {
    const SessionPlacement p =
        placeOnSessionClock(run_, placed_, runBuffers_ > 0, buffer.frameLength(), captureNs, atOnce);
    if (runBuffers_ > 0 && (p.fill != 0 || p.skip != 0)) ++corrections;
    ++runBuffers_;
    placed_ += p.fill;
    landedNs = static_cast<double>(placed_) / kRate * 1e9;
    placed_ += p.keep;
    ClockedWrite w{true, std::nullopt};
    if (p.offset) w.offsetSeconds = static_cast<double>(*p.offset) / kRate;
    return w;
  }

  int64_t corrections = 0;
  double landedNs = 0;  // of the last buffer's first frame kept, from the anchor

 private:
  const SessionRun run_{kAnchorNs, 0, kRate, std::nullopt};
  int64_t placed_ = 0;
  int64_t runBuffers_ = 0;  // placed since the run began
};

// What a source's consumer does with an hour of 10 ms buffers: each goes
// through the source's clock loop, its stamp jittering around the true
// capture time of a device running `speed` times its nominal rate.
struct HourOfBuffers {
  int64_t corrections = 0;  // silence placed or audio left out after the first buffer
  double worstMs = 0;       // after the first second
  double deviceRatio = 0;
  // Between the last buffer before a pause and the first after it.
  double worstPauseShiftMs = 0;
};

HourOfBuffers driveAnHour(const Device& device) {
  constexpr uint64_t kBuffers = 360'000;
  auto loop = std::make_unique<SourceClockLoop>(kNativeRate, "mic", EventSink{});
  auto converter = std::make_unique<CountingConverter>();
  SessionClockCounter placement;
  const auto nativeFormat = AudioFormat::make(platform::audio::CommonFormat::pcmFloat32, kNativeRate, 1, true);
  const auto input = PCMBuffer::make(*nativeFormat, kNativeBuffer);
  input->setFrameLength(kNativeBuffer);
  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(-device.jitterMs, device.jitterMs);
  HourOfBuffers out;
  uint64_t streamStart = 0;  // the buffer the loop's stream began with
  double restartNs = 0;      // real time the stream lost to a restart
  std::optional<uint64_t> frozenNs;
  constexpr uint64_t kPauseEvery = 30'000;
  const auto pauseBuffers = static_cast<uint64_t>(device.pauseMs / 10);
  uint64_t unseen = 0;                     // the device's frames that never reached the loop
  std::optional<double> offBeforePauseMs;  // where the last buffer before one landed
  double offMs = 0;                        // where the last buffer landed, from its capture time
  for (uint64_t i = 0; i < kBuffers; ++i) {
    if (device.restartAfterMs > 0 && i == kBuffers / 2) {
      loop = std::make_unique<SourceClockLoop>(kNativeRate, "mic", EventSink{});
      converter = std::make_unique<CountingConverter>();
      streamStart = i;
      unseen = 0;
      restartNs = device.restartAfterMs * 1e6;
    }
    const uint64_t frame = i * kNativeBuffer;
    // Captured at this real time: the device's frames come `speed` times
    // as fast as its nominal rate says.
    const double trueNs = static_cast<double>(frame) / kNativeRate / device.speed * 1e9 + restartNs;
    const uint64_t deviceFrame = (i - streamStart) * kNativeBuffer;
    const auto stampOf = [&] {
      double offNs = jitter(random) * 1e6;
      if (device.strayEvery > 0 && (i + 1) % device.strayEvery == 0) offNs += device.strayMs * 1e6;
      auto stampNs = static_cast<uint64_t>(static_cast<double>(kAnchorNs) + trueNs + offNs);
      if (device.frozenAfterS > 0 && trueNs >= device.frozenAfterS * 1e9) {
        if (!frozenNs) frozenNs = stampNs;
        stampNs = *frozenNs;
      }
      return stampNs;
    };
    if (pauseBuffers > 0 && i >= kPauseEvery && i % kPauseEvery < pauseBuffers) {
      if (i % kPauseEvery == 0) {
        placement.pause();
        offBeforePauseMs = offMs;
      }
      if (device.pauseWatched) loop->witness(stampOf(), kNativeRate, static_cast<double>(deviceFrame));
      unseen += kNativeBuffer;
      continue;
    }
    loop->pass({deviceFrame - unseen, stampOf(), static_cast<double>(deviceFrame)}, *input, *converter, placement);
    offMs = (placement.landedNs - trueNs) / 1e6;
    if (trueNs > 1e9) out.worstMs = std::max(out.worstMs, std::fabs(offMs));
    if (offBeforePauseMs) {
      out.worstPauseShiftMs = std::max(out.worstPauseShiftMs, std::fabs(offMs - *offBeforePauseMs));
      offBeforePauseMs.reset();
    }
  }
  out.corrections = placement.corrections;
  out.deviceRatio = loop->follower().deviceRatio();
  return out;
}

class SessionClockDrift : public ::testing::TestWithParam<Device> {};

// Jitter alone never cuts or pads the audio, nor does a stray stamp or
// one that stopped advancing, and a clock off its rate is taken up by the
// converter's ratio: no silence, no audio left out, and every buffer after
// the first second within its bound of where it was captured. A stream
// started again is placed at its capture time at once: the silence of its
// restart is the one correction. A pause the device ran on through leaves
// the first buffer after it, too, within its bound: the trend goes on
// across it rather than starting again from that buffer's stamp. One whose
// stamps were witnessed through the pause lands where the buffer before it
// did, to within what those stamps moved the trend (a few frames): not
// anywhere within the trend's dead band again, nor by the trend of the
// stamps before the pause alone.
TEST_P(SessionClockDrift, AnHourOfJitteryStampsIsPlacedWithoutACutNearItsCaptureTime) {
  const Device device = GetParam();
  const HourOfBuffers hour = driveAnHour(device);
  EXPECT_EQ(hour.corrections, device.restartAfterMs > 0 ? 1 : 0);
  EXPECT_LE(hour.worstMs, device.boundMs);
  EXPECT_NEAR(hour.deviceRatio, device.speed, 1e-4);
  if (device.pauseWatched) {
    EXPECT_LE(hour.worstPauseShiftMs, device.pauseShiftBoundMs);
  }
}

Device device(double speed, double jitterMs, double boundMs) {
  const std::string clock = speed > 1 ? "fast" : speed < 1 ? "slow" : "exact";
  Device d;
  d.speed = speed;
  d.jitterMs = jitterMs;
  d.boundMs = boundMs;
  d.name = clock + "_within_" + std::to_string(static_cast<int>(jitterMs)) + "_ms";
  return d;
}

Device withStrayStamps(Device d, double ms, uint64_t every) {
  d.strayMs = ms;
  d.strayEvery = every;
  d.name += "_every_" + std::to_string(every) + "th_" + std::to_string(static_cast<int>(-ms)) + "_ms_early";
  return d;
}

Device frozenAfter(Device d, double seconds) {
  d.frozenAfterS = seconds;
  d.name += "_frozen_after_" + std::to_string(static_cast<int>(seconds)) + "_s";
  return d;
}

Device pausedFor(Device d, double ms) {
  d.pauseMs = ms;
  d.name += "_paused_" + std::to_string(static_cast<int>(ms)) + "_ms";
  return d;
}

Device watched(Device d, double shiftBoundMs) {
  d.pauseWatched = true;
  d.pauseShiftBoundMs = shiftBoundMs;
  d.name += "_watched";
  return d;
}

Device restartedAfter(Device d, double ms) {
  d.restartAfterMs = ms;
  d.name += "_restarted_" + std::to_string(static_cast<int>(ms)) + "_ms_later";
  return d;
}

INSTANTIATE_TEST_SUITE_P(Devices, SessionClockDrift,
                         ::testing::Values(device(1.0, 1, 2), device(1.0, 5, 2), device(1.005, 1, 5),
                                           device(1.005, 5, 5), device(0.995, 1, 5), device(0.995, 5, 5),
                                           device(1.005, 0, 5), withStrayStamps(device(1.0, 2, 2), -40, 50),
                                           withStrayStamps(device(1.005, 2, 5), -40, 50),
                                           frozenAfter(device(1.0, 1, 10), 60), restartedAfter(device(1.0, 1, 2), 7),
                                           restartedAfter(device(1.005, 1, 5), 7), pausedFor(device(1.0, 5, 1), 5000),
                                           pausedFor(device(1.005, 5, 2), 5000),
                                           watched(pausedFor(device(1.0, 5, 1), 5000), 0.15),
                                           watched(pausedFor(device(1.005, 5, 2), 5000), 0.15)),
                         [](const auto& info) { return info.param.name; });

// A device further off its nominal rate than the ratio follows keeps its
// place by cuts, and says so once; one within it never does.
TEST(SourceClockLoop, ADeviceBeyondWhatTheRatioFollowsIsWarnedOnce) {
  const auto nativeFormat = AudioFormat::make(platform::audio::CommonFormat::pcmFloat32, kNativeRate, 1, true);
  const auto input = PCMBuffer::make(*nativeFormat, kNativeBuffer);
  input->setFrameLength(kNativeBuffer);
  for (const double speed : {1.015, 0.985, 1.009, 0.991}) {
    SCOPED_TRACE(speed);
    std::vector<Event> warnings;
    SourceClockLoop loop(kNativeRate, "system", [&](const Event& e) { warnings.push_back(e); });
    CountingConverter converter;
    SessionClockCounter placement;
    std::mt19937 random(5);
    std::uniform_real_distribution<double> jitter(-2, 2);
    for (uint64_t i = 0; i < 6000; ++i) {  // a minute
      const uint64_t frame = i * kNativeBuffer;
      const double trueNs = static_cast<double>(frame) / kNativeRate / speed * 1e9;
      loop.pass({frame, static_cast<uint64_t>(static_cast<double>(kAnchorNs) + trueNs + jitter(random) * 1e6),
                 static_cast<double>(frame)},
                *input, converter, placement);
    }
    if (std::fabs(speed - 1) > kSourceClockMaxDrift) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0]["code"], "seg_duration_mismatch");
      EXPECT_NE(warnings[0]["ctx"].get<std::string>().find("system"), std::string::npos);
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST(SessionClock, AnOutageIsSilenceAndAnOverlapIsLeftOutAtOnce) {
  const SessionRun run{kAnchorNs, 0, kRate, std::nullopt};
  const auto at = [](int64_t frames) { return kAnchorNs + static_cast<uint64_t>(frames * 1e9 / kRate); };
  EXPECT_EQ(placeOnSessionClock(run, 0, false, kBuffer, at(0)).keep, kBuffer);
  // 50 ms that never came: silence in their place.
  auto p = placeOnSessionClock(run, kBuffer, true, kBuffer, at(kBuffer + 1200));
  EXPECT_EQ(p.fill, 1200);
  EXPECT_EQ(p.keep, kBuffer);
  EXPECT_FALSE(p.offset);
  // A buffer captured 30 ms before where the source has got to: its first
  // 30 ms are already on the clock.
  p = placeOnSessionClock(run, 2 * kBuffer + 1200, true, kBuffer, at(2 * kBuffer + 1200 - 720));
  EXPECT_EQ(p.fill, 0);
  EXPECT_EQ(p.skip, kBuffer);
  EXPECT_EQ(p.overlap, kBuffer);
  p = placeOnSessionClock(run, 2 * kBuffer + 1200, true, 1000, at(2 * kBuffer + 1200 - 720));
  EXPECT_EQ(p.overlap, 720);
  EXPECT_EQ(p.keep, 280);
  // 4 ms late: it follows on, and says how far off it is.
  p = placeOnSessionClock(run, 2 * kBuffer, true, kBuffer, at(2 * kBuffer + 96));
  EXPECT_EQ(p.fill, 0);
  EXPECT_EQ(p.skip, 0);
  EXPECT_EQ(p.keep, kBuffer);
  EXPECT_EQ(p.offset, 96);
}

TEST(SessionClock, ABufferStraddlingTheRunsStartKeepsOnlyWhatCameAfterIt) {
  // A run that has placed frames, and a buffer of 120 whose stamp lies 80
  // frames before the run's start: those 80 are left out, once, the 40
  // after them follow on, and nothing is counted as an overlap.
  const SessionRun run{kAnchorNs, 1000, kRate, std::nullopt};
  const uint64_t stampNs = kAnchorNs - static_cast<uint64_t>(80 * 1e9 / kRate);
  const SessionPlacement p = placeOnSessionClock(run, 1000 + 2, true, 120, stampNs);
  EXPECT_EQ(p.skip, 80);
  EXPECT_EQ(p.overlap, 0);
  EXPECT_EQ(p.fill, 0);
  EXPECT_EQ(p.keep, 40);
}

TEST(SourceClock, AStallIsOneDiscontinuityOnceTheNextStampConfirmsItAndTheRateIsKeptThroughIt) {
  SourceClockFollower clock(kNativeRate);
  std::mt19937 random(3);
  std::uniform_real_distribution<double> jitter(-4, 4);
  const double speed = 1.003;
  int discontinuities = 0;
  uint64_t frame = 0;
  double trueNs = 0;
  for (int i = 0; i < 3000; ++i) {
    if (i == 2000) trueNs += 300e6;  // 300 ms in which the device delivered nothing
    const auto stampNs = static_cast<uint64_t>(static_cast<double>(kAnchorNs) + trueNs + jitter(random) * 1e6);
    const SourceCapture capture = clock.captureTimeOf(frame, stampNs);
    ASSERT_TRUE(capture.ns);
    const auto capturedNs = static_cast<double>(*capture.ns);
    const double truthNs = static_cast<double>(kAnchorNs) + trueNs;
    if (i == 2000) {
      // Alone so far, it might be a stray stamp: placed by the trend.
      EXPECT_FALSE(capture.atOnce);
      EXPECT_NEAR(capturedNs, truthNs - 300e6, 2e6);
    } else if (i > 0 && capture.atOnce) {
      ++discontinuities;
      EXPECT_EQ(i, 2001);  // the stamp after it moved the same way
      EXPECT_NEAR(capturedNs, truthNs, 5e6);
    } else if (i > 2001 && i <= 2100) {
      // A new stretch at the rate measured before it: its first stamps
      // say where it lies.
      EXPECT_NEAR(capturedNs, truthNs, 3e6) << i;
    } else if (i > 100) {
      EXPECT_NEAR(capturedNs, truthNs, 2e6) << i;
    }
    frame += kNativeBuffer;
    trueNs += static_cast<double>(kNativeBuffer) / kNativeRate / speed * 1e9;
  }
  EXPECT_EQ(discontinuities, 1);
  EXPECT_NEAR(clock.deviceRatio(), speed, 2e-4);
}

}  // namespace
}  // namespace helper
