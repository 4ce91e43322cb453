#include "helper/core/segments/source_clock_loop.h"

#include <string>

#include "helper/core/segments/segment_writer.h"

namespace helper {

using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::PCMBuffer;

const PCMBuffer* AudioConverterStage::convert(const PCMBuffer& input) {
  bool given = false;
  std::string error;
  const auto status = converter_.convert(output_, &error, [&](uint32_t, ConverterInputStatus& s) -> const PCMBuffer* {
    if (given) {
      s = ConverterInputStatus::noDataNow;
      return nullptr;
    }
    given = true;
    s = ConverterInputStatus::haveData;
    return &input;
  });
  if (status == ConverterOutputStatus::error || output_.frameLength() == 0) return nullptr;
  return &output_;
}

ClockedWrite WriterPlacement::place(const PCMBuffer& buffer, std::optional<uint64_t> captureNs, double ratio) {
  ClockedWrite w;
  w.written = writer_.write(buffer, captureNs, ratio) == static_cast<int64_t>(buffer.frameLength());
  if (w.written) w.offsetSeconds = writer_.clockOffsetSeconds();
  return w;
}

SourceClockLoop::SourceClockLoop(double nominalRate)
    : nominalRate_(nominalRate > 0 ? nominalRate : 1.0), follower_(nominalRate_) {}

ClockedPass SourceClockLoop::pass(uint64_t frame, std::optional<uint64_t> stampNs, const PCMBuffer& input,
                                  ClockedConverter& converter, ClockedPlacement& placement) {
  ClockedPass out;
  std::optional<uint64_t> captureNs = follower_.captureTimeOf(frame, stampNs);
  converter.setRatio(follower_.conversionRatio());
  // What comes out first is what the converter held back of earlier frames.
  const double heldBack = converter.heldBackFrames();
  const PCMBuffer* output = converter.convert(input);
  ClockedWrite w;
  if (output != nullptr) {
    out.canonicalFrames = output->frameLength();
    if (captureNs) captureNs = follower_.before(*captureNs, heldBack);
    w = placement.place(*output, captureNs, converter.ratio());
  }
  out.written = w.written;
  // The next buffer is converted at a ratio that keeps the audio at its
  // capture time.
  follower_.correct(w.written ? w.offsetSeconds : std::nullopt,
                    static_cast<double>(input.frameLength()) / nominalRate_);
  return out;
}

void SourceClockLoop::observe(uint64_t frame, std::optional<uint64_t> stampNs) {
  follower_.captureTimeOf(frame, stampNs);
}

}  // namespace helper
