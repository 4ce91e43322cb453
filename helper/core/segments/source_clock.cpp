#include "helper/core/segments/source_clock.h"

#include <algorithm>
#include <cmath>

#include "helper/core/segments/session_clock.h"

namespace helper {
namespace {

double signedNs(uint64_t to, uint64_t from) {
  // Unsigned wrap-around gives the signed distance.
  return static_cast<double>(static_cast<int64_t>(to - from));
}

constexpr double kJumpNs = static_cast<double>(kSessionClockJumpNs);

}  // namespace

SourceClockFollower::SourceClockFollower(double nominalRate)
    : nominalRate_(nominalRate > 0 ? nominalRate : 1.0),
      nominalPeriodNs_(1e9 / nominalRate_),
      priorWeight_(std::pow(kSourceClockPriorSeconds * nominalRate_, 2)) {}

void SourceClockFollower::begin(const Point& p) {
  weight_ = 0;
  suspect_.reset();
  add(p);
}

void SourceClockFollower::carryOver(double x) {
  // The trend's offset where the run starts again, as a few stamps there:
  // the rate's error over the pause moved it, and the stamps after the
  // pause soon outweigh it.
  meanY_ = predictedY(x);
  meanX_ = x;
  weight_ = std::min(weight_, kSourceClockCarriedStamps);
  suspect_.reset();
}

void SourceClockFollower::add(const Point& p) {
  // Older stamps weigh less, by the device time gone since the last one.
  const double decay = std::exp(-std::max(0.0, p.x - lastX_) / (kSourceClockMemorySeconds * nominalRate_));
  cxx_ *= decay;
  cxy_ *= decay;
  weight_ = weight_ * decay + 1;
  const double dx = p.x - meanX_;
  meanX_ += dx / weight_;
  meanY_ += (p.y - meanY_) / weight_;
  cxx_ += dx * (p.x - meanX_);
  cxy_ += dx * (p.y - meanY_);
  lastX_ = p.x;
  lastTaken_ = p;
}

double SourceClockFollower::rawPeriodNs() const {
  // The least-squares slope, drawn towards the nominal period until enough
  // stamps say otherwise.
  return (cxy_ + priorWeight_ * nominalPeriodNs_) / (cxx_ + priorWeight_);
}

double SourceClockFollower::periodNs() const {
  return std::clamp(rawPeriodNs(), nominalPeriodNs_ / (1 + kSourceClockMaxDrift),
                    nominalPeriodNs_ / (1 - kSourceClockMaxDrift));
}

double SourceClockFollower::predictedY(double x) const { return meanY_ + periodNs() * (x - meanX_); }

uint64_t SourceClockFollower::hostNsOf(double y) const {
  return firstNs_ + static_cast<uint64_t>(static_cast<int64_t>(std::llround(y)));
}

SourceCapture SourceClockFollower::captureTimeOf(uint64_t frame, std::optional<uint64_t> stampNs, bool runStarts) {
  if (!stampNs) return {};
  if (!started_ || frame < firstFrame_) {
    // A new stream: nothing of the old one's line holds.
    cxx_ = cxy_ = lastX_ = 0;
    lastTaken_.reset();
    stampsStopped_ = false;
    jumping_ = false;
    started_ = true;
    firstFrame_ = frame;
    firstNs_ = *stampNs;
    begin(Point{0, 0});
    return {stampNs, true};
  }
  const Point p{static_cast<double>(frame - firstFrame_), signedNs(*stampNs, firstNs_)};
  if (lastTaken_ && p.y <= lastTaken_->y && p.x > lastTaken_->x) {
    // Frames came, but the stamp did not advance: it says nothing, and
    // the buffer follows on at the measured rate, wherever the run (which
    // a pause may have moved on meanwhile) has got to.
    if (p.x - lastTaken_->x >= kSourceClockStoppedSeconds * nominalRate_) stampsStopped_ = true;
    return {};
  }
  const double off = p.y - predictedY(p.x);
  if (std::fabs(off) <= kJumpNs) {
    if (runStarts) carryOver(p.x);
    suspect_.reset();
    jumping_ = false;
    add(p);
    return {hostNsOf(predictedY(p.x)), false};
  }
  if (runStarts || jumping_) {
    // The stream went unwatched, or the stamps still run away from a
    // jump just confirmed (a device far off its rate): the jump is known,
    // not suspected.
    begin(p);
    return {stampNs, true};
  }
  if (suspect_ && (off > 0) == (suspect_->y > predictedY(suspect_->x))) {
    // An outage, a stall or a jump: the stamp after it moved the same
    // way. The line's offset starts again from the two stamps when they
    // agree (from this one when the device runs far off its rate), its
    // rate is kept.
    const bool agree = std::fabs(p.y - (suspect_->y + periodNs() * (p.x - suspect_->x))) <= kJumpNs;
    begin(agree ? *suspect_ : p);
    if (agree) add(p);
    jumping_ = true;
    return {hostNsOf(predictedY(p.x)), true};
  }
  // Off the trend alone so far: placed by the trend until the next stamp
  // confirms it.
  suspect_ = p;
  return {hostNsOf(predictedY(p.x)), false};
}

std::optional<double> SourceClockFollower::offTrendNs(uint64_t frame, uint64_t stampNs) const {
  if (!started_ || frame < firstFrame_) return std::nullopt;
  const double x = static_cast<double>(frame - firstFrame_);
  return signedNs(stampNs, firstNs_) - predictedY(x);
}

double SourceClockFollower::deviceRatio() const { return nominalPeriodNs_ / periodNs(); }

std::optional<double> SourceClockFollower::rateBeyondLimit() const {
  if (lastX_ < kSourceClockLimitEvidenceSeconds * nominalRate_) return std::nullopt;
  const double ratio = nominalPeriodNs_ / rawPeriodNs();
  if (std::fabs(ratio - 1) <= kSourceClockMaxDrift) return std::nullopt;
  return ratio;
}

uint64_t SourceClockFollower::before(uint64_t captureNs, double frames) const {
  return captureNs - static_cast<uint64_t>(static_cast<int64_t>(std::llround(frames * periodNs())));
}

double SourceClockFollower::correct(std::optional<double> offsetSeconds, double bufferSeconds) {
  // Behind where it belongs (a positive offset): more frames per device
  // frame, so a lower ratio; never more than the drift followed.
  double target = deviceRatio();
  if (offsetSeconds) {
    const double beyond = std::max(0.0, std::fabs(*offsetSeconds) - kSourceClockDeadbandSeconds);
    const double pull = std::clamp(std::copysign(beyond, *offsetSeconds) / kSourceClockOffsetSeconds,
                                   -kSourceClockMaxDrift / 2, kSourceClockMaxDrift / 2);
    target *= 1 - pull;
  }
  target = std::clamp(target, 1 - kSourceClockMaxDrift, 1 + kSourceClockMaxDrift);
  const double most = kSourceClockMaxSlewPerSecond * std::max(0.0, bufferSeconds);
  conversionRatio_ += std::clamp(target - conversionRatio_, -most, most);
  return conversionRatio_;
}

}  // namespace helper
