/*
 * Keeps a single nominal-sample-rate listener block on the output device being followed, and
 * removes it when another device is followed or the watch is destroyed. device_ and listener_
 * record the current install, so follow() and stopListening() can undo it.
 */
#include "helper/core/system/system_output_rate_watch.h"

#include <string>
#include <utility>

#include "platform/dispatch/dispatch.h"

namespace helper {
namespace {

namespace hal = platform::audio::hal;

constexpr hal::AudioObjectPropertyAddress kNominalRate{hal::kAudioDevicePropertyNominalSampleRate,
                                                       hal::kAudioObjectPropertyScopeGlobal,
                                                       hal::kAudioObjectPropertyElementMain};

}  // namespace

OutputRateWatch::OutputRateWatch(std::function<void()> onChange, ListenerWarningSink warn)
    : onChange_(std::move(onChange)), warn_(std::move(warn)) {}

OutputRateWatch::~OutputRateWatch() { stopListening(); }

void OutputRateWatch::follow(uint32_t device) {
  // Following the device already listened to keeps its listener. A failed install left listener_
  // at 0, so a later follow of that device tries again.
  if (device == device_ && listener_ != 0) return;
  stopListening();
  hal::PropertyListenerID id = 0;
  // The block keeps its own copy of the handler: a call already queued
  // when the listener goes still finds it.
  const hal::OSStatus status = hal::addPropertyListenerBlock(
      device, kNominalRate, platform::dispatch::mainQueue(),
      [onChange = onChange_](uint32_t, const hal::AudioObjectPropertyAddress*) { onChange(); }, &id);
  if (status != hal::kAudioHardwareNoError) {
    warn_("device_listener_failed", "cannot listen to '" + hal::fourCharString(kNominalRate.selector) +
                                        "' of output device " + std::to_string(device) + ": " + std::to_string(status));
    return;
  }
  device_ = device;
  listener_ = id;
}

void OutputRateWatch::stopListening() {
  // Both fields are cleared even when nothing was installed, so afterwards the watch follows no
  // device.
  if (listener_ != 0) hal::removePropertyListenerBlock(device_, kNominalRate, listener_);
  listener_ = 0;
  device_ = 0;
}

}  // namespace helper
