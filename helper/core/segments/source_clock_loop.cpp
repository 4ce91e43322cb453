#include "helper/core/segments/source_clock_loop.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "helper/core/segments/segment_writer.h"
#include "helper/core/segments/session_clock.h"

namespace helper {
namespace {

// "1.0150": the device's frames per nominal frame.
std::string formatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f", ratio);
  return text;
}

}  // namespace

using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::PCMBuffer;

const PCMBuffer* AudioConverterStage::convert(const PCMBuffer& input) {
  bool given = false;
  std::string error;
  const auto status = converter_.convert(output_, &error, [&](uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    if (given) {
      s = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    given = true;
    s = ConverterInputStatus::haveData;
    return &input;
  });
  if (status == ConverterOutputStatus::error || output_.frameLength() == 0) return nullptr;
  return &output_;
}

bool WriterPlacement::runStarts() { return writer_.runAwaitsFrames(); }

ClockedWrite WriterPlacement::place(const PCMBuffer& buffer, std::optional<uint64_t> captureNs, bool atOnce,
                                    double ratio) {
  ClockedWrite w;
  w.written = writer_.write(buffer, captureNs, ratio, atOnce) == static_cast<int64_t>(buffer.frameLength());
  if (w.written) w.offsetSeconds = writer_.clockOffsetSeconds();
  return w;
}

SourceClockLoop::SourceClockLoop(double nominalRate, std::string source, EventSink warn)
    : nominalRate_(nominalRate > 0 ? nominalRate : 1.0),
      source_(std::move(source)),
      warn_(std::move(warn)),
      follower_(nominalRate_) {}

ClockedPass SourceClockLoop::pass(const SourceStamp& stamp, const PCMBuffer& input, ClockedConverter& converter,
                                  ClockedPlacement& placement) {
  ClockedPass out;
  const bool runStarts = placement.runStarts();
  const uint64_t x = trendFrame(stamp, runStarts);
  // A stream watched through the pause (its stamps witnessed) is no new
  // stretch: the pause is as if it had not been.
  const bool watched = runStarts && watchedUpTo(static_cast<double>(x));
  const SourceCapture capture = follower_.captureTimeOf(x, stamp.ns, runStarts && !watched);
  tookStamp(static_cast<double>(x), stamp.ns);
  converter.setRatio(follower_.conversionRatio());
  // What comes out first is what the converter held back of earlier frames.
  const double heldBack = converter.heldBackFrames();
  const PCMBuffer* output = converter.convert(input);
  ClockedWrite w;
  if (output != nullptr) {
    out.canonicalFrames = output->frameLength();
    std::optional<uint64_t> captureNs = capture.ns;
    if (captureNs) captureNs = follower_.before(*captureNs, heldBack);
    if (captureNs && watched && !capture.atOnce && lastOffsetSeconds_) {
      // As far from its trend as the audio before the pause: the two
      // sources keep the same distance apart, the echo its lag.
      *captureNs -= static_cast<uint64_t>(std::llround(*lastOffsetSeconds_ * 1e9));
    }
    w = placement.place(*output, captureNs, capture.atOnce, converter.ratio());
  }
  out.written = w.written;
  // A buffer past the run's end (what came in before a pause sealed) says
  // nothing of where the audio lands; one begun at once landed exactly.
  if (w.written && w.offsetSeconds) lastOffsetSeconds_ = w.offsetSeconds;
  if (w.written && capture.atOnce) lastOffsetSeconds_ = 0.0;
  // The next buffer is converted at a ratio that keeps the audio at its
  // capture time.
  follower_.correct(w.written ? w.offsetSeconds : std::nullopt,
                    static_cast<double>(input.frameLength()) / nominalRate_);
  warnOnce();
  return out;
}

void SourceClockLoop::observe(const SourceStamp& stamp) {
  const uint64_t x = trendFrame(stamp, false);
  follower_.captureTimeOf(x, stamp.ns);
  tookStamp(static_cast<double>(x), stamp.ns);
  warnOnce();
}

void SourceClockLoop::witness(uint64_t ns, double rate, double deviceFrame) {
  if (rate != nominalRate_ || !lastSeen_) return;
  const double ahead = deviceFrame - lastSeen_->deviceFrame;
  // One not beyond the newest stamp taken was read late, after the run
  // began: it says nothing new.
  const double x = static_cast<double>(lastSeen_->frame + unseenFrames_) + ahead;
  if (!(ahead > 0) || (lastStampX_ && x <= *lastStampX_)) return;
  follower_.captureTimeOf(static_cast<uint64_t>(std::llround(x)), ns);
  tookStamp(x, ns);
  warnOnce();
}

void SourceClockLoop::tookStamp(double trendX, std::optional<uint64_t> ns) {
  if (ns) lastStampX_ = trendX;
}

bool SourceClockLoop::watchedUpTo(double trendX) const {
  return lastStampX_ && trendX - *lastStampX_ <= kSourceClockWatchedSeconds * nominalRate_;
}

uint64_t SourceClockLoop::trendFrame(const SourceStamp& stamp, bool runStarts) {
  // The device frames between the last buffer and this one that never
  // reached the consumer. A device position behind the last one is a
  // stream started again: nothing carries.
  double unseen = 0;
  if (stamp.deviceFrame && lastSeen_ && stamp.frame >= lastSeen_->frame) {
    unseen = *stamp.deviceFrame - lastSeen_->deviceFrame - static_cast<double>(stamp.frame - lastSeen_->frame);
  }
  if (stamp.deviceFrame) {
    lastSeen_ = Seen{stamp.frame, *stamp.deviceFrame};
  } else {
    lastSeen_.reset();
  }
  const auto gap = static_cast<uint64_t>(std::llround(std::max(0.0, unseen)));
  // A run's start carries them: the gates were closed. Elsewhere (a
  // device that stalled, frames the ring could not take) they count where
  // the stamp moved on with them: the buffer then lies on the trend and
  // lands where it was captured, after the silence for what did not come.
  // Left to the stamps alone, it would be taken for a stray stamp until the
  // next one confirmed it, and land where the gap began. A device position
  // that jumps without its stamp says nothing.
  if (runStarts || (unseen > 1 && stamp.ns && stampConfirmsGap(stamp.frame + unseenFrames_, gap, *stamp.ns))) {
    unseenFrames_ += gap;
  }
  return stamp.frame + unseenFrames_;
}

bool SourceClockLoop::stampConfirmsGap(uint64_t trendX, uint64_t gap, uint64_t ns) const {
  const auto across = follower_.offTrendNs(trendX + gap, ns);
  const auto without = follower_.offTrendNs(trendX, ns);
  return across && without && std::fabs(*across) <= static_cast<double>(kSessionClockJumpNs) &&
         std::fabs(*across) < std::fabs(*without);
}

void SourceClockLoop::warnOnce() {
  if (!warn_) return;
  if (follower_.stampsStopped() && !stoppedWarned_) {
    stoppedWarned_ = true;
    warn_(Event{{"type", "warning"},
                {"code", "device_timestamps_stopped"},
                {"ctx", source_ + ": the device's time stamps stopped advancing; its audio follows on at its "
                                  "measured rate"}});
  }
  if (const auto ratio = follower_.rateBeyondLimit(); ratio && !limitWarned_) {
    limitWarned_ = true;
    warn_(Event{{"type", "warning"},
                {"code", "seg_duration_mismatch"},
                {"ctx", source_ + ": the device runs at " + formatRatio(*ratio) +
                            " times its nominal rate, past what its resampling follows (" +
                            formatRatio(1 - kSourceClockMaxDrift) + " to " + formatRatio(1 + kSourceClockMaxDrift) +
                            "): its place is kept by cuts"}});
  }
}

}  // namespace helper
