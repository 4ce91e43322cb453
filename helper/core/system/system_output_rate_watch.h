#pragma once
// The nominal rate of the output device the system graph taps. The graph
// reads the tap at the rate it resolved when it started; once the device
// runs at another one, every frame is read at the wrong pitch and the
// session clock fills the shortfall with silence. The cadence check only
// sees a change that moves a whole window by more than half a second, and
// one that does so only a window or two later: the device's own
// notification asks for the rebuild at once.
//
// Threads: follow() and the destructor run on the graph owner (the
// start-up, then the rebuild path, serialised by the graph lock); the
// handler runs on the main queue.
#include <cstdint>
#include <functional>

#include "helper/routing/system_listener.h"
#include "platform/audio/hal/hal.h"

namespace helper {

class OutputRateWatch {
 public:
  // `onChange` is called on the main queue for each change of the followed
  // device's nominal rate; a listener that cannot be installed is reported
  // to `warn`.
  OutputRateWatch(std::function<void()> onChange, ListenerWarningSink warn);
  ~OutputRateWatch();
  OutputRateWatch(const OutputRateWatch&) = delete;
  OutputRateWatch& operator=(const OutputRateWatch&) = delete;

  // Listens to `device` in place of the device followed before (nothing
  // changes when it is the same one).
  void follow(uint32_t device);

 private:
  void stopListening();

  const std::function<void()> onChange_;
  const ListenerWarningSink warn_;
  uint32_t device_ = 0;
  platform::audio::hal::PropertyListenerID listener_ = 0;
};

}  // namespace helper
