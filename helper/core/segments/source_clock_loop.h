#pragma once
// One source's clock loop, buffer by buffer: the device clock's follower
// says when the buffer was captured, the converter takes it to the
// canonical rate at the ratio the follower asks for, the placement puts it
// on the session clock by that time, and how far it landed from where it
// belongs pulls the ratio for the next buffer. Both consumers and the
// clock's tests drive it through one call per buffer, so the loop is
// written once.
//
// One owner (the source's consumer thread); no lock.
#include <cstdint>
#include <optional>
#include <string>

#include "helper/core/bus/event_bus.h"
#include "helper/core/segments/source_clock.h"
#include "platform/audio/engine/converter.h"
#include "platform/audio/engine/pcm.h"

namespace helper {

class SegmentWriter;

// What the loop converts a buffer with.
class ClockedConverter {
 public:
  virtual ~ClockedConverter() = default;
  // From the next conversion on, the device's frames are taken `ratio`
  // times as fast as their nominal rate.
  virtual void setRatio(double ratio) = 0;
  // The ratio really taken (a converter may refuse one).
  virtual double ratio() const = 0;
  // How many input frames the next frame handed out lies before the next
  // input frame (what the converter holds back).
  virtual double heldBackFrames() const = 0;
  // The buffer at the canonical rate; null when nothing came out.
  virtual const platform::audio::PCMBuffer* convert(const platform::audio::PCMBuffer& input) = 0;
};

// Where converted audio lands: a source's writer, or a test's session clock.
struct ClockedWrite {
  bool written = false;  // all of it was handled
  // How far it landed from where its capture time puts it, in seconds
  // (positive: it belongs later), when it followed on; nothing otherwise.
  std::optional<double> offsetSeconds;
};

class ClockedPlacement {
 public:
  virtual ~ClockedPlacement() = default;
  // True while nothing of the current run is placed: the stream went
  // unwatched since the last buffer (a pause), and the next one starts it.
  virtual bool runStarts() = 0;
  // `captureNs`: when its first frame was captured (nothing: it follows
  // on); `atOnce`: placed exactly there, however near where the source has
  // got to; `ratio`: the device frames per nominal frame it was converted
  // at.
  virtual ClockedWrite place(const platform::audio::PCMBuffer& buffer, std::optional<uint64_t> captureNs, bool atOnce,
                             double ratio) = 0;
};

// An AudioConverter writing into `output`, which the caller sizes.
class AudioConverterStage final : public ClockedConverter {
 public:
  AudioConverterStage(platform::audio::AudioConverter& converter, platform::audio::PCMBuffer& output)
      : converter_(converter), output_(output) {}
  void setRatio(double ratio) override { converter_.setInputRateRatio(ratio); }
  double ratio() const override { return converter_.inputRateRatio(); }
  double heldBackFrames() const override { return converter_.delayFrames(); }
  const platform::audio::PCMBuffer* convert(const platform::audio::PCMBuffer& input) override;

 private:
  platform::audio::AudioConverter& converter_;
  platform::audio::PCMBuffer& output_;
};

// A source's writer as the placement.
class WriterPlacement final : public ClockedPlacement {
 public:
  explicit WriterPlacement(SegmentWriter& writer) : writer_(writer) {}
  bool runStarts() override;
  ClockedWrite place(const platform::audio::PCMBuffer& buffer, std::optional<uint64_t> captureNs, bool atOnce,
                     double ratio) override;

 private:
  SegmentWriter& writer_;
};

// Where a buffer's first frame lies in its source's stream.
struct SourceStamp {
  uint64_t frame = 0;          // frames that reached the consumer before it
  std::optional<uint64_t> ns;  // its capture time (nothing: not stamped)
  // The device's own sample position of it (nothing: the device gives none).
  std::optional<double> deviceFrame;
};

// What became of one buffer.
struct ClockedPass {
  bool written = false;          // all of it reached the placement
  uint32_t canonicalFrames = 0;  // what its conversion made
};

class SourceClockLoop {
 public:
  // `nominalRate`: the device's nominal rate, in its own frames per second.
  // `source` ("mic" or "system") names it in the warnings, given to `warn`:
  // once each, that the device's stamps stopped, and that its rate lies
  // past what the ratio follows.
  SourceClockLoop(double nominalRate, std::string source, EventSink warn);

  // One buffer: converted, placed, and the ratio corrected.
  ClockedPass pass(const SourceStamp& stamp, const platform::audio::PCMBuffer& input, ClockedConverter& converter,
                   ClockedPlacement& placement);
  // A buffer that is not placed (paused): the device ran on, and its stamp
  // still tells the trend.
  void observe(const SourceStamp& stamp);
  // The stamp of a buffer that went by unseen (a pause whose device ran
  // on), at the device's sample position `deviceFrame` of a stream at
  // `rate` frames per second: it keeps the trend up to date. A run that
  // starts right after such stamps goes on as if there had been no pause:
  // on the trend, and as far from it as the audio before the pause had
  // landed. One of another rate, or behind what was seen, belongs to
  // another stream and says nothing.
  void witness(uint64_t ns, double rate, double deviceFrame);

  const SourceClockFollower& follower() const { return follower_; }

 private:
  void warnOnce();
  uint64_t trendFrame(const SourceStamp& stamp, bool runStarts);
  // The stamp `ns` of the buffer at trend frame `trendX` lies on the trend
  // once the `gap` device frames that went by unseen before it count, and
  // nearer than without them.
  bool stampConfirmsGap(uint64_t trendX, uint64_t gap, uint64_t ns) const;
  void tookStamp(double trendX, std::optional<uint64_t> ns);
  bool watchedUpTo(double trendX) const;

  const double nominalRate_;
  const std::string source_;
  const EventSink warn_;
  SourceClockFollower follower_;
  // The device frames that went by while the stream went unwatched (a
  // pause whose device ran on): the trend goes on across them, its offset
  // as well as its rate, rather than starting again from one stamp.
  uint64_t unseenFrames_ = 0;
  struct Seen {
    uint64_t frame = 0;
    double deviceFrame = 0;
  };
  std::optional<Seen> lastSeen_;      // the last buffer's positions, both known
  std::optional<double> lastStampX_;  // the trend frame of the newest stamp taken
  // How far the last buffer placed landed from its capture time (positive:
  // it belongs later).
  std::optional<double> lastOffsetSeconds_;
  bool stoppedWarned_ = false;
  bool limitWarned_ = false;
};

}  // namespace helper
