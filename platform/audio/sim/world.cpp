/*
 * Simulates an audio hardware layer in-process. One World holds devices, default-device slots,
 * taps, aggregate devices, IO procs, engines, property listeners, scripted events and injected
 * faults under mu_, and answers property reads and create, start and stop calls against them. Its
 * clock runs in real time, with a thread per running Stream that sleeps until its next buffer and
 * a thread that applies scripted events, or manually, with advance() stepping time and delivering
 * due buffers and events in order. World changes collect streams to stop, notifications to post
 * and callbacks to release in an Effects value under mu_, then apply them after releasing it.
 * prepareTick() computes a buffer's timing and sources under the lock, and deliverGuarded()
 * renders and calls the client outside it.
 */
#include "platform/audio/sim/world.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/clock/clock.h"
#include "platform/sim/scenario.h"

namespace platform::audio::sim {
namespace {

using namespace hal;

// A real-time stream further behind than this drops what it missed, as an
// overloaded device would, instead of calling back in a burst.
constexpr double kMaxLatenessNs = 250e6;
// Caps one wait, so a stream thread rechecks its due time and stop flag at least this often.
constexpr auto kMaxThreadWait = std::chrono::milliseconds(100);
// The largest tap buffer engineInstallTap accepts, in frames.
constexpr uint32_t kMaxTapFrames = 1u << 20;

// FNV-1a of a device's uid: the seed of its stamps' jitter.
uint64_t jitterSeedOf(const std::string& uid) {
  uint64_t h = 14695981039346656037ULL;
  for (const char c : uid) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
  return h;
}

// The main element of the global scope, which device-wide properties and system notifications use.
AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Each part of `wanted` may be its wildcard, which matches any value; `changed` is always a
// concrete address.
bool addressMatches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
  return (wanted.selector == kAudioObjectPropertySelectorWildcard || wanted.selector == changed.selector) &&
         (wanted.scope == kAudioObjectPropertyScopeWildcard || wanted.scope == changed.scope) &&
         (wanted.element == kAudioObjectPropertyElementWildcard || wanted.element == changed.element);
}

// Packed interleaved 32-bit float, one frame per packet: a stereo frame is 8 bytes.
AudioStreamBasicDescription floatStreamFormat(double rate, uint32_t channels) {
  AudioStreamBasicDescription f;
  f.sampleRate = rate;
  f.formatID = kAudioFormatLinearPCM;
  f.formatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  f.bytesPerFrame = 4 * channels;
  f.bytesPerPacket = 4 * channels;
  f.framesPerPacket = 1;
  f.channelsPerFrame = channels;
  f.bitsPerChannel = 32;
  return f;
}

// kill with signal 0 tests for a process without signalling it; EPERM means it exists under
// another user. Pids of 0 or below are refused because kill would address process groups.
bool processExists(int32_t pid) {
  if (pid <= 0) return false;
  if (pid == static_cast<int32_t>(::getpid())) return true;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

// Interleaved 32-bit float input of an IO proc.
class IOProcStream final : public Stream {
 public:
  // mono_ holds one render of the signal, and samples_ holds its interleaved copy sized for the
  // stream's frame count.
  IOProcStream(AudioObjectID device, uint32_t frames, uint32_t channels, AudioDeviceIOProc proc, void* client)
      : Stream(device, frames),
        channels_(channels),
        proc_(proc),
        client_(client),
        mono_(frames),
        samples_(static_cast<size_t>(frames) * channels) {}

 protected:
  // Every input channel carries the same mono render, and the tick's one stamp is given as the
  // current, input and output time.
  void deliver(const Tick& tick) override {
    AudioBufferList input;
    if (channels_ > 0) {
      renderMono(tick, mono_.data());
      for (uint32_t i = 0; i < tick.frames; ++i) {
        for (uint32_t c = 0; c < channels_; ++c) samples_[static_cast<size_t>(i) * channels_ + c] = mono_[i];
      }
      buffer_.numberChannels = channels_;
      // Four bytes per sample: 512 frames of stereo are 4096 bytes.
      buffer_.dataByteSize = tick.frames * channels_ * 4;
      buffer_.data = samples_.data();
      input.numberBuffers = 1;
      input.buffers = &buffer_;
    }
    AudioBufferList output;
    AudioTimeStamp ts;
    ts.sampleTime = tick.sampleTime;
    ts.hostTime = tick.hostTimeNs;
    ts.flags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    proc_(device(), &ts, &input, &ts, &output, &ts, client_);
  }
  const char* threadName() const override { return "sim-io-proc"; }

 private:
  const uint32_t channels_;
  const AudioDeviceIOProc proc_;
  void* const client_;
  std::vector<float> mono_;
  std::vector<float> samples_;
  AudioBuffer buffer_;
};

// The input node's tap of an engine.
class TapStream final : public Stream {
 public:
  // The block is shared with the engine's tapBlock, so it lives while either the stream or the
  // engine holds it.
  TapStream(AudioObjectID device, uint32_t frames, std::unique_ptr<PCMBuffer> buffer,
            std::shared_ptr<AudioNodeTapBlock> block)
      : Stream(device, frames), buffer_(std::move(buffer)), block_(std::move(block)), mono_(frames) {}

 protected:
  // Writes the mono render into every channel of the buffer in its own layout, then sets the frame
  // length to this tick's count.
  void deliver(const Tick& tick) override {
    renderMono(tick, mono_.data());
    const AudioFormat& f = buffer_->format();
    const uint32_t ch = f.channelCount();
    float* const* data = buffer_->floatChannelData();
    for (uint32_t i = 0; i < tick.frames; ++i) {
      for (uint32_t c = 0; c < ch; ++c) {
        if (f.isInterleaved()) {
          data[0][static_cast<size_t>(i) * ch + c] = mono_[i];
        } else {
          data[c][i] = mono_[i];
        }
      }
    }
    buffer_->setFrameLength(tick.frames);
    AudioTime when;
    when.hostTime = tick.hostTimeNs;
    when.sampleTime = tick.sampleTime;
    // The buffer's rate is the one the engine bound at start.
    when.sampleRate = f.sampleRate();
    (*block_)(*buffer_, when);
  }
  const char* threadName() const override { return "sim-input-tap"; }

 private:
  std::unique_ptr<PCMBuffer> buffer_;
  std::shared_ptr<AudioNodeTapBlock> block_;
  std::vector<float> mono_;
};

}  // namespace

// ---------------------------------------------------------------- Stream

void Stream::deliverGuarded(const Tick& tick) {
  // The gate is held across the whole callback, so stop() from another thread waits for it to
  // return. active_ is tested under the gate, so no callback begins after stop() has closed it.
  std::lock_guard gate(gateMu_);
  if (!active_) return;
  // Records the running thread, so a stop() from inside the callback does not lock the
  // non-recursive gate again.
  runner_.store(std::this_thread::get_id());
  deliver(tick);
  runner_.store(std::thread::id());
}

// Closes the gate first, then ends the thread. The thread object is moved out under threadMu_, so
// a second stop() finds nothing to join.
void Stream::stop() {
  if (runner_.load() == std::this_thread::get_id()) {
    active_ = false;  // called from the callback, which holds the gate
  } else {
    std::lock_guard gate(gateMu_);  // waits for a running callback
    active_ = false;
  }
  std::thread t;
  {
    std::lock_guard lk(threadMu_);
    threadStop_ = true;
    t = std::move(thread_);
  }
  threadCv_.notify_all();
  // Manual-clock streams have no thread, so nothing is joinable.
  if (t.joinable()) {
    // A thread cannot join itself; detached, it exits on its next check of threadStop_.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // it ends when the callback returns
    } else {
      t.join();
    }
  }
}

void Stream::startThread(World& world) {
  // The thread keeps the Stream alive after the World drops it; the World itself is only
  // referenced and must outlive the thread.
  auto self = shared_from_this();
  std::lock_guard lk(threadMu_);
  thread_ = dispatch::startNamedThread(threadName(), [self, &world] { self->threadMain(&world); });
}

void Stream::threadMain(World* world) {
  for (;;) {
    // Read under mu_, since prepareTick() moves it forward.
    const double due = world->nextDueOf(*this);
    {
      // threadStop_ is tested under the same lock the wait releases, so stop()'s notify cannot
      // fall between the test and the wait.
      std::unique_lock lk(threadMu_);
      if (threadStop_) return;
      const auto now = static_cast<double>(world->nowNs());
      if (due > now) {
        // The cast drops the fraction, and the extra nanosecond keeps the wake from landing just
        // before due. A buffer due in 10 ms waits 10 ms plus 1 ns; one due in 2 s waits 100 ms and
        // rechecks.
        const auto wait = std::chrono::nanoseconds(static_cast<int64_t>(due - now) + 1);
        threadCv_.wait_for(lk, std::min<std::chrono::nanoseconds>(wait, kMaxThreadWait));
        continue;
      }
    }
    // No tick means the buffer was skipped for lateness, a dead device or a stall; the stream's
    // timeline has still moved on.
    if (auto tick = world->prepareTick(*this)) deliverGuarded(*tick);
  }
}

// Frame i sounds i/rate seconds after the first frame: at 48 kHz frame 480 is 10 ms later. The
// echo adds the output's signal from echoDelaySec earlier, scaled by echoGain.
void Stream::renderMono(const Tick& tick, float* out) {
  const RenderSources& s = tick.sources;
  if (s.primary.kind == Signal::Kind::silence && !s.hasEcho) {
    std::fill(out, out + tick.frames, 0.0f);
    return;
  }
  for (uint32_t i = 0; i < tick.frames; ++i) {
    const double sec = tick.firstFrameNs / 1e9 + static_cast<double>(i) / tick.rate;
    float v = s.primary.at(sec);
    if (s.hasEcho) v += static_cast<float>(s.echoGain) * s.echo.at(sec - s.echoDelaySec);
    out[i] = v;
  }
}

// ---------------------------------------------------------------- World

World& World::shared() {
  // Built once on first use, from the scenario's "audio" section when there is one; a section that
  // fails to parse is handed to failScenario.
  static World* world = [] {
    auto* w = new World();  // process lifetime: its threads may outlive main
    WorldConfig config;
    const auto& s = platform::sim::scenario();
    if (auto it = s.find("audio"); it != s.end()) {
      try {
        config = parseWorldConfig(*it);
      } catch (const std::exception& e) {
        platform::sim::failScenario(std::string("bad \"audio\" section in the scenario: ") + e.what());
      }
    } else {
      config = defaultWorldConfig();
    }
    w->load(config);
    return w;
  }();
  return *world;
}

World::World() : notificationQueue_(dispatch::makeSerialQueue("hal-notifications")) {
  // load() sets the start time again when it configures the world.
  realStartNs_ = clock::monotonicNs();
}

// Joins the event thread only after releasing mu_, since its loop takes mu_; the streams are
// stopped last, with no lock held.
World::~World() {
  Effects effects;
  std::thread events;
  {
    std::lock_guard lk(mu_);
    resetUnlocked(effects);
    events = std::move(eventThread_);
  }
  eventsCv_.notify_all();
  if (events.joinable()) events.join();
  for (auto& s : effects.streamsToStop) s->stop();
}

uint64_t World::nowNs() const {
  // Manual time is the counter advance() moves; real time counts nanoseconds since the world was
  // loaded, and a clock reading before the start gives 0.
  if (mode_.load() == ClockMode::manual) return manualNowNs_.load();
  const uint64_t now = clock::monotonicNs();
  const uint64_t start = realStartNs_.load();
  return now > start ? now - start : 0;
}

// In real time the start is added back, so stamps are on the monotonic clock; negative world times
// are clamped to 0.
uint64_t World::hostTimeForNs(double worldNs) const {
  const auto ns = static_cast<uint64_t>(std::max(0.0, worldNs));
  return mode_.load() == ClockMode::manual ? ns : realStartNs_.load() + ns;
}

// Called without mu_: stop() can wait for a running callback. Streams are stopped before
// notifications are posted.
void World::apply(Effects&& effects) {
  for (auto& s : effects.streamsToStop) s->stop();
  for (auto& d : effects.deliveries) d.queue->async(std::move(d.task));
}

// Every stream is handed to the caller to stop. Engines are stopped without notifying and lose
// their devices, and listeners are marked dead, so notifications already posted do nothing when
// they run. Object ids start again from kFirstObjectID, and the event thread is told to exit; the
// caller joins it.
void World::resetUnlocked(Effects& effects) {
  for (auto& s : streams_) effects.streamsToStop.push_back(s);
  streams_.clear();
  ioProcs_.clear();
  for (auto& weak : engines_) {
    if (auto core = weak.lock()) {
      stopEngineUnlocked(*core, false, effects);
      core->explicitDevice.reset();
      core->boundDevice = 0;
    }
  }
  for (auto& l : listeners_) {
    l.live->store(false);
    effects.oldListeners.push_back(std::move(l));
  }
  listeners_.clear();
  devices_.clear();
  deviceOrder_.clear();
  taps_.clear();
  processes_.clear();
  defaultInput_ = defaultOutput_ = defaultSystemOutput_ = 0;
  echo_ = EchoConfig{};
  faults_.clear();
  pendingEvents_.clear();
  nextID_ = kFirstObjectID;
  eventThreadStop_ = true;
}

// Reset and taking the event thread happen under mu_. Joining the thread and stopping streams
// happen after releasing it, because both can need mu_. The new configuration is then installed
// under mu_ with the clock restarted at 0.
void World::load(const WorldConfig& config) {
  Effects effects;
  std::thread oldEvents;
  {
    std::lock_guard lk(mu_);
    resetUnlocked(effects);
    oldEvents = std::move(eventThread_);
  }
  eventsCv_.notify_all();
  if (oldEvents.joinable()) oldEvents.join();
  apply(std::move(effects));
  std::lock_guard lk(mu_);
  mode_ = config.clock;
  manualNowNs_ = 0;
  realStartNs_ = clock::monotonicNs();
  eventThreadStop_ = false;
  configureUnlocked(config);
  startEventThreadUnlocked();
}

void World::configureUnlocked(const WorldConfig& config) {
  Effects ignored;  // nobody listens yet
  for (const auto& device : config.devices) addDeviceUnlocked(device, ignored);
  // A choice not given falls back to the first eligible device, one given with a uid picks that
  // device or 0 if no device has it, and one given without a uid means no device.
  auto resolve = [&](const DefaultChoice& choice, AudioObjectID fallback) -> AudioObjectID {
    if (!choice.given) return fallback;
    return choice.uid ? findByUIDUnlocked(*choice.uid) : 0;
  };
  defaultInput_ = resolve(config.defaultInput, firstDeviceUnlocked(true, 0));
  defaultOutput_ = resolve(config.defaultOutput, firstDeviceUnlocked(false, 0));
  // The system output follows the default output unless chosen itself.
  defaultSystemOutput_ = resolve(config.defaultSystemOutput, defaultOutput_);
  echo_ = config.echo;
  for (const auto& f : config.faults) faults_.push_back(Fault{f, f.times});
  pendingEvents_ = config.events;
  // Stable, so events at the same time keep their order in the configuration.
  std::stable_sort(pendingEvents_.begin(), pendingEvents_.end(),
                   [](const ScriptedEvent& a, const ScriptedEvent& b) { return a.atNs < b.atNs; });
}

// Reserved ids, devices, taps, device streams and process objects all occupy the one id space.
bool World::idInUseUnlocked(AudioObjectID id) const {
  if (id == kAudioObjectUnknown || id == kAudioObjectSystemObject) return true;
  if (devices_.count(id) != 0 || taps_.count(id) != 0) return true;
  for (const auto& [uid, d] : devices_) {
    if (d.inputStream == id || d.outputStream == id) return true;
  }
  for (const auto& [pid, obj] : processes_) {
    if (obj == id) return true;
  }
  return false;
}

AudioObjectID World::allocateIDUnlocked() const {
  while (idInUseUnlocked(nextID_)) ++nextID_;
  return nextID_++;
}

AudioObjectID World::addDeviceUnlocked(DeviceConfig device, Effects& effects) {
  // A configured id is kept when free; otherwise the device gets the next free one.
  const AudioObjectID id = (device.id != 0 && !idInUseUnlocked(device.id)) ? device.id : allocateIDUnlocked();
  device.id = id;
  Device d;
  d.config = std::move(device);
  devices_[id] = d;  // reserve the id before allocating the stream ids
  Device& stored = devices_[id];
  // Seeded from the uid, so a device's jitter sequence repeats from run to run; a device without a
  // uid is seeded from the empty string.
  stored.stampJitter.seed(jitterSeedOf(stored.config.uid.value_or("")));
  // Stream ids exist only for directions with channels; the others stay 0 and are left out of the
  // streams property.
  if (stored.config.inputChannels > 0) stored.inputStream = allocateIDUnlocked();
  if (stored.config.outputChannels > 0) stored.outputStream = allocateIDUnlocked();
  deviceOrder_.push_back(id);
  notifyUnlocked(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices), effects);
  return id;
}

const World::Device* World::findDeviceUnlocked(AudioObjectID id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

World::Device* World::findDeviceUnlocked(AudioObjectID id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

AudioObjectID World::findByUIDUnlocked(const std::string& uid) const {
  // The first device in order of addition with that uid; 0 when none has it.
  for (AudioObjectID id : deviceOrder_) {
    const Device& d = devices_.at(id);
    if (d.config.uid && *d.config.uid == uid) return id;
  }
  return 0;
}

// In order of addition, skipping `except`, aggregates, dead devices and devices without channels
// in the wanted direction; 0 when none is left.
AudioObjectID World::firstDeviceUnlocked(bool input, AudioObjectID except) const {
  for (AudioObjectID id : deviceOrder_) {
    const Device& d = devices_.at(id);
    if (id == except || d.isAggregate || !d.config.alive) continue;
    if ((input ? d.config.inputChannels : d.config.outputChannels) > 0) return id;
  }
  return 0;
}

const World::Device* World::usableInputUnlocked(AudioObjectID id) const {
  const Device* d = findDeviceUnlocked(id);
  if (d == nullptr || d->isAggregate || !d->config.alive || d->config.inputChannels == 0) return nullptr;
  return d;
}

// Each matching listener gets one task on its own queue, or on the world's serial one. The block
// and live flag are held by shared pointer, so a listener removed before the task runs is neither
// freed under it nor called. The task passes the changed address, not the listener's pattern.
void World::notifyUnlocked(AudioObjectID object, const AudioObjectPropertyAddress& address, Effects& effects) {
  for (const auto& l : listeners_) {
    if (l.object != object || !addressMatches(l.address, address)) continue;
    effects.deliveries.push_back(
        Delivery{l.queue ? l.queue : notificationQueue_, [block = l.block, live = l.live, address] {
                   if (live->load()) (*block)(1, &address);
                 }});
  }
}

bool World::setDefaultUnlocked(AudioObjectID& slot, AudioObjectPropertySelector selector, AudioObjectID id,
                               Effects& effects) {
  // An unchanged slot sends no notification, and false tells the caller so.
  if (slot == id) return false;
  slot = id;
  notifyUnlocked(kAudioObjectSystemObject, globalAddress(selector), effects);
  return true;
}

// Fires the first fault for this call whose start time has passed and whose count is not spent.
// The count drops only while above zero, so `times` of 2 fires twice, and a count that starts
// below zero never runs out.
std::optional<OSStatus> World::takeFaultUnlocked(const std::string& call) {
  const uint64_t now = nowNs();
  for (auto& f : faults_) {
    if (f.config.call != call || now < f.config.afterNs || f.remaining == 0) continue;
    if (f.remaining > 0) --f.remaining;
    return f.config.status;
  }
  return std::nullopt;
}

AudioObjectID World::effectiveEngineDeviceUnlocked(const EngineCore& core) const {
  // An engine without an explicit device follows the default input, including later changes of it.
  return core.explicitDevice.value_or(defaultInput_);
}

// The stream leaves streams_ now, under mu_, and is stopped by the caller after release. Observers
// hear of it only when the world stopped the engine, not when its owner did.
void World::stopEngineUnlocked(EngineCore& core, bool notify, Effects& effects) {
  if (!core.running) return;
  core.running = false;
  if (core.stream) {
    unregisterStreamUnlocked(core.stream);
    effects.streamsToStop.push_back(std::move(core.stream));
    core.stream.reset();
  }
  if (!notify) return;
  for (const auto& o : core.observers) {
    effects.deliveries.push_back(Delivery{o.queue ? o.queue : notificationQueue_, [h = o.handler, live = o.live] {
                                            if (live->load()) (*h)();
                                          }});
  }
}

void World::reconcileEnginesUnlocked(Effects& effects) {
  // Engines the world only holds weakly drop out here once their owners release them.
  std::erase_if(engines_, [](const std::weak_ptr<EngineCore>& w) { return w.expired(); });
  for (auto& weak : engines_) {
    auto core = weak.lock();
    if (!core || !core->running) continue;
    const AudioObjectID id = effectiveEngineDeviceUnlocked(*core);
    const Device* d = usableInputUnlocked(id);
    // An engine keeps running only while its effective device is a usable input with the same
    // nominal rate and channel count it bound at start; an engine bound at 48000 stops when its
    // device is set to 44100.
    const bool same = d != nullptr && id == core->boundDevice && d->config.nominalRate == core->boundRate &&
                      d->config.inputChannels == core->boundChannels;
    if (!same) stopEngineUnlocked(*core, true, effects);
  }
}

AudioObjectID World::clockDeviceUnlocked(AudioObjectID device) const {
  const Device* d = findDeviceUnlocked(device);
  // An aggregate runs on its main device's clock.
  return (d != nullptr && d->isAggregate) ? d->mainDevice : device;
}

void World::startStreamUnlocked(const std::shared_ptr<Stream>& stream, AudioObjectID clockDevice) {
  const Device* clock = findDeviceUnlocked(clockDevice);
  // The clock device's rate, or 48000 when there is none; the first buffer is due one period from
  // now: 512 frames at 48 kHz give about 10.67 ms.
  const double rate = (clock != nullptr && clock->config.rate() > 0) ? clock->config.rate() : 48000.0;
  const auto now = static_cast<double>(nowNs());
  stream->lastRate = rate;
  stream->nextDueNs = now + stream->frames() * 1e9 / rate;
  stream->nextFrameNs = now;
  stream->sampleTime = 0;
  streams_.push_back(stream);
  // Manual-clock streams get no thread: advance() delivers their buffers.
  if (mode_.load() == ClockMode::realTime) stream->startThread(*this);
}

void World::unregisterStreamUnlocked(const std::shared_ptr<Stream>& stream) { std::erase(streams_, stream); }

bool World::isEchoTargetUnlocked(const Device& device) const {
  if (device.isAggregate || device.config.inputChannels == 0) return false;
  // Without a list of echo inputs, built-in inputs hear the echo; with one, only devices whose uid
  // is on it do.
  if (echo_.inputs.empty()) return device.config.transport == kAudioDeviceTransportTypeBuiltIn;
  if (!device.config.uid) return false;
  return std::find(echo_.inputs.begin(), echo_.inputs.end(), *device.config.uid) != echo_.inputs.end();
}

RenderSources World::sourcesUnlocked(AudioObjectID device) const {
  RenderSources r;
  const Device* d = findDeviceUnlocked(device);
  if (d == nullptr) return r;
  // The aggregate stays silent once all its taps are destroyed or its main device is gone.
  if (d->isAggregate) {
    // The tap hears what its main device plays, while the tap exists.
    const bool tapped = std::any_of(d->tapUIDs.begin(), d->tapUIDs.end(), [&](const std::string& uid) {
      return std::any_of(taps_.begin(), taps_.end(), [&](const auto& t) { return t.second.description.uuid == uid; });
    });
    const Device* main = findDeviceUnlocked(d->mainDevice);
    if (tapped && main != nullptr) r.primary = main->config.signal;
    return r;
  }
  r.primary = d->config.signal;
  // The echo comes from the default output while that output is alive; otherwise the input hears
  // its own signal alone.
  if (echo_.enabled && isEchoTargetUnlocked(*d)) {
    const Device* out = findDeviceUnlocked(defaultOutput_);
    if (out != nullptr && out->config.alive) {
      r.hasEcho = true;
      r.echo = out->config.signal;
      r.echoDelaySec = echo_.delayMs / 1000.0;
      r.echoGain = echo_.gain;
    }
  }
  return r;
}

double World::nextDueOf(const Stream& stream) const {
  // Locked because prepareTick() writes nextDueNs from another thread.
  std::lock_guard lk(mu_);
  return stream.nextDueNs;
}

std::optional<Tick> World::prepareTick(Stream& s) {
  std::lock_guard lk(mu_);
  const Device* dev = findDeviceUnlocked(s.device());
  Device* clock = findDeviceUnlocked(clockDeviceUnlocked(s.device()));
  // The clock device's rate is read at every buffer, so rate changes apply to the next one;
  // without a rate the last one is kept, and 48000 otherwise.
  double rate = (clock != nullptr && clock->config.rate() > 0) ? clock->config.rate() : s.lastRate;
  if (!(rate > 0)) rate = 48000.0;
  s.lastRate = rate;
  const double frames = s.frames();
  const double period = frames * 1e9 / rate;
  const double due = s.nextDueNs;
  const auto now = static_cast<double>(nowNs());
  // Whole missed periods are skipped in real time: with 10 ms buffers 300 ms late, 30 are skipped.
  // nextDueNs and sampleTime move by 30 buffers and nothing is delivered, so the next call
  // delivers the buffer now due.
  if (mode_.load() == ClockMode::realTime && now > due + kMaxLatenessNs) {
    const double missed = std::floor((now - due) / period);
    s.nextDueNs += missed * period;
    s.nextFrameNs = s.nextDueNs - period;
    s.sampleTime += missed * frames;
    return std::nullopt;
  }
  // A tick covers the frames from the previous due time to this one, so its first frame lies one
  // period before it is delivered.
  s.nextDueNs = due + period;
  Tick t;
  t.firstFrameNs = s.nextFrameNs;
  t.sampleTime = s.sampleTime;
  s.nextFrameNs = due;
  s.sampleTime += frames;
  // The timeline advances even when nothing is delivered, so sample time keeps counting through a
  // stall or a dead device.
  const bool delivering = dev != nullptr && clock != nullptr && dev->config.alive && clock->config.alive &&
                          static_cast<double>(clock->stalledUntilNs) <= due;
  if (!delivering) return std::nullopt;
  t.dueNs = due;
  // A real device stamps its buffers only so exactly; the samples are
  // where they are whatever the stamp says.
  double stampNs = t.firstFrameNs;
  if (clock->config.timestampJitterMs > 0) {
    const double jitterNs = clock->config.timestampJitterMs * 1e6;
    // Uniform within plus or minus the jitter, drawn from the clock device's own generator.
    stampNs += std::uniform_real_distribution<double>(-jitterNs, jitterNs)(clock->stampJitter);
  }
  ++clock->stampsMade;
  const uint32_t every = clock->config.timestampOutlierEvery;
  // Every n-th stamp of the clock device is shifted: with n of 100, stamps 100, 200 and so on.
  if (every > 0 && clock->stampsMade % every == 0) stampNs += clock->config.timestampOutlierMs * 1e6;
  if (const auto frozenAfter = clock->config.timestampFrozenAfterS;
      frozenAfter && t.firstFrameNs >= *frozenAfter * 1e9) {
    if (!clock->frozenStampNs) clock->frozenStampNs = clock->lastStampNs.value_or(stampNs);
    stampNs = *clock->frozenStampNs;
  }
  clock->lastStampNs = stampNs;
  t.hostTimeNs = hostTimeForNs(stampNs);
  t.rate = rate;
  t.frames = s.frames();
  // Resolved per buffer, so echo and default-output changes are heard from the next buffer.
  t.sources = sourcesUnlocked(s.device());
  return t;
}

void World::advance(uint64_t ns) {
  // A real-time world moves by itself, and advance() does nothing there.
  if (mode_.load() != ClockMode::manual) return;
  // Serialises advance() calls, so two callers cannot deliver the same buffer or event.
  std::lock_guard one(advanceMu_);
  const uint64_t target = manualNowNs_.load() + ns;
  for (;;) {
    std::shared_ptr<Stream> stream;
    std::optional<EventAction> action;
    {
      std::lock_guard lk(mu_);
      // Picks the earliest event or buffer due at or before the target; streams only replace the
      // choice when strictly earlier.
      double best = static_cast<double>(target);
      bool found = false;
      if (!pendingEvents_.empty() && pendingEvents_.front().atNs <= target) {
        best = static_cast<double>(pendingEvents_.front().atNs);
        found = true;
      }
      for (const auto& s : streams_) {
        // Events win ties, so a device removed at t delivers nothing at t.
        if (s->nextDueNs <= static_cast<double>(target) && (!found || s->nextDueNs < best)) {
          best = s->nextDueNs;
          stream = s;
          found = true;
        }
      }
      if (!found) {
        manualNowNs_ = target;
        return;
      }
      // Time never runs back, even for an event scheduled before the current time.
      manualNowNs_ = std::max(manualNowNs_.load(), static_cast<uint64_t>(best));
      if (!stream) {
        action = pendingEvents_.front().action;
        pendingEvents_.erase(pendingEvents_.begin());
      }
    }
    if (action) {
      // Runs without mu_: events and the client's callback take it themselves. With 10 ms buffers
      // and advance(20 ms) from 0, one buffer is delivered at 10.67 ms and time then stops at 20
      // ms.
      applyEvent(*action);
    } else if (auto tick = prepareTick(*stream)) {
      stream->deliverGuarded(*tick);
    }
  }
}

// ---------------------------------------------------------------- world changes

AudioObjectID World::addDevice(const DeviceConfig& device) {
  Effects e;
  AudioObjectID id;
  {
    std::lock_guard lk(mu_);
    id = addDeviceUnlocked(device, e);
    // The first device of a kind becomes the default, as on the real system.
    const Device& d = devices_.at(id);
    if (d.config.alive && d.config.inputChannels > 0 && defaultInput_ == 0) {
      setDefaultUnlocked(defaultInput_, kAudioHardwarePropertyDefaultInputDevice, id, e);
    }
    if (d.config.alive && d.config.outputChannels > 0) {
      if (defaultOutput_ == 0) setDefaultUnlocked(defaultOutput_, kAudioHardwarePropertyDefaultOutputDevice, id, e);
      if (defaultSystemOutput_ == 0) {
        setDefaultUnlocked(defaultSystemOutput_, kAudioHardwarePropertyDefaultSystemOutputDevice, id, e);
      }
    }
    // The new device may have become the default input, which stops engines that follow it.
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return id;
}

// Aggregates are refused and go through destroyAggregateDevice. Order: the device's alive
// notification, the device list, aggregates on it going dead, defaults moving to the first
// remaining device or 0, then engines.
bool World::removeDevice(AudioObjectID id) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    Device* d = findDeviceUnlocked(id);
    if (d == nullptr || d->isAggregate) return false;
    if (d->config.alive) notifyUnlocked(id, globalAddress(kAudioDevicePropertyDeviceIsAlive), e);
    devices_.erase(id);
    std::erase(deviceOrder_, id);
    notifyUnlocked(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices), e);
    for (auto& [aid, agg] : devices_) {
      if (agg.isAggregate && agg.mainDevice == id && agg.config.alive) {
        agg.config.alive = false;
        notifyUnlocked(aid, globalAddress(kAudioDevicePropertyDeviceIsAlive), e);
      }
    }
    if (defaultInput_ == id) {
      setDefaultUnlocked(defaultInput_, kAudioHardwarePropertyDefaultInputDevice, firstDeviceUnlocked(true, id), e);
    }
    if (defaultOutput_ == id) {
      setDefaultUnlocked(defaultOutput_, kAudioHardwarePropertyDefaultOutputDevice, firstDeviceUnlocked(false, id), e);
    }
    if (defaultSystemOutput_ == id) {
      setDefaultUnlocked(defaultSystemOutput_, kAudioHardwarePropertyDefaultSystemOutputDevice,
                         firstDeviceUnlocked(false, id), e);
    }
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return true;
}

bool World::setDefaultInput(AudioObjectID id) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    // 0 clears the default input; any other id must be a usable input.
    if (id != 0 && usableInputUnlocked(id) == nullptr) return false;
    setDefaultUnlocked(defaultInput_, kAudioHardwarePropertyDefaultInputDevice, id, e);
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return true;
}

bool World::setDefaultOutput(AudioObjectID id) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    const Device* d = findDeviceUnlocked(id);
    // Engines follow only the input, so output defaults are not reconciled.
    if (id != 0 && (d == nullptr || d->isAggregate || d->config.outputChannels == 0)) return false;
    setDefaultUnlocked(defaultOutput_, kAudioHardwarePropertyDefaultOutputDevice, id, e);
  }
  apply(std::move(e));
  return true;
}

bool World::setDefaultSystemOutput(AudioObjectID id) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    const Device* d = findDeviceUnlocked(id);
    if (id != 0 && (d == nullptr || d->isAggregate || d->config.outputChannels == 0)) return false;
    setDefaultUnlocked(defaultSystemOutput_, kAudioHardwarePropertyDefaultSystemOutputDevice, id, e);
  }
  apply(std::move(e));
  return true;
}

bool World::setNominalRate(AudioObjectID id, double rate) {
  if (!std::isfinite(rate) || rate <= 0) return false;
  Effects e;
  {
    std::lock_guard lk(mu_);
    Device* d = findDeviceUnlocked(id);
    if (d == nullptr) return false;
    // Notifies only on a change, but engines are checked either way.
    if (d->config.nominalRate != rate) {
      d->config.nominalRate = rate;
      notifyUnlocked(id, globalAddress(kAudioDevicePropertyNominalSampleRate), e);
    }
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return true;
}

bool World::setActualRate(AudioObjectID id, double rate) {
  if (!std::isfinite(rate) || rate <= 0) return false;
  std::lock_guard lk(mu_);
  Device* d = findDeviceUnlocked(id);
  if (d == nullptr) return false;
  d->config.actualRate = rate;  // the device does not know it drifts: no notification
  return true;
}

bool World::setAlive(AudioObjectID id, bool alive) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    Device* d = findDeviceUnlocked(id);
    if (d == nullptr) return false;
    // Changes and notifies only when the state differs.
    auto change = [&](AudioObjectID target, Device& dev) {
      if (dev.config.alive == alive) return;
      dev.config.alive = alive;
      notifyUnlocked(target, globalAddress(kAudioDevicePropertyDeviceIsAlive), e);
    };
    change(id, *d);
    // A real device carries its aggregates with it; an aggregate changes only itself.
    if (!d->isAggregate) {
      for (auto& [aid, agg] : devices_) {
        if (agg.isAggregate && agg.mainDevice == id) change(aid, agg);
      }
    }
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return true;
}

bool World::setDataSource(AudioObjectID id, std::optional<uint32_t> dataSource) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    Device* d = findDeviceUnlocked(id);
    if (d == nullptr) return false;
    if (d->config.dataSource != dataSource) {
      d->config.dataSource = dataSource;
      // Output scope, the only scope in which readProperty answers the data source.
      notifyUnlocked(
          id, {kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput, kAudioObjectPropertyElementMain}, e);
    }
  }
  apply(std::move(e));
  return true;
}

bool World::stall(AudioObjectID id, uint64_t durationNs) {
  std::lock_guard lk(mu_);
  Device* d = findDeviceUnlocked(id);
  if (d == nullptr) return false;
  // Buffers due before the end are not delivered while time goes on; a 50 ms stall with 10 ms
  // buffers drops about five.
  d->stalledUntilNs = nowNs() + durationNs;
  return true;
}

void World::setEcho(const EchoConfig& echo) {
  std::lock_guard lk(mu_);
  // Takes effect at the next buffer, since sources are resolved per tick.
  echo_ = echo;
}

void World::addFault(const FaultConfig& fault) {
  std::lock_guard lk(mu_);
  faults_.push_back(Fault{fault, fault.times});
}

void World::scheduleEvent(const ScriptedEvent& event) {
  {
    std::lock_guard lk(mu_);
    // upper_bound puts the event after those at the same time, keeping them in the order they were
    // scheduled.
    auto pos = std::upper_bound(pendingEvents_.begin(), pendingEvents_.end(), event.atNs,
                                [](uint64_t at, const ScriptedEvent& e) { return at < e.atNs; });
    pendingEvents_.insert(pos, event);
  }
  // Wakes the event thread to recompute its wait for an earlier event.
  eventsCv_.notify_all();
}

AudioObjectID World::deviceIDForUID(const std::string& uid) const {
  std::lock_guard lk(mu_);
  return findByUIDUnlocked(uid);
}

void World::applyEvent(const EventAction& a) {
  using K = EventAction::Kind;
  if (a.kind == K::addDevice) {
    addDevice(a.newDevice);
    return;
  }
  // The uid is resolved when the event runs. An empty one means no device only for the three
  // default-setting kinds; other kinds naming an unknown or empty device are dropped.
  const AudioObjectID id = a.device.empty() ? 0 : deviceIDForUID(a.device);
  const bool toNone = a.device.empty();
  if (id == 0 && !(toNone && (a.kind == K::setDefaultInput || a.kind == K::setDefaultOutput ||
                              a.kind == K::setDefaultSystemOutput))) {
    return;  // the device is gone already
  }
  // Each call takes mu_ itself, so this runs without it.
  switch (a.kind) {
    case K::addDevice:
      break;
    case K::removeDevice:
      removeDevice(id);
      break;
    case K::setDefaultInput:
      setDefaultInput(id);
      break;
    case K::setDefaultOutput:
      setDefaultOutput(id);
      break;
    case K::setDefaultSystemOutput:
      setDefaultSystemOutput(id);
      break;
    case K::setNominalRate:
      setNominalRate(id, a.rate);
      break;
    case K::setActualRate:
      setActualRate(id, a.rate);
      break;
    case K::setAlive:
      setAlive(id, a.alive);
      break;
    case K::setDataSource:
      setDataSource(id, a.dataSource);
      break;
    case K::stall:
      stall(id, a.durationNs);
      break;
  }
}

void World::startEventThreadUnlocked() {
  // Manual worlds apply events from advance(); a thread already running is kept.
  if (mode_.load() != ClockMode::realTime || eventThread_.joinable()) return;
  eventThread_ = dispatch::startNamedThread("sim-audio-events", [this] { eventThreadMain(); });
}

void World::eventThreadMain() {
  // Held except while an event is applied; the waits release it.
  std::unique_lock lk(mu_);
  for (;;) {
    if (eventThreadStop_) return;
    if (pendingEvents_.empty()) {
      eventsCv_.wait(lk);
      continue;
    }
    const uint64_t at = pendingEvents_.front().atNs;
    const uint64_t now = nowNs();
    if (at > now) {
      // Woken early by scheduleEvent() for an earlier event, or by a reset.
      eventsCv_.wait_for(lk, std::chrono::nanoseconds(at - now));
      continue;
    }
    const EventAction action = pendingEvents_.front().action;
    pendingEvents_.erase(pendingEvents_.begin());
    // World changes take mu_ again, and std::mutex is not recursive.
    lk.unlock();
    applyEvent(action);
    lk.lock();
  }
}

// ---------------------------------------------------------------- properties

OSStatus World::readProperty(AudioObjectID object, const AudioObjectPropertyAddress& address,
                             std::optional<uint32_t> qualifier, PropertyValue& out) const {
  std::lock_guard lk(mu_);
  return readPropertyUnlocked(object, address, qualifier, out);
}

OSStatus World::readPropertyUnlocked(AudioObjectID object, const AudioObjectPropertyAddress& address,
                                     std::optional<uint32_t> qualifier, PropertyValue& out) const {
  const uint32_t sel = address.selector;
  if (object == kAudioObjectSystemObject) {
    if (sel == kAudioHardwarePropertyDevices) {
      out = deviceOrder_;
    } else if (sel == kAudioHardwarePropertyDefaultInputDevice) {
      out = defaultInput_;
    } else if (sel == kAudioHardwarePropertyDefaultOutputDevice) {
      out = defaultOutput_;
    } else if (sel == kAudioHardwarePropertyDefaultSystemOutputDevice) {
      out = defaultSystemOutput_;
    } else if (sel == kAudioHardwarePropertyTranslatePIDToProcessObject) {
      // The pid comes as the qualifier, without which the read fails.
      if (!qualifier) return kAudioHardwareBadPropertySizeError;
      const auto pid = static_cast<int32_t>(*qualifier);
      // A known pid keeps its object, a live process gets a new one, and an unknown pid reads as
      // 0.
      AudioObjectID obj = 0;
      if (auto it = processes_.find(pid); it != processes_.end()) {
        obj = it->second;
      } else if (processExists(pid)) {
        obj = allocateIDUnlocked();
        processes_[pid] = obj;
      }
      out = obj;
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  if (const Device* d = findDeviceUnlocked(object)) {
    const DeviceConfig& s = d->config;
    if (sel == kAudioDevicePropertyDeviceUID) {
      out = s.uid;
    } else if (sel == kAudioObjectPropertyName) {
      out = s.name;
    } else if (sel == kAudioDevicePropertyNominalSampleRate) {
      out = s.nominalRate;
    } else if (sel == kAudioDevicePropertyTransportType) {
      if (!s.transport) return kAudioHardwareUnknownPropertyError;
      out = *s.transport;
    } else if (sel == kAudioDevicePropertyDataSource) {
      if (address.scope != kAudioObjectPropertyScopeOutput || !s.dataSource) return kAudioHardwareUnknownPropertyError;
      out = *s.dataSource;
    } else if (sel == kAudioDevicePropertyDeviceIsAlive) {
      out = static_cast<uint32_t>(s.alive ? 1 : 0);
    } else if (sel == kAudioDevicePropertyStreams) {
      std::vector<AudioObjectID> ids;
      // The global and wildcard scopes list both streams, input first.
      const bool in = address.scope == kAudioObjectPropertyScopeInput ||
                      address.scope == kAudioObjectPropertyScopeGlobal ||
                      address.scope == kAudioObjectPropertyScopeWildcard;
      const bool outScope = address.scope == kAudioObjectPropertyScopeOutput ||
                            address.scope == kAudioObjectPropertyScopeGlobal ||
                            address.scope == kAudioObjectPropertyScopeWildcard;
      if (in && d->inputStream != 0) ids.push_back(d->inputStream);
      if (outScope && d->outputStream != 0) ids.push_back(d->outputStream);
      out = ids;
    } else if (sel == kAudioDevicePropertyBufferFrameSize) {
      out = s.bufferFrames;
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  if (auto it = taps_.find(object); it != taps_.end()) {
    if (sel == kAudioTapPropertyUID) {
      out = std::optional<std::string>(it->second.description.uuid);
    } else if (sel == kAudioTapPropertyFormat) {
      out = it->second.format;
    } else if (sel == kAudioObjectPropertyName) {
      out = std::optional<std::string>(it->second.description.name);
    } else {
      return kAudioHardwareUnknownPropertyError;
    }
    return kAudioHardwareNoError;
  }
  // Process objects exist but have no properties here; any other id is unknown.
  for (const auto& [pid, obj] : processes_) {
    if (obj == object) return kAudioHardwareUnknownPropertyError;
  }
  return kAudioHardwareBadObjectError;
}

OSStatus World::addListener(AudioObjectID object, const AudioObjectPropertyAddress& address, dispatch::QueuePtr queue,
                            AudioObjectPropertyListenerBlock block, PropertyListenerID* outID) {
  if (!block || outID == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(mu_);
  // Listeners attach only to the system object, a device or a tap.
  if (object != kAudioObjectSystemObject && findDeviceUnlocked(object) == nullptr && taps_.count(object) == 0) {
    return kAudioHardwareBadObjectError;
  }
  Listener l;
  l.id = nextListenerID_++;
  l.object = object;
  l.address = address;
  l.queue = std::move(queue);
  // Shared, so tasks already posted keep the block after the listener is removed.
  l.block = std::make_shared<AudioObjectPropertyListenerBlock>(std::move(block));
  l.live = std::make_shared<std::atomic<bool>>(true);
  *outID = l.id;
  listeners_.push_back(std::move(l));
  return kAudioHardwareNoError;
}

OSStatus World::removeListener(AudioObjectID object, PropertyListenerID id) {
  Effects e;  // releases the block after the lock
  std::lock_guard lk(mu_);
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const Listener& l) { return l.id == id && l.object == object; });
  if (it == listeners_.end()) return kAudioHardwareIllegalOperationError;
  it->live->store(false);
  e.oldListeners.push_back(std::move(*it));
  listeners_.erase(it);
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------- taps and aggregates

OSStatus World::createProcessTap(const TapDescription& description, AudioObjectID* outID) {
  if (outID == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(mu_);
  // Faults are checked before the description, so a scripted fault fires even for a bad request.
  if (auto fault = takeFaultUnlocked(kFaultProcessTap)) return *fault;
  if (description.uuid.empty()) return kAudioHardwareIllegalOperationError;
  double rate = 48000;
  // The tap takes the default output's tap rate, or its nominal rate, and 48000 without a default
  // output; mono gives one channel, otherwise two.
  if (const Device* out = findDeviceUnlocked(defaultOutput_))
    rate = out->config.tapRate.value_or(out->config.nominalRate);
  const AudioObjectID id = allocateIDUnlocked();
  taps_[id] = Tap{description, floatStreamFormat(rate, description.mono ? 1 : 2)};
  *outID = id;
  return kAudioHardwareNoError;
}

OSStatus World::destroyProcessTap(AudioObjectID tap) {
  std::lock_guard lk(mu_);
  // Aggregates keep the tap's uid, and sourcesUnlocked stops hearing it once it is gone.
  return taps_.erase(tap) != 0 ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus World::createAggregateDevice(const nlohmann::json& description, AudioObjectID* outID) {
  if (outID == nullptr) return kAudioHardwareIllegalOperationError;
  Effects e;
  {
    std::lock_guard lk(mu_);
    if (auto fault = takeFaultUnlocked(kFaultAggregateDevice)) return *fault;
    if (!description.is_object()) return kAudioHardwareIllegalOperationError;
    auto uid = description.find(kAudioAggregateDeviceUIDKey);
    // The uid must be a non-empty string no device has yet.
    if (uid == description.end() || !uid->is_string() || uid->get<std::string>().empty() ||
        findByUIDUnlocked(uid->get<std::string>()) != 0) {
      return kAudioHardwareIllegalOperationError;
    }
    std::string mainUID;
    // The main device is the main sub-device key, or else the first entry of the sub-device list.
    if (auto m = description.find(kAudioAggregateDeviceMainSubDeviceKey); m != description.end() && m->is_string()) {
      mainUID = m->get<std::string>();
    } else if (auto subs = description.find(kAudioAggregateDeviceSubDeviceListKey);
               subs != description.end() && subs->is_array() && !subs->empty() && subs->front().is_object()) {
      mainUID = subs->front().value(kAudioSubDeviceUIDKey, std::string());
    }
    const AudioObjectID mainID = mainUID.empty() ? 0 : findByUIDUnlocked(mainUID);
    const Device* main = findDeviceUnlocked(mainID);
    if (main == nullptr || main->isAggregate) return kAudioHardwareBadDeviceError;
    std::vector<std::string> tapUIDs;
    uint32_t tapChannels = 0;
    if (auto taps = description.find(kAudioAggregateDeviceTapListKey); taps != description.end()) {
      if (!taps->is_array()) return kAudioHardwareIllegalOperationError;
      for (const auto& t : *taps) {
        if (!t.is_object()) return kAudioHardwareIllegalOperationError;
        const std::string tapUID = t.value(kAudioSubTapUIDKey, std::string());
        auto found = std::find_if(taps_.begin(), taps_.end(),
                                  [&](const auto& kv) { return kv.second.description.uuid == tapUID; });
        if (tapUID.empty() || found == taps_.end()) return kAudioHardwareIllegalOperationError;
        // The aggregate's input channel count comes from its first tap; every listed tap must
        // exist.
        if (tapUIDs.empty()) tapChannels = found->second.format.channelsPerFrame;
        tapUIDs.push_back(tapUID);
      }
    }
    DeviceConfig made;
    made.uid = uid->get<std::string>();
    made.name = description.value(kAudioAggregateDeviceNameKey, std::string());
    made.transport = kAudioDeviceTransportTypeAggregate;
    // Rate, alive state and buffer size come from the main device.
    made.nominalRate = main->config.aggregateRate.value_or(main->config.nominalRate);
    made.inputChannels = tapChannels;
    made.alive = main->config.alive;
    made.bufferFrames = main->config.bufferFrames;
    const AudioObjectID id = addDeviceUnlocked(made, e);
    Device& agg = devices_.at(id);
    agg.isAggregate = true;
    agg.mainDevice = mainID;
    agg.tapUIDs = std::move(tapUIDs);
    *outID = id;
  }
  apply(std::move(e));
  return kAudioHardwareNoError;
}

OSStatus World::destroyAggregateDevice(AudioObjectID device) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    const Device* d = findDeviceUnlocked(device);
    if (d == nullptr) return kAudioHardwareBadObjectError;
    if (!d->isAggregate) return kAudioHardwareIllegalOperationError;
    // IO procs on the aggregate go with it, their streams stopped after release.
    for (auto it = ioProcs_.begin(); it != ioProcs_.end();) {
      if (it->second.device == device) {
        if (it->second.stream) {
          unregisterStreamUnlocked(it->second.stream);
          e.streamsToStop.push_back(std::move(it->second.stream));
        }
        it = ioProcs_.erase(it);
      } else {
        ++it;
      }
    }
    devices_.erase(device);
    std::erase(deviceOrder_, device);
    notifyUnlocked(kAudioObjectSystemObject, globalAddress(kAudioHardwarePropertyDevices), e);
  }
  apply(std::move(e));
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------- IO procs

OSStatus World::createIOProc(AudioObjectID device, AudioDeviceIOProc proc, void* client, AudioDeviceIOProcID* outID) {
  if (proc == nullptr || outID == nullptr) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(mu_);
  if (auto fault = takeFaultUnlocked(kFaultIOProc)) return *fault;
  if (findDeviceUnlocked(device) == nullptr) return kAudioHardwareBadDeviceError;
  const AudioDeviceIOProcID id = nextIOProcID_++;
  // No stream until startIOProc().
  ioProcs_[id] = IOProc{device, proc, client, nullptr};
  *outID = id;
  return kAudioHardwareNoError;
}

OSStatus World::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    auto it = ioProcs_.find(id);
    if (it == ioProcs_.end() || it->second.device != device) return kAudioHardwareIllegalOperationError;
    if (it->second.stream) {
      unregisterStreamUnlocked(it->second.stream);
      e.streamsToStop.push_back(std::move(it->second.stream));
    }
    ioProcs_.erase(it);
  }
  apply(std::move(e));
  return kAudioHardwareNoError;
}

OSStatus World::startIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
  std::lock_guard lk(mu_);
  const Device* d = findDeviceUnlocked(device);
  if (d == nullptr) return kAudioHardwareBadDeviceError;
  // Id 0 succeeds without doing anything when the device exists.
  if (id == 0) return kAudioHardwareNoError;
  auto it = ioProcs_.find(id);
  if (it == ioProcs_.end() || it->second.device != device) return kAudioHardwareIllegalOperationError;
  if (auto fault = takeFaultUnlocked(kFaultDeviceStart)) return *fault;
  const AudioObjectID clockID = clockDeviceUnlocked(device);
  const Device* clock = findDeviceUnlocked(clockID);
  // Both the device and its clock device must be alive; a proc already started counts as success.
  if (clock == nullptr || !clock->config.alive || !d->config.alive) return kAudioHardwareNotRunningError;
  if (it->second.stream) return kAudioHardwareNoError;
  // Buffer size from the clock device, at least one frame; channels from the device itself, which
  // for an aggregate are its taps'.
  auto stream = std::make_shared<IOProcStream>(device, std::max<uint32_t>(1, clock->config.bufferFrames),
                                               d->config.inputChannels, it->second.proc, it->second.client);
  it->second.stream = stream;
  startStreamUnlocked(stream, clockID);
  return kAudioHardwareNoError;
}

OSStatus World::stopIOProc(AudioObjectID device, AudioDeviceIOProcID id) {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lk(mu_);
    if (id == 0) return findDeviceUnlocked(device) ? kAudioHardwareNoError : kAudioHardwareBadDeviceError;
    auto it = ioProcs_.find(id);
    if (it == ioProcs_.end() || it->second.device != device) return kAudioHardwareIllegalOperationError;
    stream = std::move(it->second.stream);
    it->second.stream.reset();
    if (stream) unregisterStreamUnlocked(stream);
  }
  // Stopped after release because stop() waits for a callback in progress.
  if (stream) stream->stop();
  return kAudioHardwareNoError;
}

// ---------------------------------------------------------------- engines

std::shared_ptr<EngineCore> World::createEngine() {
  auto core = std::make_shared<EngineCore>();
  std::lock_guard lk(mu_);
  // Held weakly: the engine ends when its owners release it.
  engines_.push_back(core);
  return core;
}

// Stops without notifying. Observers are marked dead so tasks already posted skip them, and the
// tap block and handlers are released after the lock.
void World::destroyEngine(const std::shared_ptr<EngineCore>& core) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    stopEngineUnlocked(*core, false, e);
    core->tapInstalled = false;
    if (core->tapBlock) e.oldTapBlocks.push_back(std::move(core->tapBlock));
    for (auto& o : core->observers) {
      o.live->store(false);
      e.oldObservers.push_back(std::move(o));
    }
    core->observers.clear();
    std::erase_if(engines_, [&](const std::weak_ptr<EngineCore>& w) {
      auto p = w.lock();
      return !p || p == core;
    });
  }
  apply(std::move(e));
}

AudioFormat World::engineInputFormat(const EngineCore& core) const {
  std::lock_guard lk(mu_);
  if (const Device* d = usableInputUnlocked(effectiveEngineDeviceUnlocked(core))) {
    // Deinterleaved float at the effective device's nominal rate and input channels; rate and
    // channels are 0 without a usable input.
    return AudioFormat(CommonFormat::pcmFloat32, d->config.nominalRate, d->config.inputChannels, false);
  }
  return AudioFormat(CommonFormat::pcmFloat32, 0, 0, false);
}

uint32_t World::engineMaximumFrames(const EngineCore& core) const {
  std::lock_guard lk(mu_);
  const Device* d = findDeviceUnlocked(effectiveEngineDeviceUnlocked(core));
  // 512 when the effective device is unknown.
  return d != nullptr ? d->config.bufferFrames : 512;
}

AudioObjectID World::engineCurrentDevice(const EngineCore& core) const {
  std::lock_guard lk(mu_);
  return effectiveEngineDeviceUnlocked(core);
}

OSStatus World::engineSetCurrentDevice(EngineCore& core, AudioObjectID device) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    // The fault is checked before the device, and a chosen device pins the engine so it stops
    // following the default input.
    if (auto fault = takeFaultUnlocked(kFaultSetInputDevice)) return *fault;
    if (usableInputUnlocked(device) == nullptr) return kAudioHardwareBadDeviceError;
    core.explicitDevice = device;
    reconcileEnginesUnlocked(e);
  }
  apply(std::move(e));
  return kAudioHardwareNoError;
}

bool World::engineInstallTap(EngineCore& core, uint32_t frames, const std::optional<AudioFormat>& format,
                             AudioNodeTapBlock block) {
  // Frames above the limit are refused, and 0 becomes 1; a given format must be float32 and valid.
  if (!block || frames > kMaxTapFrames) return false;
  frames = std::max<uint32_t>(1, frames);
  if (format) {
    if (format->commonFormat() != CommonFormat::pcmFloat32 ||
        !AudioFormat::make(format->commonFormat(), format->sampleRate(), format->channelCount(),
                           format->isInterleaved())) {
      return false;
    }
  }
  auto shared = std::make_shared<AudioNodeTapBlock>(std::move(block));
  std::lock_guard lk(mu_);
  if (core.tapInstalled) return false;
  if (format) {
    const Device* d = usableInputUnlocked(effectiveEngineDeviceUnlocked(core));
    const double rate = core.running ? core.boundRate : (d != nullptr ? d->config.nominalRate : 0);
    // A format's rate must match the bound rate while running, else the device's nominal rate;
    // with no rate known, any is accepted.
    if (rate > 0 && format->sampleRate() != rate) return false;
  }
  core.tapInstalled = true;
  core.tapFrames = frames;
  core.tapFormat = format;
  core.tapBlock = shared;
  // A running engine starts the tap stream now; otherwise engineStart() does. Channels and layout
  // follow the requested format, or the device's input channels deinterleaved.
  if (core.running) {
    const AudioFormat f = core.tapFormat
                              ? AudioFormat(CommonFormat::pcmFloat32, core.boundRate, core.tapFormat->channelCount(),
                                            core.tapFormat->isInterleaved())
                              : AudioFormat(CommonFormat::pcmFloat32, core.boundRate, core.boundChannels, false);
    auto buffer = PCMBuffer::make(f, frames);
    if (!buffer) {
      core.tapInstalled = false;
      return false;
    }
    core.stream = std::make_shared<TapStream>(core.boundDevice, frames, std::move(buffer), shared);
    startStreamUnlocked(core.stream, core.boundDevice);
  }
  return true;
}

void World::engineRemoveTap(EngineCore& core) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    core.tapInstalled = false;
    if (core.stream) {
      unregisterStreamUnlocked(core.stream);
      e.streamsToStop.push_back(std::move(core.stream));
      core.stream.reset();
    }
    if (core.tapBlock) e.oldTapBlocks.push_back(std::move(core.tapBlock));
  }
  apply(std::move(e));
}

bool World::engineStart(EngineCore& core, std::string* error) {
  std::lock_guard lk(mu_);
  // Already running succeeds without checking faults.
  if (core.running) return true;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (auto fault = takeFaultUnlocked(kFaultEngineStart)) {
    return fail("audio engine start failed: error " + std::to_string(*fault));
  }
  const AudioObjectID id = effectiveEngineDeviceUnlocked(core);
  const Device* d = usableInputUnlocked(id);
  if (d == nullptr) {
    return fail("audio engine start failed: no input device (error " + std::to_string(kAudioHardwareBadDeviceError) +
                ")");
  }
  std::unique_ptr<PCMBuffer> buffer;
  if (core.tapInstalled) {
    const AudioFormat f =
        core.tapFormat ? AudioFormat(CommonFormat::pcmFloat32, d->config.nominalRate, core.tapFormat->channelCount(),
                                     core.tapFormat->isInterleaved())
                       : AudioFormat(CommonFormat::pcmFloat32, d->config.nominalRate, d->config.inputChannels, false);
    buffer = PCMBuffer::make(f, core.tapFrames);
    if (!buffer) return fail("audio engine start failed: cannot allocate the tap buffer");
  }
  // The device, rate and channels bound here are what reconcileEnginesUnlocked compares against;
  // without a tap, the engine runs with no stream.
  core.running = true;
  core.boundDevice = id;
  core.boundRate = d->config.nominalRate;
  core.boundChannels = d->config.inputChannels;
  if (core.tapInstalled) {
    core.stream = std::make_shared<TapStream>(id, core.tapFrames, std::move(buffer), core.tapBlock);
    startStreamUnlocked(core.stream, id);
  }
  return true;
}

void World::engineStop(EngineCore& core, bool forgetDevice) {
  Effects e;
  {
    std::lock_guard lk(mu_);
    stopEngineUnlocked(core, false, e);
    // Only the bound device is forgotten; an explicit choice stays.
    if (forgetDevice) core.boundDevice = 0;
  }
  apply(std::move(e));
}

bool World::engineIsRunning(const EngineCore& core) const {
  std::lock_guard lk(mu_);
  return core.running;
}

uint64_t World::engineAddObserver(EngineCore& core, dispatch::QueuePtr queue, std::function<void()> handler) {
  // The handler is allocated before taking mu_.
  EngineCore::Observer o;
  o.queue = std::move(queue);
  o.handler = std::make_shared<std::function<void()>>(std::move(handler));
  o.live = std::make_shared<std::atomic<bool>>(true);
  std::lock_guard lk(mu_);
  o.id = core.nextObserverID++;
  core.observers.push_back(std::move(o));
  return core.observers.back().id;
}

void World::engineRemoveObserver(EngineCore& core, uint64_t id) {
  // Declared before the lock, so it is destroyed after the lock is released, and the handler is
  // freed without mu_ held.
  Effects e;
  std::lock_guard lk(mu_);
  auto it = std::find_if(core.observers.begin(), core.observers.end(),
                         [&](const EngineCore::Observer& o) { return o.id == id; });
  if (it == core.observers.end()) return;
  it->live->store(false);
  e.oldObservers.push_back(std::move(*it));
  core.observers.erase(it);
}

}  // namespace platform::audio::sim
