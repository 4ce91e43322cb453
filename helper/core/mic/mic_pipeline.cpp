/*
 * The mic's capture pipeline. The render thread runs the tap callback, which passes a gate, stamps
 * the stream clock and records how far capture has reached. It also describes the first buffer
 * once per tap installation, then pushes gain-applied frames tagged with the current generation
 * into a single-producer single-consumer byte ring. A named consumer thread reads the ring. Each
 * tap installation gets its own context from makeTapBlock, and the destructor closes the ring
 * before joining the consumer. checkMicOverflow turns the shared overflow counters into
 * rate-limited source_overflow events.
 */
#include "helper/core/mic/mic_pipeline.h"

#include <algorithm>
#include <cmath>

#include "helper/core/entry/clock.h"
#include "helper/core/entry/globals.h"
#include "helper/core/mic/mic_consumer.h"

namespace helper {
namespace {

// Overflow is reported at most once per five seconds, however many buffers are dropped in between.
constexpr uint64_t kOverflowReportIntervalNs = 5'000'000'000ULL;

}  // namespace

// One tap installation's own state; the first-buffer flag and the scratch
// are touched only by the render thread.
struct MicPipeline::TapBlockContext {
  // This is a copy per installation, so a later reinstall with other settings leaves this block's
  // values alone.
  TapSettings settings;
  // This starts false for every new installation, so each tap describes its own first buffer once.
  bool firstBufferSeen = false;
  // The scratch is sized to settings.scratchFrames, the cap on frames kept from any one buffer.
  std::unique_ptr<MicTapScratch> scratch;
};

// The pipeline owns the ring's storage, and the storage lives as long as the pipeline, as the ring
// needs.
MicPipeline::MicPipeline(std::shared_ptr<SegmentWriter> writer, EventSink sink, FrameProofSink proofSink)
    : writer_(std::move(writer)),
      sink_(std::move(sink)),
      proofSink_(std::move(proofSink)),
      ringStorage_(std::make_unique<uint8_t[]>(kMicRingCapacity)) {
  // The capacity is counted in bytes (kMicRingCapacity); the producer is the tap callback and the
  // consumer is the consumer thread.
  spsc_ring_init(&ring_, ringStorage_.get(), kMicRingCapacity);
}

MicPipeline::~MicPipeline() {
  // The ring is closed before the join, then the thread is waited for, so it never outlives the
  // pipeline it captured.
  spsc_ring_close(&ring_);
  if (consumer_.joinable()) consumer_.join();
}

void MicPipeline::startConsumer(MicSource& mic, std::optional<platform::audio::AudioFormat> writerFormat) {
  // The thread captures this and mic by reference, so both must outlive it; the destructor's join
  // covers the pipeline. consumerDone_ is signalled only after micConsumerThread returns.
  consumer_ = platform::dispatch::startNamedThread("tasmerig-mic-consumer", [this, &mic, writerFormat] {
    micConsumerThread(*this, mic, writerFormat);
    consumerDone_.signal();
  });
}

platform::audio::AudioNodeTapBlock MicPipeline::makeTapBlock(const TapSettings& settings) {
  // The context is held by a shared_ptr captured by value, so every copy of the block shares one
  // context. The next makeTapBlock starts a fresh one.
  auto ctx = std::make_shared<TapBlockContext>();
  ctx->settings = settings;
  ctx->scratch = std::make_unique<MicTapScratch>(settings.scratchFrames);
  return [this, ctx](const platform::audio::PCMBuffer& buffer, const platform::audio::AudioTime& when) {
    onTapBuffer(*ctx, buffer, when);
  };
}

void MicPipeline::onTapBuffer(TapBlockContext& ctx, const platform::audio::PCMBuffer& buffer,
                              const platform::audio::AudioTime& when) {
  // The pass is held for the whole callback, so a close of the gate waits for a callback already
  // running.
  const CallbackGate::Pass pass(tapGate_);
  if (!pass.open()) {
    // With the gate shut nothing is pushed, but the clock learns that continuity broke and still
    // sees the device's host and sample stamps under the current generation.
    streamClock_.breakContinuity();
    // The device runs on: its stamp keeps the consumer's trend of its clock.
    streamClock_.witness(when.hostTime, buffer.format().sampleRate(), when.sampleTime,
                         generation_.load(std::memory_order_relaxed));
    return;
  }
  const int64_t frameLength = buffer.frameLength();
  // Empty buffers return before the clock is touched, so they neither advance nor break it.
  if (frameLength == 0) return;
  if (const double rate = buffer.format().sampleRate(); when.hostTime != 0 && rate > 0) {
    // Read by a pause or the stop waiting for its instant's audio; the
    // gate's close waits for this callback, so the push below comes first.
    const auto spanNs = static_cast<uint64_t>(static_cast<double>(frameLength) * 1e9 / rate);
    capturedThroughNs_.store(when.hostTime + spanNs, std::memory_order_release);
  }
  const TapSettings& s = ctx.settings;
  // The frames kept are capped by the scratch. For example, 1024 frames with scratchFrames 512
  // keeps 512, and the peak below looks at those 512 only.
  const int64_t retained = std::min(frameLength, s.scratchFrames);
  if (s.describeFirstBuffer && !ctx.firstBufferSeen) {
    // Only described here: the consumer builds and emits the event.
    ctx.firstBufferSeen = true;
    const auto& f = buffer.format();
    float peak = 0;
    if (float* const* data = buffer.floatChannelData()) {
      if (f.isInterleaved()) {
        const int64_t n = static_cast<int64_t>(f.channelCount()) * retained;
        // In an interleaved buffer every sample is in data[0], channels times retained of them.
        for (int64_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(data[0][i]));
      } else {
        for (uint32_t c = 0; c < f.channelCount(); ++c) {
          // A channel without a data pointer is skipped rather than read.
          if (data[c] == nullptr) continue;
          for (int64_t i = 0; i < retained; ++i) peak = std::max(peak, std::fabs(data[c][i]));
        }
      }
    }
    FirstBufferReport& r = firstBuffer_;
    r.sampleRate.store(f.sampleRate(), std::memory_order_relaxed);
    r.channels.store(f.channelCount(), std::memory_order_relaxed);
    r.interleaved.store(f.isInterleaved(), std::memory_order_relaxed);
    r.commonFormat.store(static_cast<uint32_t>(f.commonFormat()), std::memory_order_relaxed);
    r.retainedFrames.store(retained, std::memory_order_relaxed);
    r.rawFrames.store(frameLength, std::memory_order_relaxed);
    r.maxFrames.store(s.scratchFrames, std::memory_order_relaxed);
    r.renderQuantum.store(s.renderQuantum, std::memory_order_relaxed);
    r.tapRequestFrames.store(s.tapBufferFrames, std::memory_order_relaxed);
    r.peak.store(peak, std::memory_order_relaxed);
    // pending is stored last with release, so a reader that sees it with acquire also sees every
    // field stored above.
    r.pending.store(true, std::memory_order_release);
  }
  if (!streamClock_.beginBuffer(when.hostTime, buffer.format().sampleRate(), when.sampleTime)) {
    // Its frames could not be placed in time: refused as a full ring would.
    overflow_.bytes.fetch_add(4 * static_cast<uint64_t>(frameLength), std::memory_order_relaxed);
    overflow_.events.fetch_add(1, std::memory_order_relaxed);
    streamClock_.endBuffer(0);
    return;
  }
  const MicTapPushResult pushed = pushMicTapBufferToRing(buffer, &ring_, *ctx.scratch, s.scratchFrames, s.gain,
                                                         generation_.load(std::memory_order_relaxed), overflow_);
  // The clock advances by frames only when the push succeeded; a buffer the ring refused counts as
  // zero.
  streamClock_.endBuffer(pushed.pushed ? static_cast<uint64_t>(pushed.frames) : 0);
}

void checkMicOverflow(const MicOverflowCounters& overflow, const EventSink& sink, uint64_t& lastReportNs,
                      uint64_t& lastReportedBytes) {
  const uint64_t now = machAbsoluteTimeNs();
  if (now - lastReportNs < kOverflowReportIntervalNs) return;
  // The timer restarts even when nothing new was dropped, so the next check is again five seconds
  // away.
  lastReportNs = now;
  const uint64_t total = overflow.bytes.load();
  if (total <= lastReportedBytes) return;
  // The counter is cumulative, so only the growth since the last report is sent. For example,
  // totals of 4800 then 8000 bytes report 3200 bytes, about 800 frames.
  const uint64_t delta = total - lastReportedBytes;
  lastReportedBytes = total;
  sink(Event{{"type", "source_overflow"},
             {"source", "mic"},
             {"dropped_bytes", delta},
             {"dropped_frames_estimate", delta / 4}});
}

}  // namespace helper
