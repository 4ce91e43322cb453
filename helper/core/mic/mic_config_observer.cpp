/*
 * Follows a mic engine's configuration-change notifications. An observer holds the source weakly;
 * each notification is either deferred to the resume while the writer is paused, or traced and
 * posted to the main queue for handleMicDeviceChange. replaceMicConfigChangeObserver swaps the
 * observer the source keeps when its engine changes.
 */
#include "helper/core/mic/mic_config_observer.h"

#include "helper/core/bus/event_bus.h"
#include "helper/core/mic/mic_device_change.h"
#include "helper/core/mic/mic_source.h"
#include "platform/audio/engine/engine.h"
#include "platform/dispatch/dispatch.h"

namespace helper {

void followMicConfigurationChange(const std::weak_ptr<MicSource>& weak) {
  auto mic = weak.lock();
  // A source that is gone or stopping takes no more changes.
  if (!mic || mic->session().isStopClaimed()) return;
  const auto& w = mic->writer();
  // While paused nothing is traced or posted; the change is followed again once resume calls back.
  if (w->paused()) {
    // The engine runs on while paused: resume looks at its input again.
    mic->followChangeAtResume(MicSource::PausedChange::engineConfiguration,
                              [weak] { followMicConfigurationChange(weak); });
    return;
  }
  emitRouteTrace("mic_config_notification", Source::mic,
                 {{"state_uid", mic->deviceUID()},
                  {"state_route", mic->routeKind()},
                  {"writer_rate", w->nativeRateNow()},
                  {"writer_channels", w->nativeChannelsNow()}});
  // The block holds the source strongly until it runs on the main queue.
  platform::dispatch::mainQueue()->async([mic] {
    // Checked again: a stop may be claimed between the post and the run.
    if (mic->session().isStopClaimed()) return;
    if (auto eng = mic->engine()) handleMicDeviceChange(mic, eng, false, false, std::nullopt);
  });
}

void followMicFormatChangedWhileStarting(const std::shared_ptr<MicSource>& mic,
                                         const platform::audio::AudioEngine& engine,
                                         const platform::audio::AudioFormat& expected) {
  const platform::audio::AudioFormat now = engine.inputNode().inputFormat(0);
  // Same rate and channel count means nothing to follow; e.g. 48000 Hz mono against 48000 Hz mono
  // returns here.
  if (now.sampleRate() == expected.sampleRate() && now.channelCount() == expected.channelCount()) return;
  followMicConfigurationChange(mic);
}

uint64_t addMicConfigChangeObserver(const std::shared_ptr<MicSource>& mic, platform::audio::AudioEngine& engine) {
  std::weak_ptr<MicSource> weak = mic;
  return engine.addConfigurationChangeObserver(nullptr, [weak] { followMicConfigurationChange(weak); });
}

void replaceMicConfigChangeObserver(MicSource& mic, const std::shared_ptr<platform::audio::AudioEngine>& previous,
                                    uint64_t token) {
  // The old observer is removed only when both the source has a token and the previous engine is
  // given; the new token replaces it either way.
  if (auto old = mic.configChangeObserver(); old && previous) previous->removeConfigurationChangeObserver(*old);
  mic.setConfigChangeObserver(token);
}

}  // namespace helper
