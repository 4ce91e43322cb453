// The end of a full mic reconnect: the old segment sealed, up to five fresh
// engines tried with their pauses, and the one that starts made current
// (generation, segment, recovery, observer, events); or the source failed.
#include "helper/core/bus/event_bus.h"
#include "helper/core/entry/clock.h"
#include "helper/core/entry/conversions.h"
#include "helper/core/entry/globals.h"
#include "helper/core/mic/mic_config_observer.h"
#include "helper/core/mic/mic_pipeline.h"
#include "helper/core/mic/mic_reconnect.h"
#include "helper/core/mic/mic_source.h"
#include "helper/routing/device_properties.h"
#include "platform/audio/engine/engine.h"
#include "platform/audio/hal/hal.h"

namespace helper {
namespace {

using platform::audio::AudioEngine;
using platform::audio::AudioFormat;

// There is one attempt per entry of kMicReconnectRetryDelaysUs, so the attempt count and the pause
// table cannot drift apart; after attempt n fails, entry n-1 gives its pause.
constexpr int kFreshEngineAttempts = static_cast<int>(kMicReconnectRetryDelaysUs.size());
// The same text goes to the recovery's reportFailed and fail and to the route coordinator when
// every attempt has failed.
constexpr const char* kFailedReason = "no_valid_input_format_after_device_change";

// This holds what a started attempt hands to the commit: the engine, the id of its config-change
// observer (not yet the mic's), the hardware input format, the effective capture format derived
// from it, and the 1-based attempt number for traces.
struct FreshMicEngine {
  std::shared_ptr<AudioEngine> engine;
  uint64_t configChangeObserver = 0;
  AudioFormat format;
  EffectiveMicCaptureFormat effective;
  int attempt = 0;
};

// False when a stop was claimed: the stop seals the segment itself.
bool sealMicSegment(const MicChangeRequest& r, const MicReconnectPlan& plan) {
  // The hold covers only the seal. If it cannot be taken, a stop owns the source and the caller
  // builds nothing.
  const LifecycleHold lifecycle(r.mic->session());
  if (!lifecycle) return false;
  emitRouteTrace("mic_reconnect_seal_begin", "mic",
                 {{"reason", plan.reason}, {"old_rate", plan.oldRate}, {"old_channels", plan.oldChannels}});
  // sealed is empty when no segment came out, yet the seal still counts as done and the rebuild
  // goes on.
  const auto sealed = sealAndAnnounce(*r.writer);
  emitRouteTrace("mic_reconnect_seal_complete", "mic",
                 {{"reason", plan.reason}, {"segment_emitted", sealed.has_value()}});
  return true;
}

// A fresh engine follows the system default, which may be the very device
// a follow-back revert turned away from: it is bound to the revert target
// first. When that no longer works, the source names the device it records.
void bindToRevertTarget(const MicChangeRequest& r, MicReconnectPlan& plan, AudioEngine& engine) {
  if (!plan.revertTarget) return;
  MicSource& mic = *r.mic;
  // The reverting flag brackets the bind call alone and is lowered whether or not the bind worked.
  mic.setIsRevertingDevice(true);
  const bool bound = engine.inputNode().audioUnit().setCurrentDevice(*plan.revertTarget) ==
                     platform::audio::hal::kAudioHardwareNoError;
  mic.setIsRevertingDevice(false);
  if (bound) return;
  // plan is shared by reference across the attempts, so dropping the target here makes every later
  // attempt skip the bind. The recorded revert binding becomes 0.
  plan.revertTarget.reset();
  mic.setRevertBoundDeviceID(0);
  // The engine now follows the system default. Its UID and name are adopted with
  // "unknown"/"Unknown" as fallbacks. With no readable default, the source keeps its identity and
  // the event's device_class is "unknown".
  const std::optional<uint32_t> device = readDefaultInputDevice();
  if (device) adoptMicDevice(mic, *device, "unknown", "Unknown");
  emitEvent(Event{{"type", "device_followback_revert_failed"},
                  {"source", "mic"},
                  {"device_class", device ? classifyInputDevice(*device) : "unknown"},
                  {"reason", "revert_target_unavailable"}});
}

// The rate is truncated to an integer. The attempt number lets listeners count retries of the same
// reconnect.
void reportInvalidFormat(const char* reason, int attempt, const AudioFormat& format) {
  emitEvent(Event{{"type", "source_reconnecting"},
                  {"source", "mic"},
                  {"reason", reason},
                  {"sample_rate", truncToInt64(format.sampleRate())},
                  {"channels", format.channelCount()},
                  {"attempt", attempt}});
}

// A usable effective format of the fresh engine's input, or nothing (reported).
std::optional<EffectiveMicCaptureFormat> freshFormat(int attempt, const AudioFormat& format) {
  // The trace comes before the checks, so the raw values of a rejected format are still recorded.
  emitRouteTrace("mic_reconnect_fresh_format", "mic",
                 {{"attempt", attempt},
                  {"rate", format.sampleRate()},
                  {"channels", format.channelCount()},
                  {"interleaved", format.isInterleaved()}});
  // !(rate > 0) also rejects NaN, which rate <= 0 would let through. For example, rate 0 with 2
  // channels reports invalid_input_format, and the loop pauses and tries a new engine.
  if (!(format.sampleRate() > 0) || format.channelCount() == 0) {
    emitRouteTrace("mic_reconnect_invalid_format", "mic",
                   {{"attempt", attempt}, {"rate", format.sampleRate()}, {"channels", format.channelCount()}});
    reportInvalidFormat("invalid_input_format", attempt, format);
    return std::nullopt;
  }
  // Both derived checks must pass: an effective capture format must exist, and a PCM format must
  // be buildable from the same rate and channels. The trace shows 0 effective channels when there
  // is none.
  const auto effective = effectiveMicCaptureFormat(format.sampleRate(), format.channelCount());
  if (!effective || !makeEffectiveMicPCMFormat(format.sampleRate(), format.channelCount())) {
    emitRouteTrace("mic_reconnect_invalid_effective_format", "mic",
                   {{"attempt", attempt},
                    {"rate", format.sampleRate()},
                    {"hardware_channels", format.channelCount()},
                    {"effective_channels", effective ? effective->channels : 0}});
    reportInvalidFormat("invalid_effective_input_format", attempt, format);
    return std::nullopt;
  }
  return effective;
}

// Installs the tap and starts the engine; the error's text when that failed.
std::optional<std::string> installTapAndStart(const MicChangeRequest& r, const MicReconnectPlan& plan, int attempt,
                                              AudioEngine& engine, const AudioFormat& format) {
  auto& input = engine.inputNode();
  // Tap settings come from the hardware rate, the node's maximum frames per render and the plan's
  // gain. An empty result means the buffer size fell outside its range, and nothing is installed.
  const auto tap = rebuiltMicTapSettings(format.sampleRate(), input.maximumFramesToRender(), plan.gain);
  if (!tap) return "mic tap buffer size out of range";
  emitRouteTrace("mic_reconnect_install_tap_begin", "mic",
                 {{"attempt", attempt}, {"buffer_frames", tap->tapBufferFrames}});
  // The tap goes in before prepare and start, so the first rendered buffers already reach the
  // pipeline.
  const bool installed = installMicTap(input, *r.pipeline, *tap);
  emitRouteTrace("mic_reconnect_install_tap_done", "mic", {{"attempt", attempt}});
  if (!installed) return "could not install the mic input tap";
  emitRouteTrace("mic_reconnect_engine_prepare_begin", "mic", {{"attempt", attempt}});
  engine.prepare();
  emitRouteTrace("mic_reconnect_engine_start_begin", "mic", {{"attempt", attempt}});
  std::string error;
  // Every failure comes back as text, including a failed install; the caller does the cleanup for
  // all of them.
  if (!engine.start(&error)) return error;
  return std::nullopt;
}

std::optional<FreshMicEngine> tryFreshEngine(const MicChangeRequest& r, MicReconnectPlan& plan, int attempt) {
  emitRouteTrace("mic_reconnect_fresh_engine_create_begin", "mic", {{"attempt", attempt}});
  // Each attempt builds its own engine; nothing from an earlier attempt is reused.
  auto engine = std::make_shared<AudioEngine>();
  emitRouteTrace("mic_reconnect_fresh_engine_created", "mic", {{"attempt", attempt}});
  // The bind comes before the format is read, so a successful bind yields the revert target's
  // format.
  bindToRevertTarget(r, plan, *engine);
  const AudioFormat format = engine->inputNode().inputFormat(0);
  const auto effective = freshFormat(attempt, format);
  if (!effective) return std::nullopt;
  // The observer is registered before the tap and the start. On success its id travels in
  // FreshMicEngine until the commit swaps it for the mic's previous one.
  const uint64_t observer = addMicConfigChangeObserver(r.mic, *engine);
  if (auto failure = installTapAndStart(r, plan, attempt, *engine, format)) {
    // The pipeline's gate is closed before the tap is removed, whichever step failed, so no late
    // callback pushes into the ring.
    r.pipeline->closeTap();
    engine->inputNode().removeTap(0);
    emitRouteTrace("mic_reconnect_engine_start_failed", "mic",
                   {{"attempt", attempt},
                    {"rate", format.sampleRate()},
                    {"channels", format.channelCount()},
                    {"detail", *failure}});
    // This is reported as reconnecting, not as failed, since the loop pauses and tries again until
    // the attempts run out.
    emitEvent(Event{{"type", "source_reconnecting"},
                    {"source", "mic"},
                    {"reason", "engine_start_failed"},
                    {"detail", *failure},
                    {"attempt", attempt}});
    return std::nullopt;
  }
  return FreshMicEngine{engine, observer, format, *effective, attempt};
}

// The fresh engine becomes the mic's, unless a stop was claimed meanwhile:
// then it is stopped and nothing is opened.
void commitFreshEngine(const MicChangeRequest& r, const MicReconnectPlan& plan, const MicObservation& observed,
                       const FreshMicEngine& fresh, uint32_t oldGeneration, uint32_t newGeneration) {
  MicSource& mic = *r.mic;
  // This is a separate hold from the seal's. A stop claimed during the attempts wins: the started
  // engine is torn down and no mic state changes.
  const LifecycleHold lifecycle(mic.session());
  if (!lifecycle) {
    removeTapAndStop(*fresh.engine);
    return;
  }
  const EffectiveMicCaptureFormat& eff = fresh.effective;
  // The generation advances before the writer opens and before the recovery begins, and the
  // recovery target carries newGeneration.
  advanceMicGeneration(r, newGeneration, eff, plan.reason);
  emitRouteTrace("mic_reconnect_generation_advanced", "mic",
                 {{"reason", plan.reason}, {"old_generation", oldGeneration}, {"new_generation", newGeneration}});
  // While paused there is no segment: resume opens it.
  if (!r.writer->paused()) {
    // The new segment opens here only when the writer is not paused.
    r.writer->open();
    emitRouteTrace("mic_reconnect_writer_opened", "mic",
                   {{"attempt", fresh.attempt}, {"rate", eff.sampleRate}, {"channels", eff.channels}});
  }
  // The recovery that is to prove this engine is open before the engine is
  // reported started; its graph counts as started only after that report.
  const SourceRecoveryTarget target{
      Source::mic, mic.deviceUID(), eff.sampleRate, eff.channels, newGeneration, plan.reason, 0, std::nullopt};
  beginMicRecovery(r, target);
  // The suppression window runs kMicPostStartSuppressNs from now, after the recovery has begun.
  mic.setReconnectSuppressUntilNs(machAbsoluteTimeNs() + kMicPostStartSuppressNs);
  emitRouteTrace(
      "mic_reconnect_engine_started", "mic",
      {{"uid", mic.deviceUID()}, {"route", mic.routeKind()}, {"rate", eff.sampleRate}, {"channels", eff.channels}});
  startMicCapture(r, target);
  // The old engine is read before setEngine, so its config-change observer can be swapped for the
  // fresh one.
  const auto previous = mic.engine();
  mic.setEngine(fresh.engine);
  mic.setTapInstalled(true);
  replaceMicConfigChangeObserver(mic, previous, fresh.configChangeObserver);
  emitMicTapFormatChange(mic, fresh.format);
  // false marks a fresh rebuild; the route-storm restart of the old engine passes true.
  emitMicRouteEvent(r, plan, observed, false);
  // This runs last, after the fresh engine is installed as the mic's and its format announced.
  followMicFormatChangedWhileStarting(r.mic, *fresh.engine, fresh.format);
}

// The recovery first records a recoverable failure, then fails. The route coordinator is told
// under its current epoch, and the route event still goes out.
void failAfterFreshAttempts(const MicChangeRequest& r, const MicReconnectPlan& plan, const MicObservation& observed) {
  MicSource& mic = *r.mic;
  emitRouteTrace("mic_reconnect_source_failed", "mic", {{"reason", kFailedReason}, {"recoverable", true}});
  mic.recovery().reportFailed(kFailedReason, true);
  mic.recovery().fail(kFailedReason);
  mic.session().failRouteCoordinatorSource(Source::mic, kFailedReason, mic.session().currentRouteCoordinatorEpochID());
  emitMicRouteEvent(r, plan, observed, false);
}

}  // namespace

void sealAndRebuildMicEngine(const MicChangeRequest& r, const MicReconnectPlan& sealedPlan,
                             const MicObservation& observed) {
  MicSource& mic = *r.mic;
  // With no seal a stop owns the source, so neither a rebuild nor a failure is reported.
  if (!sealMicSegment(r, sealedPlan)) return;
  // This is a copy, so an attempt that clears revertTarget leaves the caller's plan alone.
  MicReconnectPlan plan = sealedPlan;
  const uint32_t oldGeneration = r.pipeline->generation().load();
  // For example, generation 0xFFFFFFFF becomes 0. Every attempt shares this value, and only a
  // commit applies it.
  const uint32_t newGeneration = oldGeneration + 1;  // wraps
  mic.markFreshEngineRebuildStarted(machAbsoluteTimeNs());
  for (int attempt = 1; attempt <= kFreshEngineAttempts; ++attempt) {
    // This is checked before each attempt; a stop claimed during an attempt is caught by the
    // commit's lifecycle hold.
    if (mic.session().isStopClaimed()) return;
    if (auto fresh = tryFreshEngine(r, plan, attempt)) {
      commitFreshEngine(r, plan, observed, *fresh, oldGeneration, newGeneration);
      return;
    }
    // The pause follows the fifth failure too.
    const uint64_t pauseNs = uint64_t{kMicReconnectRetryDelaysUs[static_cast<size_t>(attempt - 1)]} * 1000;
    // A stop during the pause ends the loop with no further attempt and no failure report.
    if (!sleepUnlessStopping(mic, pauseNs)) return;
  }
  // This is reached only after the pause that follows the last failed attempt.
  failAfterFreshAttempts(r, plan, observed);
}

}  // namespace helper
