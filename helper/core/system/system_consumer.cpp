#include "helper/core/system/system_consumer.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "helper/core/await/drain_request.h"
#include "helper/core/entry/clock.h"
#include "helper/core/entry/conversions.h"
#include "helper/core/entry/globals.h"
#include "helper/core/segments/segment_writer.h"
#include "helper/core/segments/source_clock_loop.h"
#include "helper/core/system/system_cadence.h"
#include "helper/core/system/system_pipeline.h"
#include "helper/core/system/system_ring.h"
#include "helper/core/system/system_source.h"
#include "helper/core/system/system_tap_rebuild.h"

namespace helper {
namespace {

using platform::audio::PCMBuffer;

constexpr auto kIdleSleep = std::chrono::microseconds(2000);

class SystemConsumer {
 public:
  SystemConsumer(SystemConsumerRun& run, SystemPipeline& pipeline, SystemSource& source)
      : run_(run),
        pipeline_(pipeline),
        source_(source),
        writer_(pipeline.writer()),
        nativeRate_(run.nativeFormat.sampleRate()),
        canonicalRate_(source.config().canonicalRate),
        loop_(nativeRate_, "system", pipeline.sink()) {}

  void run() {
    SPSCRing* ring = &run_.ring;
    for (;;) {
      if (spsc_ring_readable(ring) >= run_.ringFrameBytes) {
        processChunk();
        continue;
      }
      takeWitnessedStamps();
      // Everything the ring held is written: the pause may seal.
      if (answerDrainRequest(pipeline_.drainRequested(), pipeline_.drainDone())) {
        std::this_thread::sleep_for(kIdleSleep);
        continue;
      }
      if (spsc_ring_is_closed(ring)) {
        // Everything pushed before the close is visible now.
        if (spsc_ring_readable(ring) >= run_.ringFrameBytes) continue;
        return;
      }
      std::this_thread::sleep_for(kIdleSleep);
    }
  }

 private:
  // What the tap saw while its gate was closed, taken with the ring empty:
  // after the frames pushed before the gate closed, and before those after
  // it opened again (one read later than those says nothing).
  void takeWitnessedStamps() {
    while (const auto w = run_.clock.takeWitness()) loop_.witness(w->hostNs, w->rate, w->deviceFrame);
  }

  void processChunk() {
    PCMBuffer& input = *run_.input;
    const uint64_t available = spsc_ring_readable(&run_.ring);
    // A chunk ends where the frames stop following on, so that it has one
    // capture time.
    const uint64_t position = streamFrames_;
    // In this order: the capture time moves on to the anchor that holds.
    const SourceStamp stamp{position, run_.clock.captureTimeOf(position), run_.clock.deviceFrameOf(position)};
    uint32_t most = run_.maxChunkFrames;
    if (const auto next = run_.clock.nextAnchorAfter(streamFrames_)) {
      most = static_cast<uint32_t>(std::min<uint64_t>(most, *next - streamFrames_));
    }
    const uint32_t frames = takeSystemRingFrames(&run_.ring, input, run_.ringFrameBytes, most);
    if (frames == 0) return;
    streamFrames_ += frames;
    if (!firstChunkTraced_) {
      firstChunkTraced_ = true;
      emitRouteTrace("system_consumer_first_frames", "system",
                     {{"native_rate", nativeRate_},
                      {"native_channels", run_.nativeFormat.channelCount()},
                      {"interleaved", run_.nativeFormat.isInterleaved()},
                      {"frames", frames},
                      {"bytes_available", available},
                      {"bytes_per_frame", run_.ringFrameBytes}});
    }
    if (!writer_ || writer_->paused()) {
      // The device runs on while paused: its clock's trend is kept. A
      // pause never counts as drift.
      loop_.observe(stamp);
      windowResetPending_ = true;
      return;
    }
    AudioConverterStage converter(*run_.converter, *run_.output);
    WriterPlacement placement(*writer_);
    const ClockedPass pass = loop_.pass(stamp, input, converter, placement);
    // Only audio that reached a segment proves the source back: a writer
    // sealed, left without a file or failing to write records nothing.
    if (pass.written) proveFrames(frames);
    if (pass.canonicalFrames > 0) watchCadence(pass.canonicalFrames, stamp);
  }

  void proveFrames(uint32_t nativeFrames) {
    const SourceRecoveryFrameProof proof{
        run_.outputUID, truncToInt64(nativeRate_),          static_cast<int64_t>(run_.nativeFormat.channelCount()),
        std::nullopt,   static_cast<int64_t>(nativeFrames), machAbsoluteTimeNs()};
    if (pipeline_.proofSink()) {
      pipeline_.proofSink()(proof);
    } else {
      source_.recovery().verifyFromFrames(proof);
    }
  }

  void watchCadence(uint32_t canonicalFrames, const SourceStamp& stamp) {
    const uint64_t now = machAbsoluteTimeNs();
    if (pipeline_.takeCadenceRestart()) windowResetPending_ = true;
    if (windowResetPending_) {
      windowFrames_ = 0;
      windowStartNs_ = now;
      windowClock_.reset();
      windowResetPending_ = false;
    }
    windowFrames_ += canonicalFrames;
    if (stamp.ns && stamp.deviceFrame) windowClock_.note(*stamp.ns, *stamp.deviceFrame);
    const uint64_t elapsedMs = now >= windowStartNs_ ? (now - windowStartNs_) / 1'000'000 : 0;
    if (elapsedMs < kSystemCadenceRecoveryWindowMs) return;
    const SystemCadenceObservation observation{windowFrames_, canonicalRate_, elapsedMs};
    switch (classifySystemCadenceObservation(observation)) {
      case SystemCadenceClassification::normal:
        break;
      case SystemCadenceClassification::warning:
        emitRouteTrace("system_cadence_warning", "system",
                       {{"frames", windowFrames_},
                        {"wall_ms", elapsedMs},
                        {"frame_duration_ms", truncToInt64(observation.frameDurationMs())},
                        {"drift_ms", truncToInt64(observation.driftMs())},
                        {"drift_ratio", observation.driftRatio()},
                        {"consumer_native_rate", truncToInt64(nativeRate_)}});
        break;
      case SystemCadenceClassification::staleRate:
        scheduleSystemTapRebuildForCurrentOutput(source_, "system_stale_rate", "consumer_cadence", true, observation,
                                                 nativeRate_, windowClock_.framesPerSecond());
        break;
    }
    windowFrames_ = 0;
    windowStartNs_ = now;
    windowClock_.reset();
  }

  SystemConsumerRun& run_;
  SystemPipeline& pipeline_;
  SystemSource& source_;
  const std::shared_ptr<SegmentWriter> writer_;
  const double nativeRate_;
  const double canonicalRate_;
  // The device's clock against the host's, the ratio its audio is
  // converted at, and its place on the session clock.
  SourceClockLoop loop_;
  bool firstChunkTraced_ = false;
  uint64_t streamFrames_ = 0;  // frames taken from the ring so far
  uint64_t windowFrames_ = 0;
  uint64_t windowStartNs_ = 0;
  bool windowResetPending_ = true;
  // The device's own clock over the window: the rate a stale one is followed to.
  SystemDeviceClockWindow windowClock_;
};

}  // namespace

SystemConsumerRun::SystemConsumerRun(uint64_t ringCapacity) : storage(std::make_unique<uint8_t[]>(ringCapacity)) {
  spsc_ring_init(&ring, storage.get(), ringCapacity);
}

void systemConsumerThread(SystemConsumerRun& run, SystemPipeline& pipeline, SystemSource& source) {
  SystemConsumer consumer(run, pipeline, source);
  consumer.run();
}

}  // namespace helper
