/*
 * Converts a stream of PCM from one format to another in a pull model. convert() first hands out
 * frames left over from earlier calls. It then asks the caller's input block for about as many
 * input frames as the rest of the output needs, and maps each buffer into the output's channel
 * count as planar float. The mapped frames are resampled with libswresample, or copied when no
 * context exists, then queued in the Resampler and drained into the output. The Resampler's filter
 * state, rate compensation and queue persist across calls until reset(); setInputRateRatio() can
 * create a context between equal rates later.
 */
#include "platform/audio/engine/converter.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/avlog/avlog.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace platform::audio {
namespace {

// Half of it is the latency in input frames: 8 frames keeps a 16 kHz to
// 24 kHz stream within a dozen output frames of real time.
constexpr int kFilterLength = 16;
// A rate ratio is handed to the resampler as a change of this many output
// samples over this many (one part in 16 million), renewed before every
// input so that it never runs out.
constexpr int kCompensationDistance = 1 << 24;

// The resampler between `inRate` and `outRate`; `always`: even between
// equal rates (which otherwise pass through).
SwrContext* makeResampler(int inRate, int outRate, uint32_t channels, bool always) {
  platform::avlog::silenceLibraryLogging();
  SwrContext* swr = nullptr;
  AVChannelLayout layout;
  // Both sides get the default layout for the output's channel count, since channel mapping is
  // done before resampling and the context only changes the rate.
  av_channel_layout_default(&layout, static_cast<int>(channels));
  const int rc =
      swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_FLTP, outRate, &layout, AV_SAMPLE_FMT_FLTP, inRate, 0, nullptr);
  // The context keeps its own copy of the layout, so the local one is released here whether
  // allocation succeeded or not.
  av_channel_layout_uninit(&layout);
  if (rc < 0 || swr == nullptr) {
    // Frees a context allocated before the failure; swr_free leaves a null pointer as it is.
    swr_free(&swr);
    return nullptr;
  }
  // Options are read by swr_init, so the filter length and the resample flag must be set before
  // it.
  av_opt_set_int(swr, "filter_size", kFilterLength, 0);
  // Without SWR_FLAG_RESAMPLE a context between equal rates copies samples through, and the
  // compensation set on it would have nothing to act on.
  if (always) av_opt_set_int(swr, "flags", SWR_FLAG_RESAMPLE, 0);
  // swr_free sets swr to null, so a failed init returns null like a failed allocation.
  if (swr_init(swr) < 0) swr_free(&swr);
  return swr;
}

// Gives a float sample in the range the float format uses; int16 is divided by 32768, so -32768
// reads as -1.0 and 32767 as about 0.99997. Interleaved data is one array indexed frame times
// channels plus channel: stereo frame 3, channel 1 is element 7.
float sampleAt(const PCMBuffer& buf, uint32_t channel, uint32_t frame) {
  const AudioFormat& f = buf.format();
  const uint32_t ch = f.channelCount();
  if (f.commonFormat() == CommonFormat::pcmFloat32) {
    float* const* data = buf.floatChannelData();
    return f.isInterleaved() ? data[0][static_cast<size_t>(frame) * ch + channel] : data[channel][frame];
  }
  int16_t* const* data = buf.int16ChannelData();
  const int16_t v = f.isInterleaved() ? data[0][static_cast<size_t>(frame) * ch + channel] : data[channel][frame];
  return static_cast<float>(v) / 32768.0f;
}

// Floats are stored unchanged. Int16 output is clamped to [-1, 1] and scaled by 32767 with
// rounding to nearest: 0.5 becomes 16384, 1.5 clamps to 32767, and -1.0 gives -32767, so -32768 is
// never written.
void storeSample(PCMBuffer& buf, uint32_t channel, uint32_t frame, float v) {
  const AudioFormat& f = buf.format();
  const uint32_t ch = f.channelCount();
  if (f.commonFormat() == CommonFormat::pcmFloat32) {
    float* const* data = buf.floatChannelData();
    (f.isInterleaved() ? data[0][static_cast<size_t>(frame) * ch + channel] : data[channel][frame]) = v;
    return;
  }
  const float clipped = std::clamp(v, -1.0f, 1.0f);
  const auto s = static_cast<int16_t>(std::lrint(clipped * 32767.0f));
  int16_t* const* data = buf.int16ChannelData();
  (f.isInterleaved() ? data[0][static_cast<size_t>(frame) * ch + channel] : data[channel][frame]) = s;
}

}  // namespace

// Channel mapping, resampling and the queue of converted frames that did
// not fit the caller's buffer yet.
struct AudioConverter::Resampler {
  SwrContext* swr = nullptr;  // null when the rates are equal and no ratio was asked for
  // Passed to swr_set_compensation again before every push; 0 means no ratio other than 1 was set.
  int compensation = 0;       // output samples gained over kCompensationDistance
  uint32_t outChannels = 0;
  // Refilled by convert() for each input buffer and resized to that buffer's frame count.
  std::vector<std::vector<float>> mapped;  // input frames in the output's channels
  // Scratch space the context writes into; push() resizes it each time to the bound
  // swr_get_out_samples gives, plus one.
  std::vector<std::vector<float>> resampled;
  // One plane per output channel, all the same length; frames before pendingRead were handed out
  // already.
  std::vector<std::vector<float>> pending;  // converted, not yet handed out
  size_t pendingRead = 0;
  // Set once the end-of-stream flush is queued; convert() then reports endOfStream after draining,
  // until reset() clears it.
  bool ended = false;

  ~Resampler() { swr_free(&swr); }

  // Plane 0 stands for all planes because append() grows each one by the same count.
  size_t pendingFrames() const { return pending.empty() ? 0 : pending[0].size() - pendingRead; }

  // Erases the consumed prefix once it is at least half the queue, so the queue does not grow
  // without bound and each erase moves no more frames than were consumed. With 1000 queued and 600
  // read, 600 are erased and 400 remain at pendingRead 0; with 400 read, nothing moves.
  void append(const std::vector<std::vector<float>>& planes, size_t frames) {
    if (pendingRead > 0 && pendingRead * 2 >= pending[0].size()) {
      for (auto& p : pending) p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(pendingRead));
      pendingRead = 0;
    }
    for (uint32_t c = 0; c < outChannels; ++c) {
      pending[c].insert(pending[c].end(), planes[c].begin(), planes[c].begin() + static_cast<std::ptrdiff_t>(frames));
    }
  }

  // Resamples `frames` mapped frames (or flushes with none) into pending.
  bool push(size_t frames, bool flush) {
    // Without a context the mapped frames are queued unchanged; a flush adds nothing because
    // nothing is held back.
    if (swr == nullptr) {
      if (!flush) append(mapped, frames);
      return true;
    }
    if (compensation != 0 && swr_set_compensation(swr, compensation, kCompensationDistance) < 0) return false;
    // The bound covers this input plus what the filter holds back from earlier pushes.
    const int maxOut = swr_get_out_samples(swr, static_cast<int>(frames));
    if (maxOut < 0) return false;
    std::vector<uint8_t*> outPtrs(outChannels);
    std::vector<const uint8_t*> inPtrs(outChannels);
    for (uint32_t c = 0; c < outChannels; ++c) {
      resampled[c].resize(static_cast<size_t>(maxOut) + 1);
      outPtrs[c] = reinterpret_cast<uint8_t*>(resampled[c].data());
      inPtrs[c] = reinterpret_cast<const uint8_t*>(mapped[c].data());
    }
    // A null input flushes the filter; an empty non-null one does not.
    const int got = swr_convert(swr, outPtrs.data(), maxOut + 1, flush ? nullptr : inPtrs.data(),
                                flush ? 0 : static_cast<int>(frames));
    // got is the count of frames written to each plane, and only those are queued.
    if (got < 0) return false;
    append(resampled, static_cast<size_t>(got));
    return true;
  }
};

// Private: make() is the only way to build one, so the Resampler is always set up before use.
AudioConverter::AudioConverter(const AudioFormat& from, const AudioFormat& to)
    : from_(from), to_(to), resampler_(std::make_unique<Resampler>()) {}

AudioConverter::~AudioConverter() = default;

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& from, const AudioFormat& to) {
  // Both formats must be ones AudioFormat::make accepts.
  if (!AudioFormat::make(from.commonFormat(), from.sampleRate(), from.channelCount(), from.isInterleaved()) ||
      !AudioFormat::make(to.commonFormat(), to.sampleRate(), to.channelCount(), to.isInterleaved()) ||
      to.channelCount() > kMaxConverterOutputChannels) {
    return nullptr;
  }
  std::unique_ptr<AudioConverter> conv(new AudioConverter(from, to));
  Resampler& r = *conv->resampler_;
  r.outChannels = to.channelCount();
  r.mapped.resize(r.outChannels);
  r.resampled.resize(r.outChannels);
  r.pending.resize(r.outChannels);
  // A context is made only when the nominal rates differ. libswresample takes whole hertz, so the
  // rates are rounded: 44100.4 becomes 44100.
  if (from.sampleRate() != to.sampleRate()) {
    const int inRate = static_cast<int>(std::lround(from.sampleRate()));
    const int outRate = static_cast<int>(std::lround(to.sampleRate()));
    // A rate that rounds to zero, such as 0.4 Hz, gives no converter.
    if (inRate <= 0 || outRate <= 0) return nullptr;
    r.swr = makeResampler(inRate, outRate, r.outChannels, false);
    if (r.swr == nullptr) return nullptr;
  }
  return conv;
}

bool AudioConverter::setInputRateRatio(double ratio) {
  // NaN fails the first test, and infinity fails the second.
  if (!(ratio > 0) || !std::isfinite(ratio)) return false;
  if (ratio == ratio_) return true;
  Resampler& r = *resampler_;
  // The resampler steps through the input by its nominal step times the
  // ratio: the change in output samples over the distance.
  const double gained = std::round((1 - ratio) * kCompensationDistance);
  // Ratios of 0.5 or below and 1.5 or above are refused: at 1.5 the change is exactly half the
  // distance.
  if (std::fabs(gained) >= kCompensationDistance / 2.0) return false;
  if (r.swr == nullptr) {
    // A ratio within about 3e-8 of 1 rounds to no change, so it is recorded without creating a
    // context.
    if (gained == 0) {
      ratio_ = ratio;
      return true;
    }
    const int rate = static_cast<int>(std::lround(from_.sampleRate()));
    if (rate <= 0) return false;
    // Once created, this context stays for the converter's life, even if the ratio later returns
    // to 1.
    r.swr = makeResampler(rate, rate, r.outChannels, true);
    if (r.swr == nullptr) return false;
  }
  // r.compensation and ratio_ change only after the context accepts the value, so a refusal leaves
  // both as they were.
  if (swr_set_compensation(r.swr, static_cast<int>(gained), kCompensationDistance) < 0) return false;
  r.compensation = static_cast<int>(gained);
  ratio_ = ratio;
  return true;
}

double AudioConverter::delayFrames() const {
  const Resampler& r = *resampler_;
  // Pending frames are output frames, converted to input frames by the rate ratio and ratio_. For
  // 240 pending frames at 16 kHz to 24 kHz with ratio 1, this gives 240 × 16000 / 24000 = 160.
  const double pending = static_cast<double>(r.pendingFrames()) * from_.sampleRate() / to_.sampleRate() * ratio_;
  if (r.swr == nullptr) return pending;
  // In thousandths of an input frame: the look-ahead is rarely whole.
  const auto base = static_cast<int64_t>(std::lround(from_.sampleRate())) * 1000;
  // With base inRate × 1000, swr_get_delay answers in thousandths of an input frame, so 8500 means
  // 8.5 frames.
  return static_cast<double>(swr_get_delay(r.swr, base)) / 1000.0 + pending;
}

// Keeps the context, ratio_ and r.compensation; closing and re-initialising the context drops its
// buffered samples, and the next push sets the compensation again.
void AudioConverter::reset() {
  Resampler& r = *resampler_;
  for (auto& p : r.pending) p.clear();
  r.pendingRead = 0;
  r.ended = false;
  if (r.swr != nullptr) {
    swr_close(r.swr);
    swr_init(r.swr);
  }
}

ConverterOutputStatus AudioConverter::convert(PCMBuffer& output, std::string* error, const ConverterInputBlock& input) {
  Resampler& r = *resampler_;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return ConverterOutputStatus::error;
  };
  if (!(output.format() == to_)) {
    // Frame length 0 keeps the caller from reading stale frames as output.
    output.setFrameLength(0);
    return fail("output buffer format does not match the converter's output format");
  }
  const uint32_t capacity = output.frameCapacity();
  uint32_t written = 0;
  // Copies as many queued frames as fit from frame `written` on, and advances both counters by
  // that count.
  auto drain = [&] {
    const size_t n = std::min<size_t>(r.pendingFrames(), capacity - written);
    for (uint32_t c = 0; c < r.outChannels; ++c) {
      const float* src = r.pending[c].data() + r.pendingRead;
      for (size_t i = 0; i < n; ++i) storeSample(output, c, written + static_cast<uint32_t>(i), src[i]);
    }
    r.pendingRead += n;
    written += static_cast<uint32_t>(n);
  };

  // Frames left from earlier calls go out first; if they fill the buffer, no input is asked for.
  drain();
  while (written < capacity) {
    // Reached only with room left, after the flushed frames were drained, so the stream is over
    // for this buffer.
    if (r.ended) {
      output.setFrameLength(written);
      return written == capacity ? ConverterOutputStatus::haveData : ConverterOutputStatus::endOfStream;
    }
    const double ratio = from_.sampleRate() / to_.sampleRate();
    // Input frames needed for the remaining room, rounded up: 480 frames of room at 16 kHz to 24
    // kHz ask for ceil(480 × 16000 / 24000) = 320.
    const auto wanted = static_cast<uint32_t>(std::ceil((capacity - written) * ratio));
    // Preset so that a block that never sets the status counts as having no data now.
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const PCMBuffer* in = input(std::max<uint32_t>(1, wanted), status);
    if (status == ConverterInputStatus::noDataNow) {
      output.setFrameLength(written);
      return ConverterOutputStatus::inputRanDry;
    }
    if (status == ConverterInputStatus::endOfStream) {
      // A null input makes the filter emit what it held back; the loop then drains it and returns
      // through the ended branch.
      if (!r.push(0, true)) {
        output.setFrameLength(written);
        return fail("resampler failed while flushing");
      }
      r.ended = true;
      drain();
      continue;
    }
    // A null buffer reported as haveData is treated like one in the wrong format.
    if (in == nullptr || !(in->format() == from_)) {
      output.setFrameLength(written);
      return fail("input buffer format does not match the converter's input format");
    }
    const uint32_t frames = in->frameLength();
    if (frames == 0) {  // an empty buffer counts as no data, so a caller cannot spin us
      output.setFrameLength(written);
      return ConverterOutputStatus::inputRanDry;
    }
    // Equal channel counts are tested first, so mono to mono copies channel 0. A mono output takes
    // the mean: stereo samples 0.5 and -0.1 give 0.2. In the last case extra input channels are
    // dropped and missing ones are silent.
    const uint32_t inCh = from_.channelCount();
    for (uint32_t c = 0; c < r.outChannels; ++c) {
      auto& plane = r.mapped[c];
      plane.resize(frames);
      for (uint32_t i = 0; i < frames; ++i) {
        float v;
        if (inCh == r.outChannels) {
          v = sampleAt(*in, c, i);
        } else if (inCh == 1) {
          v = sampleAt(*in, 0, i);
        } else if (r.outChannels == 1) {
          float sum = 0;
          for (uint32_t k = 0; k < inCh; ++k) sum += sampleAt(*in, k, i);
          v = sum / static_cast<float>(inCh);
        } else {
          v = c < inCh ? sampleAt(*in, c, i) : 0.0f;
        }
        plane[i] = v;
      }
    }
    // Frames already stored stay in the output, and its frame length says how many.
    if (!r.push(frames, false)) {
      output.setFrameLength(written);
      return fail("resampler failed");
    }
    drain();
  }
  output.setFrameLength(written);
  return ConverterOutputStatus::haveData;
}

}  // namespace platform::audio
