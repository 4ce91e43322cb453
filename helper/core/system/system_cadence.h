#pragma once
// Whether the system consumer's output keeps pace with wall-clock time:
// one observation window of canonical frames against elapsed milliseconds,
// and its classification; and, over the same window, the rate the output's
// own clock delivers at, which a stale rate is followed to. Pure; any
// thread.
#include <cstdint>
#include <optional>

namespace helper {

struct SystemCadenceObservation {
  uint64_t canonicalFrames = 0;  // canonical frames written in the window
  double canonicalRate = 0;      // Hz
  uint64_t wallMs = 0;           // wall-clock length of the window

  // frames / rate x 1000, or 0 without a rate above 0.
  double frameDurationMs() const;
  // |frameDurationMs - wallMs|.
  double driftMs() const;
  // driftMs / max(frameDurationMs, wallMs), or 0 when both are 0.
  double driftRatio() const;
  // The rate the producer must have run at for these frames to come out
  // in this time; nothing without a native rate, a rate or a wall time.
  std::optional<double> inferredProducerRate(double consumerNativeRate) const;
};

enum class SystemCadenceClassification { normal, warning, staleRate };

inline constexpr double kSystemCadenceWarningDriftMs = 500.0;
inline constexpr double kSystemCadenceStaleRateDriftRatio = 0.1;

// No frames, no wall time or no rate: staleRate. A drift of at most
// warningDriftMs: normal. Otherwise staleRate from the ratio on, else warning.
SystemCadenceClassification classifySystemCadenceObservation(
    const SystemCadenceObservation& observation, double warningDriftMs = kSystemCadenceWarningDriftMs,
    double staleRateDriftRatio = kSystemCadenceStaleRateDriftRatio);

// The least span of stamps a device's rate is measured over.
inline constexpr double kSystemDeviceClockMinSpanMs = 1000.0;

// The device's clock over one cadence window: the least-squares line of its
// buffers' host times against its own sample positions (the trend, which a
// stamp's jitter hardly moves). The sample position counts on through a
// stall, so a stall moves no stamp off the line, while a device that
// declares one rate and delivers another shows its real rate in every
// stamp. One owner (the system consumer).
class SystemDeviceClockWindow {
 public:
  void reset();
  // A buffer whose first frame, at the device's sample position
  // `deviceFrame`, was captured at `hostNs`. A stamp that does not advance
  // says nothing.
  void note(uint64_t hostNs, double deviceFrame);
  // The device's frames per second; nothing over less than
  // kSystemDeviceClockMinSpanMs of stamps.
  std::optional<double> framesPerSecond() const;

 private:
  bool started_ = false;
  uint64_t firstNs_ = 0;
  double firstFrame_ = 0;
  // Frames (x) and ns (y) from the first stamp: the newest, the count,
  // the means and the co-moments about them.
  double lastX_ = 0;
  double lastY_ = 0;
  double n_ = 0;
  double meanX_ = 0;
  double meanY_ = 0;
  double cxx_ = 0;
  double cxy_ = 0;
};

// The rate a graph reading its tap at `readRate` must read it at instead,
// given the frames a second its device's clock was measured to deliver:
// the measured rate, when it lies further from `readRate` than the drift
// the clock loop follows by its ratio (a common rate within half that
// drift of it, else the measured rate to the hertz); nothing when none was
// measured, or one no device runs at.
std::optional<double> systemRateToFollow(std::optional<double> deviceClockRate, double readRate);

}  // namespace helper
