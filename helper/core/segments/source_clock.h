#pragma once
// How one source's device clock runs against the host clock, and the rate
// its converter must take it to the canonical rate at so that its audio
// keeps its place on the session clock without a sample inserted or
// dropped.
//
// The device stamps each buffer with the host time of its first frame,
// give or take its jitter (a few milliseconds on USB and Bluetooth
// devices). The trend of many stamps against the frames delivered (a least-
// squares line over the last seconds, as audio servers keep) says where
// each buffer truly lies and how fast the device really runs: the jitter of
// one stamp moves neither noticeably.
//
// A stamp further than kSessionClockJumpNs from the trend is believed only
// when the next one confirms it: an outage, a stall or a jump moves every
// later stamp the same way, while a stray stamp stands alone. Until then
// its buffer is placed by the trend. (Where the device's own sample
// position moved on with the stamp, the frames it delivered went by unseen
// and the stamp needs no confirming: the caller counts them into the
// buffer's frame, and the stamp lies on the trend; see SourceClockLoop.)
// Stamps that keep running away after a confirmed jump (a device far off
// its rate) are each believed at once. A confirmed jump begins a new stretch:
// the line's offset starts again from the stamps after the jump, while the
// rate measured so far is kept (the device's clock did not change), and the
// buffer is placed at its capture time at once. A run that starts on the
// trend (a pause the device ran on through, its unseen frames counted in)
// goes on with it: its first buffer is placed where the trend puts it, not
// by its one jittery stamp, and the stamps after it soon outweigh how far
// the rate's error took the trend over the pause. A stamp that does not
// advance while frames keep coming (a device whose stamps froze) says
// nothing: its buffer has no capture time, and follows on at the measured
// rate.
//
// The measured rate (the device's frames per nominal frame) is what the
// converter takes the source at, pulled gently by how far the placed audio
// lies from where the trend puts it, and changed smoothly.
//
// Pure; one owner per source (its consumer thread).
#include <cstdint>
#include <optional>

namespace helper {

// How long the trend remembers: stamps this much older weigh e⁻¹ as much.
inline constexpr double kSourceClockMemorySeconds = 20.0;
// The stamps it takes to move the measured rate away from the nominal one:
// a line through the first stamps, jittering by milliseconds, says little
// of the rate yet.
inline constexpr double kSourceClockPriorSeconds = 0.2;
// The largest drift followed by the ratio: a device further off its
// nominal rate than this keeps its place by discontinuities.
inline constexpr double kSourceClockMaxDrift = 0.01;
// Placed audio further off its trend than the dead band is brought back
// over this long (nearer, the trend itself still wanders by as much; a
// wider band would leave two sources that much apart for good)...
inline constexpr double kSourceClockDeadbandSeconds = 0.00025;
inline constexpr double kSourceClockOffsetSeconds = 1.0;
// ...and the converter's ratio moves by at most this much a second.
inline constexpr double kSourceClockMaxSlewPerSecond = 0.02;
// Stamps that have not advanced over this much of the device's audio have
// stopped.
inline constexpr double kSourceClockStoppedSeconds = 0.5;
// The offset a trend carries across a pause counts as much as this many
// stamps after it, less by the memory's decay over the pause: the stamps
// after a long pause soon outweigh what the rate's error made of it.
inline constexpr double kSourceClockCarriedStamps = 8.0;
// A run starting within this much of the device's audio after the newest
// stamp the trend took (its stamps witnessed through a pause) goes on with
// the trend as if there had been no pause.
inline constexpr double kSourceClockWatchedSeconds = 0.5;
// The measured rate is judged past the ratio's limit only over this much
// of the device's audio.
inline constexpr double kSourceClockLimitEvidenceSeconds = 5.0;

// When a buffer was captured, as its stamp and the trend say.
struct SourceCapture {
  std::optional<uint64_t> ns;  // nothing: not stamped
  // A stretch begins here (the first stamp, a confirmed jump, or a new run
  // the caller knows of): the buffer is placed at `ns` at once, not
  // followed on from the buffer before.
  bool atOnce = false;
};

class SourceClockFollower {
 public:
  // `nominalRate`: the device's nominal rate, in its own frames per second.
  explicit SourceClockFollower(double nominalRate);

  // A buffer whose first frame is at position `frame` of the device's
  // stream (its frames delivered before it) and was stamped `stampNs`
  // (nothing: not stamped, or a stamp that did not advance; it then
  // follows on). `runStarts`: the caller did not watch the
  // stream since the last buffer (a pause): a stamp off the trend begins a
  // stretch without waiting to be confirmed, and one on it (the frames
  // the device delivered meanwhile counted in `frame`) carries the trend
  // on.
  SourceCapture captureTimeOf(uint64_t frame, std::optional<uint64_t> stampNs, bool runStarts = false);
  // The capture time `frames` device frames before one captured at
  // `captureNs`, at the device's measured rate.
  uint64_t before(uint64_t captureNs, double frames) const;
  // How far `stampNs` lies from where the trend puts the frame at `frame`,
  // in ns (positive: later); nothing before the stream's first stamp.
  std::optional<double> offTrendNs(uint64_t frame, uint64_t stampNs) const;

  // After the buffer was placed: `offsetSeconds` is how far it landed from
  // where its capture time puts it (positive: it belongs later; nothing
  // when it was not placed by its time), `bufferSeconds` its length.
  // Returns the ratio to convert the next buffer at.
  double correct(std::optional<double> offsetSeconds, double bufferSeconds);

  // The device's measured frames per nominal frame (1 until known), within
  // the drift followed.
  double deviceRatio() const;
  // What the converter takes the source at: its nominal rate times this.
  double conversionRatio() const { return conversionRatio_; }
  // The device's stamps stopped advancing while its frames kept coming.
  bool stampsStopped() const { return stampsStopped_; }
  // The device's measured rate lies past the drift the ratio follows: its
  // place is kept by discontinuities. Its frames per nominal frame, then.
  std::optional<double> rateBeyondLimit() const;

 private:
  // A stamp (ns from the first) against its frame (from the first).
  struct Point {
    double x = 0;
    double y = 0;
  };

  void begin(const Point& p);
  void carryOver(double x);
  void add(const Point& p);
  double rawPeriodNs() const;
  double periodNs() const;
  double predictedY(double x) const;
  uint64_t hostNsOf(double y) const;

  const double nominalRate_;
  const double nominalPeriodNs_;
  const double priorWeight_;  // kSourceClockPriorSeconds of frames, squared
  bool started_ = false;
  uint64_t firstFrame_ = 0;
  uint64_t firstNs_ = 0;
  // The rate: co-moments of every stretch's stamps about its own means,
  // weighted by age, so that a jump moves the line's offset but not its
  // slope. Kept about the means, which keeps them exact over hours.
  double cxx_ = 0;
  double cxy_ = 0;
  double lastX_ = 0;  // of the last stamp taken, for the weights' decay
  // The offset: the weighted means of the current stretch's stamps.
  double weight_ = 0;
  double meanX_ = 0;
  double meanY_ = 0;
  // A stamp off the trend, until the next one confirms or refutes it.
  std::optional<Point> suspect_;
  // A jump was confirmed and no stamp has been on the trend since.
  bool jumping_ = false;
  // The newest stamp taken, and where the stamps have advanced since.
  std::optional<Point> lastTaken_;
  double evidenceFromX_ = 0;  // where the stamps the rate rests on begin
  bool stampsStopped_ = false;
  double conversionRatio_ = 1.0;
};

}  // namespace helper
