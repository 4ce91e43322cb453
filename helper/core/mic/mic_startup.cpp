/*
 * Builds and starts one mic source's capture, and stops it. startMicPipeline attaches a fresh
 * audio engine to the source, checks and records the hardware input format, and gives the writer
 * its native rate and channels. It then builds the canonical float32 format, records generation 1
 * and opens the writer. The consumer is started before the input tap is installed, then the
 * config-change observer goes in, the engine starts and reconnects are held off briefly. Each
 * failure goes to exitWithError with a code and message. stopMicPipeline takes the steps down in
 * reverse order and waits for the consumer only if one was started.
 */
#include "helper/core/mic/mic_startup.h"

#include <algorithm>
#include <cmath>

#include "helper/core/bus/event_bus.h"
#include "helper/core/entry/clock.h"
#include "helper/core/entry/conversions.h"
#include "helper/core/entry/globals.h"
#include "helper/core/entry/process.h"
#include "helper/core/mic/mic_config_observer.h"
#include "helper/core/mic/mic_pipeline.h"
#include "helper/core/mic/mic_policy.h"
#include "helper/core/mic/mic_reconnect.h"
#include "helper/core/mic/mic_source.h"
#include "helper/core/mic/mic_tap_format.h"
#include "helper/routing/device_properties.h"
#include "platform/audio/engine/converter.h"
#include "platform/audio/engine/engine.h"
#include "platform/dispatch/dispatch.h"

namespace helper {
namespace {

using platform::audio::AudioEngine;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;

// Reconnects are held off for 0.5 s after the engine starts, counted from the moment start
// returns.
constexpr uint64_t kStartupReconnectSuppressNs = 500'000'000ULL;

}  // namespace

MicStartup startMicPipeline(const std::shared_ptr<MicSource>& mic) {
  const CaptureConfig& config = mic->config();
  MicStartup startup;
  startup.active = true;
  auto engine = std::make_shared<AudioEngine>();
  mic->setEngine(engine);

  auto& input = engine->inputNode();
  const AudioFormat hardware = input.inputFormat(0);
  // No channels or a rate that is not a positive number means no usable device.
  if (!isUsableMicInputFormat(hardware)) {
    exitWithError("no_input_device", "No mic input device available (rate=0)", 1);
  }
  startup.hardwareRate = hardware.sampleRate();
  startup.hardwareChannels = hardware.channelCount();
  startup.hardwareInterleaved = hardware.isInterleaved();
  // The largest render slice the input unit reports, kept as the start-up buffer size.
  startup.bufferFrames = input.audioUnit().maximumFramesToRender();

  const auto& writer = mic->writer();
  // When an effective capture format exists for the hardware rate and channels, the writer's
  // native figures follow it. Otherwise they are the hardware rate truncated to an integer and the
  // fixed effective channel count.
  if (auto eff = effectiveMicCaptureFormat(startup.hardwareRate, startup.hardwareChannels)) {
    writer->setNativeRateNow(eff->sampleRate);
    writer->setNativeChannelsNow(eff->channels);
  } else {
    writer->setNativeRateNow(truncToInt64(startup.hardwareRate));
    writer->setNativeChannelsNow(kEffectiveMicCaptureChannels);
  }

  std::optional<uint32_t> defaultInput = readDefaultInputDevice();
  // The device is adopted only when a default input could be read; the two strings are the
  // fallback UID and name.
  if (defaultInput) adoptMicDevice(*mic, *defaultInput, "unknown", "Unknown Microphone");
  startup.gain = effectiveCaptureMicGain(config.micGain, mic->routeKind());
  mic->setAecMode("none");
  mic->setAgcDisabled(true);

  std::optional<AudioFormat> canonical;
  // The configured channel count must be at least 1 and fit in 32 bits; otherwise `canonical`
  // stays empty and start-up fails just below.
  if (config.canonicalMicChannels >= 1 && config.canonicalMicChannels <= UINT32_MAX) {
    canonical = AudioFormat::make(CommonFormat::pcmFloat32, config.canonicalRate,
                                  static_cast<uint32_t>(config.canonicalMicChannels), true);
  }
  if (!canonical) exitWithError("engine_init_failed", "Could not build the canonical mic format", 1);
  startup.canonical = canonical;
  mic->setCanonicalFormat(*canonical);

  const AudioFormat tapFormat = input.outputFormat(0);
  mic->setVpFormat(vpFormatDict(tapFormat));
  // Each generation's consumer builds its own converter; one that cannot be
  // built from the start-up format is a start-up failure.
  if (!platform::audio::AudioConverter::make(tapFormat, *canonical)) {
    exitWithError("engine_init_failed", "Could not build the mic converter", 1);
  }

  // The ring and the hand-overs were made with the source; the consumer
  // starts before the tap exists, so it is there for the first buffer.
  MicPipeline& pipeline = mic->pipeline();
  // Generation 1 takes the writer's native rate and channels, so this must come after they are set
  // above.
  mic->generationFormats().record(1, writer->nativeRateNow(), writer->nativeChannelsNow(), mic->deviceUID(),
                                  mic->routeKind(), "initial_capture");
  // A failed open is the writer's warning; start-up decides once every
  // source has tried.
  writer->open();

  // The flag is set before the consumer starts, so stopMicPipeline waits on consumerDone for any
  // consumer that was launched.
  mic->setConsumerStarted(true);
  pipeline.startConsumer(*mic, canonical);

  const double tapRate = tapFormat.sampleRate();
  MicPipeline::TapSettings tap;
  tap.tapBufferFrames = micTapRequestFrames(tapRate);
  // At least 1 even if the unit reports 0 frames, so the scratch size below is never derived from
  // zero.
  tap.renderQuantum = std::max<int64_t>(1, input.audioUnit().maximumFramesToRender());
  tap.scratchFrames = micTapScratchMaxFrames(tapRate, tap.renderQuantum);
  tap.gain = startup.gain;
  // The tap buffer size is requested as a 32-bit frame count, so a larger figure cannot be passed
  // on.
  if (tap.tapBufferFrames > UINT32_MAX) exitWithError("engine_init_failed", "Mic tap buffer size out of range", 1);

  // The tap side of the pipeline is opened before the tap is installed on the input node.
  pipeline.openTap();
  const bool installed = installMicTap(input, pipeline, tap, tapFormat);
  if (!installed) exitWithError("engine_init_failed", "Could not install the mic input tap", 1);
  mic->setTapInstalled(true);

  // The new observer replaces none, because this engine is new.
  replaceMicConfigChangeObserver(*mic, nullptr, addMicConfigChangeObserver(mic, *engine));
  std::string error;
  if (!engine->start(&error)) exitWithError("engine_init_failed", "AVAudioEngine.start() failed: " + error, 1);
  mic->setReconnectSuppressUntilNs(machAbsoluteTimeNs() + kStartupReconnectSuppressNs);
  // Format changes that arrive during start-up are compared against the hardware format read at
  // the beginning.
  followMicFormatChangedWhileStarting(mic, *engine, hardware);
  return startup;
}

// Returns true when no consumer was started; otherwise returns whether the consumer finished
// within timeoutNs. The tap is closed first, then the engine's tap is removed and the engine
// stopped, then the ring is closed, so the consumer can drain and end.
bool stopMicPipeline(MicSource& mic, uint64_t timeoutNs) {
  MicPipeline& pipeline = mic.pipeline();
  pipeline.closeTap();
  if (auto engine = mic.engine()) removeTapAndStop(*engine);
  pipeline.closeRing();
  if (!mic.consumerStarted()) return true;
  return pipeline.consumerDone().waitForNs(timeoutNs);
}

}  // namespace helper
