/*
 * Builds the session's two sources, each with its own segment writer that shares one session
 * directory, start instant and session origin. It keeps their writers' runs together on one
 * session clock and gives the sources the lifecycle lock and the stop claim. startSessionClock
 * must run before beginSourceRuns or endSourceRuns has any effect.
 */
#include "helper/core/capture/capture_state.h"

#include <chrono>
#include <thread>

#include "helper/core/entry/clock.h"
#include "helper/core/entry/session_directory.h"
#include "helper/core/mic/mic_source.h"
#include "helper/core/segments/segment_writer.h"
#include "helper/core/system/system_source.h"

namespace helper {
namespace {

std::shared_ptr<SegmentWriter> makeWriter(const char* source, const CaptureConfig& c,
                                          const std::shared_ptr<const SessionDirectory>& dir, int64_t channels,
                                          uint64_t startNs) {
  return std::make_shared<SegmentWriter>(source, dir, c.canonicalRate, channels, c.segmentSeconds, startNs);
}

}  // namespace

CaptureState::CaptureState(CaptureConfig config, std::shared_ptr<const SessionDirectory> sessionDir)
    : config_(std::move(config)),
      sessionStartNs_(machAbsoluteTimeNs()),
      sessionOrigin_(std::make_shared<SessionOrigin>()) {
  // Without a supplied directory, the sources record into the one the configuration names.
  if (!sessionDir) sessionDir = std::make_shared<const SessionDirectory>(config_.sessionDir);
  if (config_.includeMic) {
    mic_ =
        MicSource::make(*this, makeWriter("mic", config_, sessionDir, config_.canonicalMicChannels, sessionStartNs_));
  }
  if (config_.includeSystem) {
    system_ = SystemSource::make(
        *this, makeWriter("system", config_, sessionDir, config_.canonicalSystemChannels, sessionStartNs_));
  }
}

CaptureState::~CaptureState() {
  // The sources' threads and callbacks reach into this session: they stop first.
  system_.reset();
  mic_.reset();
}

void CaptureState::startSessionClock() {
  // Set before the first runs begin; until then beginSourceRuns does nothing and endSourceRuns
  // returns `atNs` unchanged.
  onSessionClock_.store(true);
  for (SegmentWriter* writer : writersOf(true, true)) writer->beginFirstRun(sessionOrigin_);
}

void CaptureState::beginSourceRuns(uint64_t atNs, bool mic, bool system) {
  if (!onSessionClock_.load()) return;
  for (SegmentWriter* writer : writersOf(mic, system)) writer->beginRun(atNs);
}

uint64_t CaptureState::endSourceRuns(uint64_t atNs, bool mic, bool system) {
  if (!onSessionClock_.load()) return atNs;
  // One call ends both writers' runs at a common instant, so the sources' timelines stay aligned.
  return SegmentWriter::endRuns(writersOf(mic, system), atNs);
}

// A source that was not included is skipped, so the list holds zero, one or two writers.
std::vector<SegmentWriter*> CaptureState::writersOf(bool mic, bool system) const {
  std::vector<SegmentWriter*> writers;
  if (mic && mic_) writers.push_back(mic_->writer().get());
  if (system && system_) writers.push_back(system_->writer().get());
  return writers;
}

MicRouteFacts CaptureState::micRouteFacts() const {
  MicRouteFacts facts;
  // With no mic, the caller gets default-constructed facts.
  if (!mic_) return facts;
  facts.nativeRate = mic_->writer()->nativeRateNow();
  facts.uid = mic_->deviceUID();
  facts.name = mic_->deviceName();
  facts.routeKind = mic_->routeKind();
  return facts;
}

void CaptureState::cancelSourceRecoveries(const std::string& reason) {
  helper::cancelSourceRecoveries(*this, mic_ ? &mic_->recovery() : nullptr, system_ ? &system_->recovery() : nullptr,
                                 reason);
}

std::unique_lock<std::mutex> CaptureState::lockLifecycleUnlessStopping() {
  std::unique_lock lock(lifecycleLock_, std::defer_lock);
  // Polled, not blocking: once a stop is claimed it holds the lock until
  // the process ends.
  while (!lock.try_lock()) {
    // The lock comes back unheld here, so callers must check owns_lock() before touching guarded
    // state.
    if (isStopClaimed()) return lock;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A stop claimed while the lock was being taken still wins: the lock is released and returned
  // unheld.
  if (isStopClaimed()) lock.unlock();
  return lock;
}

bool CaptureState::isStopClaimed() const {
  // A leaf lock, so this can be called while the lifecycle lock is held.
  std::lock_guard lock(stopClaimLock_);
  return stopClaimed_;
}

}  // namespace helper
