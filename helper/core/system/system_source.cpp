/*
 * Builds the system source and keeps two groups of shared state, each behind its own lock: the
 * output device the graph follows, with the last measured rate, and the single-flight rebuild
 * slot, with the reasons left to re-check. Construction goes only through make, which wires
 * recovery retries and output-rate changes to rebuild scheduling through weak pointers, so neither
 * callback keeps the source alive or acts after it is gone.
 */
#include "helper/core/system/system_source.h"

#include <optional>
#include <utility>

#include "helper/core/bus/event_bus.h"
#include "helper/core/system/system_tap_rebuild.h"

namespace helper {

// The constructor is private, so make uses new rather than make_shared; both callbacks need the
// shared owner that make returns.
std::shared_ptr<SystemSource> SystemSource::make(SourceSession& session, std::shared_ptr<SegmentWriter> writer,
                                                 SystemPipeline::FrameProofSink proofSink) {
  std::shared_ptr<SystemSource> system(new SystemSource(session, std::move(writer), std::move(proofSink)));
  std::weak_ptr<SystemSource> weak = system;
  system->recovery_->setRetry([weak](const std::string& reason, int64_t attempt) {
    if (auto self = weak.lock()) scheduleSystemTapRebuildForRecoveryRetry(*self, reason, attempt);
  });
  system->rateWatch_ = std::make_unique<OutputRateWatch>(
      [weak] {
        auto self = weak.lock();
        // A rate change seen once a stop is claimed schedules nothing.
        if (!self || self->session().isStopClaimed()) return;
        scheduleSystemTapRebuildForCurrentOutput(*self, "output_device_changed", kOutputNominalRateTrigger, true,
                                                 std::nullopt, std::nullopt);
      },
      emitWarning);
  return system;
}

SystemSource::SystemSource(SourceSession& session, std::shared_ptr<SegmentWriter> writer,
                           SystemPipeline::FrameProofSink proofSink)
    : session_(session),
      writer_(std::move(writer)),
      recovery_(SourceRecovery::make(Source::system, session)),
      pipeline_(std::make_unique<SystemPipeline>(writer_, emitEvent, std::move(proofSink))) {}

// Resetting in the body joins the pipeline's consumer threads before any other member is
// destroyed.
SystemSource::~SystemSource() { pipeline_.reset(); }

std::string SystemSource::outputUID() const {
  std::lock_guard lock(outputLock_);
  return outputUID_;
}

std::string SystemSource::outputName() const {
  std::lock_guard lock(outputLock_);
  return outputName_;
}

std::optional<OutputDeviceClassification> SystemSource::outputClassification() const {
  std::lock_guard lock(outputLock_);
  return outputClassification_;
}

void SystemSource::setOutputDevice(std::string uid, std::string name, OutputDeviceClassification classification) {
  std::lock_guard lock(outputLock_);
  outputUID_ = std::move(uid);
  outputName_ = std::move(name);
  outputClassification_ = std::move(classification);
}

// Clearing the UID makes the next observed UID differ from the current one; the classification is
// left as it was.
void SystemSource::forgetOutputDevice() {
  std::lock_guard lock(outputLock_);
  outputUID_.clear();
  outputName_.clear();
}

void SystemSource::rememberMeasuredOutputRate(std::string uid, double nominalRate, double measuredRate) {
  std::lock_guard lock(outputLock_);
  measuredOutputRate_ = MeasuredOutputRate{std::move(uid), nominalRate, measuredRate};
}

// Example: with {"A", 48000, 47950} remembered, ("A", 48000) gives 47950, while ("A", 44100),
// ("B", 48000) or no nominal rate give nullopt.
std::optional<double> SystemSource::measuredOutputRate(const std::string& uid,
                                                       std::optional<double> nominalRate) const {
  std::lock_guard lock(outputLock_);
  if (!measuredOutputRate_ || !nominalRate || measuredOutputRate_->uid != uid ||
      measuredOutputRate_->nominalRate != *nominalRate) {
    return std::nullopt;
  }
  return measuredOutputRate_->measuredRate;
}

bool SystemSource::claimRebuildSlot(const std::string& reason) {
  std::lock_guard lock(rebuildLock_);
  if (!rebuildScheduled_) {
    rebuildScheduled_ = true;
    return true;
  }
  // Only the latest dropped reason is kept; earlier ones are overwritten.
  rebuildRecheckReason_ = reason;
  return false;
}

std::optional<std::string> SystemSource::releaseRebuildSlot() {
  std::lock_guard lock(rebuildLock_);
  rebuildScheduled_ = false;
  // The exchange empties the reason, so each dropped request leads to at most one re-check.
  return std::exchange(rebuildRecheckReason_, std::nullopt);
}

bool SystemSource::rebuildScheduled() const {
  std::lock_guard lock(rebuildLock_);
  return rebuildScheduled_;
}

void SystemSource::rememberRebuildSkippedWhilePaused(const std::string& reason) {
  std::lock_guard lock(rebuildLock_);
  // A later skip overwrites an earlier one, so resume re-checks once with the latest reason.
  rebuildSkippedWhilePausedReason_ = reason;
}

std::optional<std::string> SystemSource::takeRebuildSkippedWhilePaused() {
  std::lock_guard lock(rebuildLock_);
  return std::exchange(rebuildSkippedWhilePausedReason_, std::nullopt);
}

}  // namespace helper
