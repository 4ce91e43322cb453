#pragma once
// The observer of a mic engine's configuration changes: it traces the
// notification on the posting thread and hands it to device-change
// handling on the main queue.
#include <cstdint>
#include <memory>

namespace platform::audio {
class AudioEngine;
class AudioFormat;
}  // namespace platform::audio

namespace helper {

class MicSource;

// What the observer does with one notification, on any thread: put off to
// the resume while paused, else handed to the main queue.
void followMicConfigurationChange(const std::weak_ptr<MicSource>& mic);

// An input whose format changed between the moment an engine was set up for
// `expected` and its start posts no notification: it is followed as one.
void followMicFormatChangedWhileStarting(const std::shared_ptr<MicSource>& mic,
                                         const platform::audio::AudioEngine& engine,
                                         const platform::audio::AudioFormat& expected);

// Adds the observer to `engine`, holding the source weakly: the token the
// source is to keep. Added before the engine starts, so that no change of
// its input after the start goes unnoticed.
uint64_t addMicConfigChangeObserver(const std::shared_ptr<MicSource>& mic, platform::audio::AudioEngine& engine);
// Main queue. Removes the observer the source holds from `previous` (when
// given) and keeps `token` instead.
void replaceMicConfigChangeObserver(MicSource& mic, const std::shared_ptr<platform::audio::AudioEngine>& previous,
                                    uint64_t token);

}  // namespace helper
