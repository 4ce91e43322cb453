/*
 * Measures whether the system consumer's output keeps pace with wall time, and what rate the
 * output device's own clock really runs at. The observation's methods build on one another:
 * driftRatio uses driftMs, which uses frameDurationMs, and the classifier reads all three. The
 * clock window fits a running least-squares line of host nanoseconds against device sample
 * positions. note() feeds the window, framesPerSecond() reads it and reset() clears it between
 * windows. systemRateToFollow turns a measured rate into one the graph should read at.
 */
#include "helper/core/system/system_cadence.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "helper/core/segments/source_clock.h"

namespace helper {

double SystemCadenceObservation::frameDurationMs() const {
  if (!(canonicalRate > 0)) return 0;
  return static_cast<double>(canonicalFrames) / canonicalRate * 1000.0;
}

double SystemCadenceObservation::driftMs() const { return std::fabs(frameDurationMs() - static_cast<double>(wallMs)); }

double SystemCadenceObservation::driftRatio() const {
  const double longest = std::max(frameDurationMs(), static_cast<double>(wallMs));
  return longest > 0 ? driftMs() / longest : 0;
}

// Frames per wall second, scaled by consumerNativeRate / canonicalRate. For example, 480000
// canonical frames in 10000 ms at canonicalRate 48000 with a native rate of 44100 gives 48000
// frames a second, scaled to 44100.
std::optional<double> SystemCadenceObservation::inferredProducerRate(double consumerNativeRate) const {
  if (!(consumerNativeRate > 0) || !(canonicalRate > 0) || wallMs == 0) return std::nullopt;
  return static_cast<double>(canonicalFrames) * 1000.0 / static_cast<double>(wallMs) * consumerNativeRate /
         canonicalRate;
}

SystemCadenceClassification classifySystemCadenceObservation(const SystemCadenceObservation& o, double warningDriftMs,
                                                             double staleRateDriftRatio) {
  if (o.wallMs == 0 || o.canonicalFrames == 0 || !(o.canonicalRate > 0)) return SystemCadenceClassification::staleRate;
  // A drift exactly equal to warningDriftMs still counts as normal.
  if (!(o.driftMs() > warningDriftMs)) return SystemCadenceClassification::normal;
  return o.driftRatio() >= staleRateDriftRatio ? SystemCadenceClassification::staleRate
                                               : SystemCadenceClassification::warning;
}

void SystemDeviceClockWindow::reset() { *this = SystemDeviceClockWindow(); }

void SystemDeviceClockWindow::note(uint64_t hostNs, double deviceFrame) {
  if (!std::isfinite(deviceFrame) || deviceFrame < 0) return;
  if (!started_) {
    started_ = true;
    firstNs_ = hostNs;
    firstFrame_ = deviceFrame;
  }
  const double x = deviceFrame - firstFrame_;
  // Unsigned wrap-around gives the signed distance.
  const auto y = static_cast<double>(static_cast<int64_t>(hostNs - firstNs_));
  // A stamp counts only when both frames and time move forward. A repeated or backward stamp would
  // pull the means and co-moments off the trend.
  if (n_ > 0 && !(x > lastX_ && y > lastY_)) return;
  n_ += 1;
  // A running update: dx uses the old mean and the second factor the new one, so cxx_ and cxy_
  // hold sums of squares and co-products without keeping any points.
  const double dx = x - meanX_;
  meanX_ += dx / n_;
  meanY_ += (y - meanY_) / n_;
  cxx_ += dx * (x - meanX_);
  cxy_ += dx * (y - meanY_);
  lastX_ = x;
  lastY_ = y;
}

std::optional<double> SystemDeviceClockWindow::framesPerSecond() const {
  if (n_ < 3 || lastY_ < kSystemDeviceClockMinSpanMs * 1e6 || !(cxx_ > 0) || !(cxy_ > 0)) return std::nullopt;
  // cxy_/cxx_ is the slope in nanoseconds per frame, so 1e9 times its inverse is frames a second.
  // A slope of 1e9/48000 ns per frame gives 48000.
  return 1e9 * cxx_ / cxy_;
}

namespace {

// Rates devices run at: one measured this near one of them is that one,
// off by a drift the clock loop follows.
constexpr std::array<double, 13> kCommonRates = {8000,  11025, 12000, 16000, 22050,  24000, 32000,
                                                 44100, 48000, 88200, 96000, 176400, 192000};

}  // namespace

std::optional<double> systemRateToFollow(std::optional<double> deviceClockRate, double readRate) {
  if (!deviceClockRate || !std::isfinite(*deviceClockRate) || !(readRate > 0)) return std::nullopt;
  const double measured = *deviceClockRate;
  // Nearer, the clock loop's ratio follows it without a sample cut or padded.
  if (std::fabs(measured / readRate - 1) <= kSourceClockMaxDrift) return std::nullopt;
  // A common rate is taken only within half the followed drift, so a measurement between two
  // common rates is never snapped to either.
  for (const double common : kCommonRates) {
    if (std::fabs(measured / common - 1) <= kSourceClockMaxDrift / 2) return common;
  }
  // Outside the listed range nothing is followed. Inside it but near no common rate, the
  // measurement rounded to the hertz is followed.
  if (measured < kCommonRates.front() || measured > kCommonRates.back()) return std::nullopt;
  return std::round(measured);
}

}  // namespace helper
