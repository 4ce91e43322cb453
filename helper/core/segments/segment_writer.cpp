/*
 * Writes one source's canonical audio into numbered segment files in its subdirectory of the
 * session, with a checkpoint sidecar beside each, level and health figures, and lifecycle events.
 * Each public operation takes lock_ and calls the *Unlocked internals, which collect events; the
 * events are emitted only after the lock is released. After beginRun or beginFirstRun the writer
 * is on the session clock: placeOnSessionClock decides per buffer what to skip, keep and fill,
 * gaps become written silence, and endRuns and sealFinal fill up to each run's end. Segments
 * rotate on a frame limit or on elapsed time, and a closed segment is synced on one shared serial
 * queue. A failed open is retried on later writes, no more often than kOpenRetryIntervalNs.
 */
#include "helper/core/segments/segment_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "helper/core/entry/clock.h"
#include "helper/core/entry/globals.h"
#include "helper/core/segments/caf_segment.h"
#include "platform/dispatch/dispatch.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using platform::audio::PCMBuffer;

// Signed copies of the format constants, so frame arithmetic below stays in int64.
constexpr auto kBytesPerFrame = static_cast<int64_t>(segment_format::kBytesPerFrame);
constexpr auto kCheckpointIntervalFrames = static_cast<int64_t>(segment_format::kCheckpointIntervalFrames);
constexpr auto kFramesPerSegment = static_cast<int64_t>(segment_format::kFramesPerSegment);
constexpr auto kMaxFramesPerWrite = static_cast<int64_t>(segment_format::kMaxFramesPerWrite);

// An empty session path means ".". If making the path absolute fails, the path is used as given;
// it is then normalized and joined with the subdirectory, so "s/../t" with "mic" ends in "t/mic".
std::string absoluteSegmentDir(const std::string& sessionDir, const std::string& subdir) {
  std::error_code ec;
  fs::path base = fs::absolute(sessionDir.empty() ? fs::path(".") : fs::path(sessionDir), ec);
  if (ec) base = sessionDir;
  return (base.lexically_normal() / subdir).string();
}

// A function-local static: one serial utility queue for all writers, made on first use, so syncs
// run one at a time in the order they were scheduled.
const platform::dispatch::QueuePtr& durabilityQueue() {
  static const platform::dispatch::QueuePtr queue =
      platform::dispatch::makeSerialQueue(SegmentWriter::durabilityQueueLabel, platform::dispatch::Qos::utility);
  return queue;
}

std::string errnoText(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

// The level figures of one sample. A NaN is measured as the silence the
// file stores for it and an infinity as full scale; a huge finite value is
// squared in double precision. So every figure stays a finite number.
inline void measureSample(float x, float& magnitude, double& square) {
  if (std::isnan(x)) {
    magnitude = 0.0f;
    square = 0.0;
    return;
  }
  if (std::isinf(x)) {
    magnitude = 1.0f;
    square = 1.0;
    return;
  }
  magnitude = std::fabs(x);
  const float q = x * x;
  square = std::isinf(q) ? static_cast<double>(x) * static_cast<double>(x) : static_cast<double>(q);
}

}  // namespace

// mkdirat's result is not checked; an existing directory is fine, and a later openat failure shows
// up as an open failure. Starting seq_ at the highest index already there makes the first open
// create the next one.
SegmentWriter::SegmentWriter(std::string source, std::shared_ptr<const SessionDirectory> sessionDir,
                             double canonicalRate, int64_t canonicalChannels, int64_t segmentSeconds,
                             uint64_t sessionStartNs, Clock clock)
    : source_(std::move(source)),
      sessionDir_(std::move(sessionDir)),
      sourceSubdir_(segmentSourceSubdir(source_)),
      segmentDir_(absoluteSegmentDir(sessionDir_->path(), sourceSubdir_)),
      canonicalRate_(canonicalRate),
      canonicalChannels_(canonicalChannels),
      segmentSeconds_(segmentSeconds),
      sessionStartNs_(sessionStartNs),
      clock_(clock ? std::move(clock) : Clock(machAbsoluteTimeNs)) {
  ::mkdirat(sessionDir_->fd(), sourceSubdir_.c_str(), 0777);
  seq_.store(highestSegmentIndexInDirectory(openSourceDir().get()), std::memory_order_release);
}

// Wraps a plain path in its own SessionDirectory.
SegmentWriter::SegmentWriter(std::string source, const std::string& sessionDir, double canonicalRate,
                             int64_t canonicalChannels, int64_t segmentSeconds, uint64_t sessionStartNs, Clock clock)
    : SegmentWriter(std::move(source), std::make_shared<const SessionDirectory>(sessionDir), canonicalRate,
                    canonicalChannels, segmentSeconds, sessionStartNs, std::move(clock)) {}

// Closes any open segment without a sync, checkpoint or event; sealing is the job of sealFinal.
SegmentWriter::~SegmentWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- public operations: lock, work, unlock, then emit ----

void SegmentWriter::open() { emitAll(openReturningEvents()); }

int64_t SegmentWriter::write(const PCMBuffer& buffer) { return write(buffer, std::nullopt); }

// Events are collected under the lock and emitted after it is released.
int64_t SegmentWriter::write(const PCMBuffer& buffer, std::optional<uint64_t> captureNs, double conversionRatio,
                             bool atOnce) {
  int64_t accepted = 0;
  std::vector<Event> events;
  {
    std::lock_guard lock(lock_);
    events = writeUnlocked(buffer, captureNs, conversionRatio, atOnce, accepted);
  }
  emitAll(events);
  return accepted;
}

bool SegmentWriter::runAwaitsFrames() {
  std::lock_guard lock(lock_);
  // A run has begun but none of its frames has been written yet.
  return clocked_ && !runHasFrames_;
}

std::optional<double> SegmentWriter::clockOffsetSeconds() {
  std::lock_guard lock(lock_);
  // The offset is reset at the start of every write, so this is empty unless the latest write
  // placed frames; a rate of 0 or NaN also gives empty.
  if (!clockOffsetFrames_ || !(canonicalRate_ > 0)) return std::nullopt;
  return static_cast<double>(*clockOffsetFrames_) / canonicalRate_;
}

void SegmentWriter::beginRun(uint64_t anchorNs) {
  std::lock_guard lock(lock_);
  // After a pause the run goes on from where the last one ended, whether
  // or not a segment was open to be filled up to there.
  const int64_t base = clocked_ ? run_.endFrames.value_or(sessionFrames_) : sessionFrames_;
  // A new run with the given anchor, starting at `base`, with no end yet.
  startRunUnlocked(SessionRun{anchorNs, base, canonicalRate_, std::nullopt}, nullptr);
}

void SegmentWriter::beginFirstRun(std::shared_ptr<SessionOrigin> origin) {
  std::lock_guard lock(lock_);
  // The anchor stays 0 until the origin settles on the first placement (settleOriginUnlocked).
  startRunUnlocked(SessionRun{0, sessionFrames_, canonicalRate_, std::nullopt}, std::move(origin));
}

// Only run state is reset; the open segment and its counters carry on.
void SegmentWriter::startRunUnlocked(const SessionRun& run, std::shared_ptr<SessionOrigin> origin) {
  clocked_ = true;
  run_ = run;
  pendingOrigin_ = std::move(origin);
  runHasFrames_ = false;
  stretchAwaitsFrames_ = false;
  clockOffsetFrames_.reset();
  lastFrameInRunNs_.reset();
  lastCaptureNs_.reset();
  lastGapNs_ = 0;
}

// Each writer ends its run no earlier than the latest end found so far, so `instant` only grows.
// Writers that are not clocked or have already ended are skipped. Example: with atNs at 10 s, a
// first writer whose end rounds to 10.1 s and a second to 10.2 s, the first writer is then
// extended to 10.2 s and 10.2 s is returned.
uint64_t SegmentWriter::endRuns(const std::vector<SegmentWriter*>& writers, uint64_t atNs) {
  uint64_t instant = atNs;
  std::vector<SegmentWriter*> ended;
  for (SegmentWriter* writer : writers) {
    if (const auto end = writer->endRunNoEarlierThanPlaced(instant)) {
      instant = std::max(instant, *end);
      ended.push_back(writer);
    }
  }
  // Nothing is placed past an end, so the latest end found holds for all.
  for (SegmentWriter* writer : ended) writer->extendRunEnd(instant);
  return instant;
}

std::optional<uint64_t> SegmentWriter::endRunNoEarlierThanPlaced(uint64_t endNs) {
  std::lock_guard lock(lock_);
  // Only a running clocked run can end, and only once.
  if (!clocked_ || run_.endFrames) return std::nullopt;
  settleOriginUnlocked(endNs);
  // The end is never before the run's base or the frames already written, so no written frame
  // falls past the end.
  run_.endFrames = std::max({run_.baseFrames, sessionPositionOf(run_, endNs), sessionFrames_});
  // The host time of the end frame, which may be later than endNs.
  return sessionHostTimeOf(run_, *run_.endFrames);
}

void SegmentWriter::extendRunEnd(uint64_t endNs) {
  std::lock_guard lock(lock_);
  // Only moves an end later, and only for a run that has one.
  if (run_.endFrames) run_.endFrames = std::max(*run_.endFrames, sessionPositionOf(run_, endNs));
}

std::vector<Event> SegmentWriter::openReturningEvents() {
  std::lock_guard lock(lock_);
  return openUnlocked();
}

// Like write(), but with no capture time, ratio 1 and no at-once placement; events go back to the
// caller rather than being emitted.
std::vector<Event> SegmentWriter::writeReturningEvents(const PCMBuffer& buffer) {
  std::lock_guard lock(lock_);
  int64_t accepted = 0;
  return writeUnlocked(buffer, std::nullopt, 1.0, false, accepted);
}

std::optional<SealedSegData> SegmentWriter::sealFinal() {
  std::pair<std::optional<SealedSegData>, std::vector<Event>> result;
  {
    std::lock_guard lock(lock_);
    std::vector<Event> filled;
    // Silence up to the run's end goes in first, so the sealed segment reaches it; those events
    // come before the seal's.
    fillToRunEndUnlocked(filled);
    result = sealFinalUnlocked();
    filled.insert(filled.end(), result.second.begin(), result.second.end());
    result.second = std::move(filled);
  }
  emitAll(result.second);
  return result.first;
}

SourceHealth SegmentWriter::snapshotHealth(bool sourceFailed) {
  std::lock_guard lock(lock_);
  return healthAccumulator_.snapshot(sourceFailed);
}

bool SegmentWriter::shouldRotate() {
  std::lock_guard lock(lock_);
  return shouldRotateUnlocked();
}

bool SegmentWriter::paused() {
  std::lock_guard lock(lock_);
  return paused_;
}

bool SegmentWriter::hasOpenSegment() {
  std::lock_guard lock(lock_);
  return fd_ >= 0;
}

std::optional<std::string> SegmentWriter::openFailure() {
  std::lock_guard lock(lock_);
  return openFailure_;
}

int64_t SegmentWriter::lastCreatedIndex() {
  std::lock_guard lock(lock_);
  // After a failed open, seq() names an index with no file, so the last closed index is returned
  // instead.
  return openFailure_ ? lastClosedIndex() : seq();
}

void SegmentWriter::setPaused(bool paused) {
  std::lock_guard lock(lock_);
  paused_ = paused;
}

void SegmentWriter::scheduleDurabilitySync(const std::string& path) {
  // The file is opened again by path; if that fails, the sync is skipped without notice.
  durabilityQueue()->async([path] {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  });
}

void SegmentWriter::scheduleDurabilitySync(ScopedFd file) {
  // Held in a shared pointer so the queued task owns the descriptor until it has synced and closed
  // it.
  auto held = std::make_shared<ScopedFd>(std::move(file));
  durabilityQueue()->async([held] {
    if (held->get() >= 0) ::fsync(held->get());
    held->reset();
  });
}

void SegmentWriter::waitForScheduledSyncs() {
  // An empty task on the serial queue returns only after every earlier scheduled sync has run.
  durabilityQueue()->sync([] {});
}

// ---- internals, called with lock_ held ----

void SegmentWriter::settleOriginUnlocked(uint64_t candidateNs) {
  // Only the first placement after beginFirstRun has an origin to settle; the anchor becomes the
  // time the origin settles on.
  if (!pendingOrigin_) return;
  run_.anchorNs = pendingOrigin_->settle(candidateNs);
  pendingOrigin_.reset();
  // The segment open since before the origin starts where the run does.
  if (fd_ >= 0 && framesWritten_ == 0) segStartNs_ = sessionHostTimeOf(run_, sessionFrames_);
}

void SegmentWriter::countDeliveryUnlocked(uint64_t captureNs, double frames) {
  // The capture time between two buffers beyond what the first one holds
  // is a gap. A device short of its rate leaves a gap after every buffer
  // (a long one after each of a few buffers, or a short one after each of
  // many): that shortfall is measured. A gap longer than kOutageNs that its
  // cadence does not explain (more than twice the gap before it: a device
  // that stopped and came back) is an outage, whose silence the writer
  // places: no measure of the device's rate.
  static constexpr uint64_t kOutageNs = 250'000'000;
  if (lastCaptureNs_ && captureNs > *lastCaptureNs_ && canonicalRate_ > 0) {
    const uint64_t span = captureNs - *lastCaptureNs_;
    // Example: at 48000 Hz a previous buffer of 480 frames holds 10 ms. A span of 12 ms leaves a 2
    // ms gap, which is counted: 480 frames and 12 ms. A later 300 ms gap after that 2 ms one is an
    // outage and is not counted, though lastGapNs_ still becomes 300 ms.
    const double heldNs = lastCaptureFrames_ * 1e9 / canonicalRate_;
    const uint64_t gap =
        static_cast<double>(span) > heldNs ? static_cast<uint64_t>(static_cast<double>(span) - heldNs) : 0;
    const bool outage = gap > kOutageNs && gap > 2 * lastGapNs_;
    lastGapNs_ = gap;
    if (!outage) {
      // What is counted is the previous buffer's frames, paired with the span up to this buffer.
      segDeliveredFrames_ += lastCaptureFrames_;
      segDeliveryNs_ += span;
    }
  }
  lastCaptureNs_ = captureNs;
  lastCaptureFrames_ = frames;
}

int64_t SegmentWriter::rateAsInteger() const {
  // Truncated toward zero, so 44100.9 gives 44100; a rate that is not finite or is out of int64
  // range gives 0.
  if (!std::isfinite(canonicalRate_) || std::fabs(canonicalRate_) >= 9.2e18) return 0;
  return static_cast<int64_t>(canonicalRate_);
}

std::string SegmentWriter::segmentPath(int64_t index) const { return segmentDir_ + "/" + segmentFileName(index); }

Event SegmentWriter::writerWarning(const std::string& code, const std::string& detail) const {
  return Event{{"type", "warning"}, {"code", code}, {"ctx", source_ + " seg " + std::to_string(seq()) + ": " + detail}};
}

SealedSegData SegmentWriter::captureSealDescription() const {
  // Truncating: 4800 frames at 48000 Hz gives 100 ms; a rate below 1 Hz gives 0.
  auto toMs = [this](int64_t frames) {
    return canonicalRate_ >= 1 ? static_cast<int64_t>(static_cast<double>(frames) * 1000.0 / canonicalRate_) : 0;
  };
  SealedSegData d;
  d.segmentPath = currentURL_.value_or("");
  d.source = source_;
  d.seq = seq();
  d.frames = framesWritten_;
  d.peak = peakSample_;
  d.rms = sampleCount_ > 0 ? static_cast<float>(std::sqrt(sumSquares_ / static_cast<double>(sampleCount_))) : 0.0f;
  d.startNs = segStartNs_;
  d.rate = rateAsInteger();
  d.channels = canonicalChannels_;
  d.nativeRateAtOpen = nativeRateAtOpen();
  d.nativeRateAtClose = nativeRateNow();
  d.nativeChannelsAtOpen = nativeChannelsAtOpen();
  d.nativeChannelsAtClose = nativeChannelsNow();
  // Figures tied to the session clock are filled in only for a clocked writer.
  if (clocked_) {
    d.clockEndNs = sessionHostTimeOf(run_, sessionFrames_);
    d.overlapDroppedMs = toMs(segOverlapFrames_);
    d.audioFrames = framesWritten_ - segSilenceFrames_;
    d.deliveredFrames = std::llround(segDeliveredFrames_);
    d.deliveryNs = segDeliveryNs_;
    d.silenceInjectedMs = toMs(segSilenceFrames_);
  }
  return d;
}

void SegmentWriter::foldCurrentSegment() { healthAccumulator_.foldSegment(peakSample_, sumSquares_, sampleCount_); }

// Sums only the failures after the first one, which was reported in full; the count restarts.
void SegmentWriter::appendWriteFailureSummary(std::vector<Event>& events) {
  if (unreportedWriteFailures_ == 0) return;
  events.push_back(
      writerWarning("writer_write_failed", std::to_string(unreportedWriteFailures_) + " further writes failed; " +
                                               std::to_string(framesLostInSegment_) + " frames lost in this segment"));
  unreportedWriteFailures_ = 0;
}

void SegmentWriter::closeFile(bool sync) {
  if (fd_ >= 0) {
    if (sync) ::fsync(fd_);
    ::close(fd_);
  }
  fd_ = -1;
  // Dropping the directory, path and ownership with the descriptor leaves the writer with no
  // segment.
  segmentDirFd_.reset();
  currentURL_.reset();
  ownsCurrentFile_ = false;
}

void SegmentWriter::closeFileSyncingLater() {
  // The descriptor is taken out first, so closeFile does not close it; the queue syncs and closes
  // it later.
  ScopedFd file(std::exchange(fd_, -1));
  closeFile(false);
  if (file.get() >= 0) scheduleDurabilitySync(std::move(file));
}

ScopedFd SegmentWriter::openSourceDir() const {
  // What a link leads to is no part of the session.
  return ScopedFd(::openat(sessionDir_->fd(), sourceSubdir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool SegmentWriter::writeCafHeader(int fd) const {
  const auto header = buildCafHeader(canonicalRate_);
  return writeFully(fd, header.data(), header.size()) == header.size();
}

std::vector<Event> SegmentWriter::openUnlocked() {
  std::vector<Event> events;
  // After a failed creation there is no file to close, and its index is
  // tried again, so that the numbering keeps no hole.
  const bool retrying = openFailure_.has_value() && fd_ < 0;
  if (retrying) {
    currentURL_.reset();
  } else if (currentURL_) {
    // A segment with frames is sealed as in a rotation, but synced now and with a warning.
    if (fd_ >= 0 && framesWritten_ > 0) {
      const SealedSegData desc = captureSealDescription();
      foldCurrentSegment();
      for (auto& e : writeCheckpointUnlocked()) events.push_back(std::move(e));
      appendWriteFailureSummary(events);
      closeFile(true);
      events.push_back(writerWarning(
          "writer_reopened_active_segment",
          "open called while segment had " + std::to_string(framesWritten_) + " frames; sealed before reopening"));
      for (auto& e : buildSegClosedEventsAt(desc, clock_())) events.push_back(std::move(e));
      lastClosedIndex_.store(desc.seq, std::memory_order_release);
    } else if (clocked_) {
      // On the session clock an empty segment stays, so that the numbering
      // keeps no hole a later reader would fill with a whole segment's
      // silence, and is closed as it was opened.
      const SealedSegData desc = captureSealDescription();
      closeFile(false);
      events.push_back(writerWarning("writer_reopened_empty_segment",
                                     "open called before frames arrived; kept the empty segment and reopened"));
      for (auto& e : buildSegClosedEventsAt(desc, clock_())) events.push_back(std::move(e));
      lastClosedIndex_.store(desc.seq, std::memory_order_release);
    } else {
      const std::string name = lastNameOf(*currentURL_);
      const bool owned = ownsCurrentFile_;
      const ScopedFd dir = std::move(segmentDirFd_);
      closeFile(false);
      if (owned) {
        // Only files this writer created are removed: a segment it failed
        // to create may be someone else's.
        ::unlinkat(dir.get(), checkpointTempPathFor(name).c_str(), 0);
        ::unlinkat(dir.get(), checkpointPathFor(name).c_str(), 0);
        ::unlinkat(dir.get(), name.c_str(), 0);
      }
      events.push_back(writerWarning("writer_reopened_empty_segment",
                                     "open called before frames arrived; removed empty segment before reopening"));
    }
  }

  // A retry reuses the failed index; otherwise numbering goes on from the last one.
  int64_t index = retrying ? seq() : seq() + 1;
  std::string path = segmentPath(index);
  // The source's directory is looked up for each segment, so that one put
  // back in place within the session takes the next; the segment's
  // sidecars go beside it.
  ScopedFd dir = openSourceDir();
  // O_EXCL: an existing segment is never truncated. One that appeared since
  // the directory was scanned moves numbering past the highest index.
  int fd = -1;
  // Up to three tries. Each EEXIST rescans the directory and jumps past what is there: with index
  // 5 taken and 9 the highest, the next try is 10.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fd = ::openat(dir.get(), segmentFileName(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0 || errno != EEXIST) break;
    const int64_t highest = highestSegmentIndexInDirectory(dir.get());
    index = highest >= index ? highest + 1 : index + 1;
    path = segmentPath(index);
  }

  // Stored even if creation fails, so the retry uses the same index.
  seq_.store(index, std::memory_order_release);
  const uint64_t now = clock_();
  lastOpenAttemptNs_ = now;
  // On the session clock the segment starts at the host time of its first session frame rather
  // than at the moment of opening.
  segStartNs_ = clocked_ ? sessionHostTimeOf(run_, sessionFrames_) : now;
  // Wall-clock rotation measures from here; on the clock that is the last frame placed in the run,
  // if any.
  segOpenedNs_ = clocked_ && lastFrameInRunNs_ ? *lastFrameInRunNs_ : now;
  segSilenceFrames_ = 0;
  segOverlapFrames_ = 0;
  segDeliveredFrames_ = 0;
  segDeliveryNs_ = 0;
  framesWritten_ = 0;
  checkpointFramesSinceLast_ = 0;
  checkpointsWritten_.store(0, std::memory_order_release);
  peakSample_ = 0;
  sumSquares_ = 0;
  sampleCount_ = 0;
  writeFailureReported_ = false;
  unreportedWriteFailures_ = 0;
  framesLostInSegment_ = 0;
  segmentUnwritable_ = false;
  // The native format at open is kept for the seal description, which also reports the format at
  // close.
  setNativeRateAtOpen(nativeRateNow());
  setNativeChannelsAtOpen(nativeChannelsNow());
  currentURL_ = path;
  // Ownership is taken only after the header is written, so a failure path never removes a file
  // this writer did not finish making.
  ownsCurrentFile_ = false;

  if (fd < 0) {
    Event warning = writerWarning("writer_open_failed", "cannot create file at " + path);
    // The warning's context text is kept as the failure that openFailure() reports.
    openFailure_ = warning["ctx"].get<std::string>();
    // Retries of the same index stay quiet until one succeeds.
    if (openFailureReportedIndex_ != index) events.push_back(std::move(warning));
    openFailureReportedIndex_ = index;
    return events;
  }
  if (!writeCafHeader(fd)) {
    // A file without its whole header is no segment: remove it and stay
    // without a file, as when it could not be created.
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir.get(), segmentFileName(index).c_str(), 0);
    Event warning = writerWarning("writer_open_failed", "cannot write header to " + path + ": " + errnoText(err));
    openFailure_ = warning["ctx"].get<std::string>();
    if (openFailureReportedIndex_ != index) events.push_back(std::move(warning));
    openFailureReportedIndex_ = index;
    return events;
  }
  // Success clears the failure, and resetting the reported index lets the next failure at any
  // index be reported.
  openFailure_.reset();
  openFailureReportedIndex_ = 0;
  fd_ = fd;
  segmentDirFd_ = std::move(dir);
  ownsCurrentFile_ = true;
  events.push_back(Event{{"type", "segment_opened"},
                         {"source", source_},
                         {"index", index},
                         {"path", path},
                         {"sample_rate", rateAsInteger()},
                         {"channels", canonicalChannels_}});
  return events;
}

std::vector<Event> SegmentWriter::writeUnlocked(const PCMBuffer& buffer, std::optional<uint64_t> captureNs,
                                                double conversionRatio, bool atOnce, int64_t& acceptedFrames) {
  std::vector<Event> events;
  acceptedFrames = 0;
  // Cleared first, so clockOffsetSeconds reports only on a write that placed frames.
  clockOffsetFrames_.reset();
  // A pending failed open is retried here, before the paused and no-file checks.
  if (!paused_ && fd_ < 0) retryFailedOpenUnlocked(events);
  if (paused_ || fd_ < 0) return events;
  const int64_t frameLength = buffer.frameLength();
  if (segmentUnwritable_) {
    // An unwritable segment takes nothing more: its frames are only counted as lost for the
    // summary.
    if (frameLength > 0) {
      ++unreportedWriteFailures_;
      framesLostInSegment_ += frameLength;
    }
    return events;
  }
  // Off the session clock every frame is kept, with no skip, fill, overlap or offset.
  SessionPlacement place{0, 0, frameLength, 0, std::nullopt};
  if (clocked_) {
    // The capture time, or now when there is none, settles a pending origin before placement.
    settleOriginUnlocked(captureNs.value_or(clock_()));
    // A stretch whose first buffers lay wholly behind what was placed has
    // still to land where it was captured: followed on, it would keep that
    // overlap as an offset for its ratio to pull back over seconds.
    stretchAwaitsFrames_ = stretchAwaitsFrames_ || atOnce;
    place = placeOnSessionClock(run_, sessionFrames_, runHasFrames_, frameLength, captureNs, stretchAwaitsFrames_);
    if (captureNs && frameLength > 0) {
      // A non-positive conversion ratio counts as 1.
      const double ratio = conversionRatio > 0 ? conversionRatio : 1.0;
      countDeliveryUnlocked(*captureNs, static_cast<double>(frameLength) * ratio);
    }
    segOverlapFrames_ += place.overlap;
  }
  if (place.fill > 0) {
    // Where the kept frames belong once the fill is in.
    const int64_t target = sessionFrames_ + place.fill;
    injectSilenceUnlocked(place.fill, events);
    if (fd_ < 0 || segmentUnwritable_) return events;
    if (sessionFrames_ < target) {
      // Without the silence before it the buffer would land early: it is
      // lost where it belongs.
      countLossUnlocked(target, target + place.keep);
      return events;
    }
  }
  // Levels are measured over the kept frames only, before the write.
  const auto levels = trackLevels(buffer, place.skip, place.keep);
  if (place.keep == 0) {
    // Left out by the clock, or empty: handled, nothing to write.
    acceptedFrames = frameLength > 0 && clocked_ ? frameLength : 0;
    return events;
  }
  int64_t lastWrite = 0;
  const int64_t accepted = appendInWritesUnlocked(buffer, place.skip, place.keep, events, lastWrite);
  if (accepted == 0) return events;
  // When all kept frames were written, the frames skipped by the clock count as accepted too:
  // frameLength 1000 with 800 kept and written gives 1000. A short write reports only the frames
  // written.
  acceptedFrames = accepted == place.keep ? frameLength - place.keep + accepted : accepted;
  runHasFrames_ = true;
  stretchAwaitsFrames_ = false;
  clockOffsetFrames_ = place.offset;

  // Sent once per writer, on the first frames written.
  if (!captureStartedEmitted_) {
    captureStartedEmitted_ = true;
    events.push_back(Event{{"type", "capture_started"},
                           {"source", source_},
                           {"sample_rate", rateAsInteger()},
                           {"channels", canonicalChannels_}});
  }
  if (levels) {
    if (auto level = maybeBuildLevelEvent(levels->first, levels->second)) events.push_back(std::move(*level));
  }
  // The checkpoint and rotation checks for the final write; earlier chunks ran theirs in
  // appendInWritesUnlocked.
  if (lastWrite > 0) afterFramesUnlocked(lastWrite, true, events);
  return events;
}

void SegmentWriter::retryFailedOpenUnlocked(std::vector<Event>& events) {
  if (!openFailure_) return;
  const uint64_t now = clock_();
  // Within the retry interval nothing is tried; a clock that went back allows a retry at once.
  if (now >= lastOpenAttemptNs_ && now - lastOpenAttemptNs_ < kOpenRetryIntervalNs) return;
  for (auto& e : openUnlocked()) events.push_back(std::move(e));
}

void SegmentWriter::countLossUnlocked(int64_t from, int64_t to) {
  if (to <= from) return;
  if (!clocked_) {
    framesLostInSegment_ += to - from;
    return;
  }
  // On the clock, lossCountedTo_ marks how far losses are already counted, so an overlapping range
  // counts only once: losing 100–200 and then 150–250 counts 100 and then 50.
  framesLostInSegment_ += std::max<int64_t>(0, to - std::max(from, lossCountedTo_));
  lossCountedTo_ = std::max(lossCountedTo_, to);
}

int64_t SegmentWriter::appendInWritesUnlocked(const PCMBuffer& buffer, int64_t first, int64_t frames,
                                              std::vector<Event>& events, int64_t& lastWrite) {
  // A buffer longer than one write goes in as several, each followed by the
  // checks of a write (checkpoint, rotation), so that no segment outgrows
  // the bound its readers hold it to. The last write's checks are the caller's.
  int64_t accepted = 0;
  lastWrite = 0;
  while (frames > kMaxFramesPerWrite) {
    lastWrite = appendFramesUnlocked(buffer, first, kMaxFramesPerWrite, events);
    accepted += lastWrite;
    // A short write stops the loop; the frames it did write are still returned.
    if (lastWrite < kMaxFramesPerWrite) return accepted;
    afterFramesUnlocked(lastWrite, true, events);
    lastWrite = 0;
    // Rotation may have left no file, or the segment may refuse writes; the rest of the buffer is
    // not written.
    if (fd_ < 0 || segmentUnwritable_) return accepted;
    first += kMaxFramesPerWrite;
    frames -= kMaxFramesPerWrite;
  }
  lastWrite = appendFramesUnlocked(buffer, first, frames, events);
  return accepted + lastWrite;
}

int64_t SegmentWriter::appendFramesUnlocked(const PCMBuffer& buffer, int64_t first, int64_t frames,
                                            std::vector<Event>& events) {
  // The whole buffer is encoded into the reused sampleBytes_, and the slice starting at `first` is
  // written.
  convertFloat32ToInt16(buffer, sampleBytes_);
  const size_t offset = static_cast<size_t>(first * kBytesPerFrame);
  const size_t length = static_cast<size_t>(frames * kBytesPerFrame);
  const size_t written = writeFully(fd_, sampleBytes_.data() + offset, length);
  // Only whole frames that reached the file count.
  const int64_t accepted = static_cast<int64_t>(written / kBytesPerFrame);
  if (written != length) {
    const int err = errno;
    countLossUnlocked(sessionFrames_ + accepted, sessionFrames_ + frames);
    std::string detail = "wrote " + std::to_string(written) + " of " + std::to_string(length) +
                         " bytes: " + errnoText(err) + "; kept " + std::to_string(accepted) + " of " +
                         std::to_string(frames) + " frames";
    // A partial frame is cut off by truncating the file to its whole frames; if that fails, the
    // segment takes no further writes.
    if (written % kBytesPerFrame != 0 && ::ftruncate(fd_, segmentFileBytes(framesWritten_ + accepted)) != 0) {
      segmentUnwritable_ = true;
      detail += "; cannot cut the partial frame (" + errnoText(errno) + "), segment closed to further writes";
    }
    // Only the first failure in a segment is reported in full; later ones are counted for the
    // summary.
    if (!writeFailureReported_) {
      writeFailureReported_ = true;
      events.push_back(writerWarning("writer_write_failed", detail));
    } else {
      ++unreportedWriteFailures_;
    }
  }
  framesWritten_ += accepted;
  sessionFrames_ += accepted;
  // The time of the last frame placed, from which the next segment's wall-clock age is measured.
  if (clocked_ && accepted > 0) lastFrameInRunNs_ = clock_();
  return accepted;
}

void SegmentWriter::injectSilenceUnlocked(int64_t frames, std::vector<Event>& events) {
  // Silence is written from one static zero buffer of 4800 frames, in chunks of at most that size.
  static constexpr int64_t kZeroFrames = 4800;
  static const std::array<uint8_t, kZeroFrames * kBytesPerFrame> zeros{};
  while (frames > 0 && fd_ >= 0 && !segmentUnwritable_) {
    // A full segment is cut before more goes in, even while a pause fills
    // up to its instant.
    if (framesWritten_ >= kFramesPerSegment) {
      for (auto& e : rotateUnlocked()) events.push_back(std::move(e));
      if (fd_ < 0) return;
    }
    int64_t n = std::min(frames, kZeroFrames);
    // Cut where a segment of frames would be cut.
    if (framesWritten_ < kFramesPerSegment) n = std::min(n, kFramesPerSegment - framesWritten_);
    const size_t length = static_cast<size_t>(n * kBytesPerFrame);
    const size_t written = writeFully(fd_, zeros.data(), length);
    const int64_t accepted = static_cast<int64_t>(written / kBytesPerFrame);
    if (written != length) {
      const int err = errno;
      countLossUnlocked(sessionFrames_ + accepted, sessionFrames_ + n);
      if (written % kBytesPerFrame != 0 && ::ftruncate(fd_, segmentFileBytes(framesWritten_ + accepted)) != 0) {
        segmentUnwritable_ = true;
      }
      if (!writeFailureReported_) {
        writeFailureReported_ = true;
        events.push_back(writerWarning("writer_write_failed", "wrote " + std::to_string(written) + " of " +
                                                                  std::to_string(length) +
                                                                  " bytes of silence: " + errnoText(err)));
      } else {
        ++unreportedWriteFailures_;
      }
    }
    framesWritten_ += accepted;
    sessionFrames_ += accepted;
    segSilenceFrames_ += accepted;
    if (accepted > 0) lastFrameInRunNs_ = clock_();
    frames -= n;
    // A chunk that wrote nothing ends the loop; the rest of the silence is not written.
    if (accepted == 0) return;
    // A long outage within one segment must not cut it into pieces.
    afterFramesUnlocked(accepted, false, events);
  }
}

// A checkpoint is written after every kCheckpointIntervalFrames frames. Rotation uses either the
// wall-clock test or the frame limit alone, the latter only when not paused.
void SegmentWriter::afterFramesUnlocked(int64_t frames, bool wallClockRotation, std::vector<Event>& events) {
  checkpointFramesSinceLast_ += frames;
  if (checkpointFramesSinceLast_ >= kCheckpointIntervalFrames) {
    for (auto& e : writeCheckpointUnlocked()) events.push_back(std::move(e));
    checkpointFramesSinceLast_ = 0;
  }
  const bool rotate = wallClockRotation ? shouldRotateUnlocked() : (!paused_ && framesWritten_ >= kFramesPerSegment);
  if (rotate) {
    for (auto& e : rotateUnlocked()) events.push_back(std::move(e));
  }
}

void SegmentWriter::fillToRunEndUnlocked(std::vector<Event>& events) {
  // Only a clocked run that has ended, with a segment open, is filled.
  if (!clocked_ || !run_.endFrames || fd_ < 0 || !currentURL_) return;
  const int64_t missing = *run_.endFrames - sessionFrames_;
  if (missing > 0) injectSilenceUnlocked(missing, events);
}

// Updates the segment's peak, sum of squares and sample count over every channel, and returns this
// slice's peak and RMS. A non-float32 format or unreachable samples give empty. Example: samples
// 0.5 and -0.5 give peak 0.5 and RMS 0.5.
std::optional<std::pair<float, float>> SegmentWriter::trackLevels(const PCMBuffer& buffer, int64_t first,
                                                                  int64_t count) {
  const auto& format = buffer.format();
  if (format.commonFormat() != platform::audio::CommonFormat::pcmFloat32) return std::nullopt;
  const int64_t n = count;
  const int64_t c = format.channelCount();
  float bufferPeak = 0.0f;
  double bufferSum = 0.0;
  int64_t visited = 0;
  auto visit = [&](const float* samples, int64_t count) VR_REQUIRES(lock_) {
    for (int64_t i = 0; i < count; ++i) {
      float a;
      double q;
      measureSample(samples[i], a, q);
      if (a > peakSample_) peakSample_ = a;
      if (a > bufferPeak) bufferPeak = a;
      sumSquares_ += q;
      bufferSum += q;
    }
    visited += count;
  };
  if (format.isInterleaved()) {
    if (buffer.blockCount() == 0 || buffer.block(0).data == nullptr) return std::nullopt;
    // Zero frames or channels give zero levels without counting any samples.
    if (n * c == 0) return std::make_pair(0.0f, 0.0f);
    visit(static_cast<const float*>(buffer.block(0).data) + first * c, n * c);
  } else {
    float* const* channels = buffer.floatChannelData();
    if (channels == nullptr) return std::nullopt;
    if (c == 0) return std::make_pair(0.0f, 0.0f);
    for (int64_t ch = 0; ch < c; ++ch) visit(channels[ch] + first, n);
  }
  sampleCount_ += visited;
  const float rms = visited > 0 ? static_cast<float>(std::sqrt(bufferSum / static_cast<double>(visited))) : 0.0f;
  return std::make_pair(bufferPeak, rms);
}

std::optional<Event> SegmentWriter::maybeBuildLevelEvent(float peak, float rms) {
  const uint64_t t = clock_();
  // At most one level event per levelIntervalNs; the first always goes out. A clock that went back
  // gives a huge unsigned difference, and the event goes out.
  if (lastLevelEmitNs_ != 0 && t - lastLevelEmitNs_ < levelIntervalNs) return std::nullopt;
  lastLevelEmitNs_ = t;
  return Event{{"type", "level"},
               {"source", source_},
               {"peak", floatForJson(peak)},
               {"rms", floatForJson(rms)},
               {"ts", static_cast<int64_t>(t)}};
}

bool SegmentWriter::shouldRotateUnlocked() const {
  if (paused_ || fd_ < 0) return false;
  if (framesWritten_ >= kFramesPerSegment) return true;
  const uint64_t now = clock_();
  // On the clock, age is measured from the last frame placed before opening; otherwise from the
  // segment's start.
  const uint64_t openedNs = clocked_ ? segOpenedNs_ : segStartNs_;
  if (now < openedNs) return false;
  // A 30 s margin over the nominal length: with segmentSeconds 60, rotation happens once 90 s have
  // passed.
  return static_cast<double>(now - openedNs) / 1e9 >= static_cast<double>(segmentSeconds_) + 30.0;
}

std::vector<Event> SegmentWriter::rotateUnlocked() {
  std::vector<Event> events;
  if (!currentURL_) return events;
  // The description is taken before the checkpoint and close change the state it reads.
  const SealedSegData desc = captureSealDescription();
  // An empty segment does not count toward health.
  if (framesWritten_ > 0) foldCurrentSegment();
  for (auto& e : writeCheckpointUnlocked()) events.push_back(std::move(e));
  appendWriteFailureSummary(events);
  closeFileSyncingLater();
  for (auto& e : buildSegClosedEventsAt(desc, clock_())) events.push_back(std::move(e));
  lastClosedIndex_.store(desc.seq, std::memory_order_release);
  // The next segment opens at once; if that fails, writes retry later.
  for (auto& e : openUnlocked()) events.push_back(std::move(e));
  return events;
}

std::pair<std::optional<SealedSegData>, std::vector<Event>> SegmentWriter::sealFinalUnlocked() {
  std::pair<std::optional<SealedSegData>, std::vector<Event>> out;
  if (fd_ < 0 || !currentURL_) return out;
  const SealedSegData desc = captureSealDescription();
  if (framesWritten_ > 0) foldCurrentSegment();
  out.second = writeCheckpointUnlocked();
  appendWriteFailureSummary(out.second);
  closeFile(true);
  // An empty segment is returned only on the session clock, where it is kept so the numbering has
  // no hole.
  if (framesWritten_ > 0 || clocked_) {
    out.first = desc;
    lastClosedIndex_.store(desc.seq, std::memory_order_release);
  }
  return out;
}

std::vector<Event> SegmentWriter::writeCheckpointUnlocked() {
  if (!currentURL_) return {};
  CheckpointSidecar sidecar;
  sidecar.segmentIndex = seq();
  sidecar.framesWritten = framesWritten_;
  const uint64_t now = clock_();
  sidecar.wallTimeMsAtCheckpoint =
      now >= sessionStartNs_ ? static_cast<int64_t>((now - sessionStartNs_) / 1'000'000) : 0;
  sidecar.audioTimeMsAtCheckpoint = checkpointAudioTimeMs(framesWritten_, canonicalRate_);
  sidecar.checkpointAtUtc = formatUtcIso8601Ms(wallClockMs());
  // Written through the segment's directory descriptor, beside the segment, and named in errors by
  // its full path.
  if (auto error = writeCheckpointSidecarAt(segmentDirFd_.get(), lastNameOf(*currentURL_), *currentURL_, sidecar)) {
    return {writerWarning("checkpoint_write_failed", *error)};
  }
  // Counts only sidecars that were written successfully.
  checkpointsWritten_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

std::optional<SealedSegData> sealAndAnnounce(SegmentWriter& writer) {
  auto sealed = writer.sealFinal();
  if (sealed) emitSegFromData(*sealed);
  return sealed;
}

std::optional<int64_t> pauseAndSeal(SegmentWriter& writer) {
  // Paused first, so writes are skipped and no rotation opens a new segment while sealing.
  writer.setPaused(true);
  auto sealed = sealAndAnnounce(writer);
  if (!sealed) return std::nullopt;
  return sealed->seq;
}

int64_t sealForStop(SegmentWriter& writer) {
  // A paused writer was already sealed by pauseAndSeal, so only a running one is sealed here.
  if (!writer.paused()) sealAndAnnounce(writer);
  return writer.lastClosedIndex();
}

}  // namespace helper
