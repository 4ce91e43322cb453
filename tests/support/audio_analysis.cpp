/*
 * Decodes 16-bit little-endian PCM from segment files or raw captures and measures recordings
 * against what was played or against a test tone. Alignment works on float samples: bestAlignment
 * scans a lag range with a single FFT cross-correlation, while correlationAt and windowOrigin
 * compute normalised correlations directly. meanSquare and decibels give levels. Tone checks fit a
 * sine of known frequency block by block by least squares; fitTone subtracts that fit, and
 * toneContinuity compares each block's amplitude, residual and phase step with the median block.
 * Correlations divide by the square root of both energies without removing means, so they lie in
 * [-1, 1].
 */
#include "tests/support/audio_analysis.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <map>
#include <numbers>
#include <optional>

#include "segment_format/segment_format.h"
#include "tests/support/temp_dir.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using Complex = std::complex<double>;

constexpr std::size_t kCafHeaderBytes = segment_format::kHeaderBytes;

// Decodes pairs from offset onward. A trailing odd byte is dropped, and an offset at or past the
// end gives an empty vector. Bytes 0x34 0x12 give 0x1234, and 0xFF 0xFF give -1 through the
// uint16_t-to-int16_t conversion.
std::vector<std::int16_t> s16le(const std::string& bytes, std::size_t offset) {
  std::vector<std::int16_t> out;
  // The guard keeps the unsigned subtraction from wrapping when offset lies past the end.
  out.reserve(bytes.size() > offset ? (bytes.size() - offset) / 2 : 0);
  for (std::size_t i = offset; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
  }
  return out;
}

// In-place iterative radix-2 transform; `data.size()` is a power of two.
void fft(std::vector<Complex>& data, bool inverse) {
  const std::size_t n = data.size();
  // Bit-reversal permutation: j tracks the reversed index of i, so for n = 8 index 1 (001) swaps
  // with 4 (100). Swapping only when i < j keeps each pair from being swapped back.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(data[i], data[j]);
  }
  // Butterflies for sizes 2, 4, up to n. The twiddle step is e^(-2 pi i / len) forward and its
  // conjugate for the inverse, which is then divided by n so that forward and inverse round-trip.
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      Complex w(1);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const Complex u = data[i + k];
        const Complex v = data[i + k + len / 2] * w;
        data[i + k] = u + v;
        data[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
  if (inverse) {
    for (auto& x : data) x /= static_cast<double>(n);
  }
}

// p[i] holds the energy of the first i samples, so the energy of [b, e) is p[e] - p[b] in constant
// time.
std::vector<double> prefixEnergy(const std::vector<float>& x) {
  std::vector<double> p(x.size() + 1, 0.0);
  for (std::size_t i = 0; i < x.size(); ++i) p[i + 1] = p[i] + static_cast<double>(x[i]) * x[i];
  return p;
}

}  // namespace

// Skips the segment header and drops a trailing odd byte.
std::vector<std::int16_t> cafSamples(const fs::path& path) { return s16le(readFile(path), kCafHeaderBytes); }

std::vector<std::int16_t> joinedSegments(const fs::path& dir) {
  // The map orders files by name, so zero-padded names such as 000002.caf join in index order.
  // Names of different widths would sort as strings.
  std::map<std::string, fs::path> segments;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Only an exact lower-case .caf extension counts.
    if (entry.path().extension() == ".caf") segments[entry.path().filename().string()] = entry.path();
  }
  std::vector<std::int16_t> out;
  for (const auto& [name, path] : segments) {
    const auto samples = cafSamples(path);
    out.insert(out.end(), samples.begin(), samples.end());
  }
  return out;
}

std::vector<float> toFloat(const std::vector<std::int16_t>& samples) {
  std::vector<float> out(samples.size());
  // Dividing by 32768 maps -32768 to -1.0 and 32767 to just under 1.
  std::transform(samples.begin(), samples.end(), out.begin(), [](std::int16_t s) { return s / 32768.0f; });
  return out;
}

std::vector<float> readRawS16(const fs::path& path) { return toFloat(s16le(readFile(path), 0)); }

// Returns {minLag, 0} when either input is empty, when the range is inverted, or when no lag both
// overlaps enough and beats 0. A later lag has to be strictly better, so ties keep the earlier
// lag.
Alignment bestAlignment(const std::vector<float>& signal, const std::vector<float>& reference, std::int64_t minLag,
                        std::int64_t maxLag) {
  Alignment best{minLag, 0.0};
  if (signal.empty() || reference.empty() || minLag > maxLag) return best;
  // Padding to a power of two of at least S + R stops circular wrap-around from mixing lags. With
  // S = 4 and R = 6, n = 16, and lags -3 to 5 each get their own bin.
  std::size_t n = 1;
  while (n < signal.size() + reference.size()) n <<= 1;
  std::vector<Complex> a(n), b(n);
  std::copy(signal.begin(), signal.end(), a.begin());
  std::copy(reference.begin(), reference.end(), b.begin());
  fft(a, false);
  fft(b, false);
  // Multiplying conj(FFT(signal)) by FFT(reference) and transforming back gives the
  // cross-correlation at every lag in one pass.
  for (std::size_t i = 0; i < n; ++i) a[i] = std::conj(a[i]) * b[i];
  fft(a, true);  // a[k] = sum_i signal[i] * reference[i + k], negative k wrapped

  const auto pS = prefixEnergy(signal);
  const auto pR = prefixEnergy(reference);
  const auto S = static_cast<std::int64_t>(signal.size());
  const auto R = static_cast<std::int64_t>(reference.size());
  for (std::int64_t k = minLag; k <= maxLag; ++k) {
    // The overlap is signal indices [max(0, -k), min(S, R - k)). S = 4, R = 6 and k = 3 give [0,
    // 3); any lag whose overlap is under half the signal is skipped.
    const std::int64_t begin = std::max<std::int64_t>(0, -k);
    const std::int64_t end = std::min<std::int64_t>(S, R - k);
    if (end - begin < S / 2) continue;  // too little overlap to judge
    const double es = pS[end] - pS[begin];
    // Reference energy over the matching indices, shifted by k.
    const double er = pR[end + k] - pR[begin + k];
    // A silent stretch on either side has no defined correlation. Writing the test as !(x > 0)
    // also skips NaN.
    if (!(es > 0 && er > 0)) continue;
    // Negative lags sit at the top of the buffer: k = -2 with n = 16 reads bin 14.
    const auto idx = static_cast<std::size_t>((k % static_cast<std::int64_t>(n) + static_cast<std::int64_t>(n)) %
                                              static_cast<std::int64_t>(n));
    // Dividing by the overlap energies gives a coefficient in [-1, 1] that compares fairly across
    // lags with different overlaps.
    const double c = a[idx].real() / std::sqrt(es * er);
    if (c > best.coefficient) best = {k, c};
  }
  return best;
}

// Correlates signal indices [from, to) with the reference at i + lag, counting only pairs that
// fall inside both vectors. It gives 0 when either side has no energy there.
double correlationAt(const std::vector<float>& signal, const std::vector<float>& reference, std::int64_t lag,
                     std::size_t from, std::size_t to) {
  double sr = 0, ss = 0, rr = 0;
  for (std::size_t i = from; i < to && i < signal.size(); ++i) {
    const std::int64_t j = static_cast<std::int64_t>(i) + lag;
    if (j < 0 || j >= static_cast<std::int64_t>(reference.size())) continue;
    const double s = signal[i];
    const double r = reference[static_cast<std::size_t>(j)];
    sr += s * r;
    ss += s * s;
    rr += r * r;
  }
  return ss > 0 && rr > 0 ? sr / std::sqrt(ss * rr) : 0.0;
}

// Mean of squares over [from, to), clamped to the samples. An empty or inverted range gives 0.
double meanSquare(const std::vector<float>& samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  if (to <= from) return 0.0;
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum / static_cast<double>(to - from);
}

// Finds the lag at which the non-zero samples of one recording window best match what was played.
// Exact zeros are left out, so inserted silence does not count against a match. heard reports how
// many samples took part.
WindowOrigin windowOrigin(const std::vector<float>& recording, const std::vector<float>& played, std::size_t from,
                          std::size_t length, std::int64_t minLag, std::int64_t maxLag) {
  WindowOrigin out;
  out.from = from;
  out.lag = minLag;
  std::vector<std::size_t> heard;
  for (std::size_t i = from; i < from + length && i < recording.size(); ++i) {
    if (recording[i] != 0.0f) heard.push_back(i);
  }
  out.heard = heard.size();
  if (heard.empty()) return out;
  // Only where all of the window lies within what was played: a few
  // frames at its edge would line up with anything.
  const auto P = static_cast<std::int64_t>(played.size());
  // Clamping so that heard.front() + lag >= 0 and heard.back() + lag <= P - 1 keeps every index
  // into played valid. Heard samples 100 to 199 with P = 1000 allow lags -100 to 800. An emptied
  // range leaves lag at the given minLag.
  minLag = std::max(minLag, -static_cast<std::int64_t>(heard.front()));
  maxLag = std::min(maxLag, P - 1 - static_cast<std::int64_t>(heard.back()));
  for (std::int64_t lag = minLag; lag <= maxLag; ++lag) {
    double sr = 0, ss = 0, rr = 0;
    for (const std::size_t i : heard) {
      const double s = recording[i];
      const double r = played[static_cast<std::size_t>(static_cast<std::int64_t>(i) + lag)];
      sr += s * r;
      ss += s * s;
      rr += r * r;
    }
    const double c = ss > 0 && rr > 0 ? sr / std::sqrt(ss * rr) : 0.0;
    // Only a strictly higher coefficient moves the lag, so ties keep the smaller lag.
    if (c > out.coefficient) {
      out.coefficient = c;
      out.lag = lag;
    }
  }
  return out;
}

namespace {

// The least-squares fit a sin(wt) + b cos(wt) of samples [start, start + len);
// nothing when the block cannot tell the two apart.
struct ToneBlock {
  double a = 0, b = 0;
  // Evaluates at the absolute sample index, not the offset within the block. A steady tone
  // therefore gives every block the same a and b, and block phases compare directly.
  double at(double w, std::size_t i) const {
    const double t = w * static_cast<double>(i);
    return a * std::sin(t) + b * std::cos(t);
  }
};

// Solves the 2x2 normal equations [ss sc; sc cc][a b] = [xs xc] by Cramer's rule. A one-sample
// block at index 0 has sin 0 = 0 and so det 0, as does any block when w is a multiple of pi. The
// test !(|det| > 0) also rejects NaN.
std::optional<ToneBlock> fitToneBlock(const std::vector<float>& samples, double w, std::size_t start, std::size_t len) {
  double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
  for (std::size_t i = start; i < start + len; ++i) {
    const double t = w * static_cast<double>(i);
    const double s = std::sin(t), c = std::cos(t), x = samples[i];
    ss += s * s;
    cc += c * c;
    sc += s * c;
    xs += x * s;
    xc += x * c;
  }
  const double det = ss * cc - sc * sc;
  if (!(std::abs(det) > 0)) return std::nullopt;
  return ToneBlock{(xs * cc - xc * sc) / det, (xc * ss - xs * sc) / det};
}

}  // namespace

ToneFit fitTone(const std::vector<float>& samples, double frequency, double rate, std::size_t blockFrames) {
  ToneFit fit;
  // The residual starts as a copy, so blocks that cannot be fitted keep their raw samples.
  fit.residual = samples;
  const double w = 2 * std::numbers::pi * frequency / rate;
  double amplitudeSquares = 0;
  std::size_t blocks = 0;
  // A blockFrames of 0 gives no blocks, amplitude 0 and the samples unchanged as residual. The
  // last block may be shorter than blockFrames.
  for (std::size_t start = 0; blockFrames > 0 && start < samples.size(); start += blockFrames) {
    const std::size_t len = std::min(blockFrames, samples.size() - start);
    const auto tone = fitToneBlock(samples, w, start, len);
    if (!tone) continue;
    for (std::size_t i = start; i < start + len; ++i) fit.residual[i] = static_cast<float>(samples[i] - tone->at(w, i));
    amplitudeSquares += tone->a * tone->a + tone->b * tone->b;
    ++blocks;
  }
  // Root mean square of the per-block amplitudes sqrt(a^2 + b^2); a short last block weighs the
  // same as a full one.
  fit.amplitude = blocks > 0 ? std::sqrt(amplitudeSquares / static_cast<double>(blocks)) : 0.0;
  return fit;
}

ToneContinuity toneContinuity(const std::vector<float>& samples, double frequency, double rate, std::size_t blockFrames,
                              std::size_t from) {
  struct Block {
    double amplitude, phase, residual;
  };
  std::vector<Block> blocks;
  const double w = 2 * std::numbers::pi * frequency / rate;
  // Only whole blocks from `from` onward are fitted; a partial block at the end is left out.
  for (std::size_t start = from; blockFrames > 0 && start + blockFrames <= samples.size(); start += blockFrames) {
    const auto tone = fitToneBlock(samples, w, start, blockFrames);
    if (!tone) continue;
    double r = 0;
    for (std::size_t i = start; i < start + blockFrames; ++i) {
      const double e = samples[i] - tone->at(w, i);
      r += e * e;
    }
    // Per block: amplitude, phase atan2(b, a), and the RMS of what the fit leaves.
    blocks.push_back(
        {std::hypot(tone->a, tone->b), std::atan2(tone->b, tone->a), std::sqrt(r / static_cast<double>(blockFrames))});
  }
  ToneContinuity out;
  out.blocks = blocks.size();
  if (blocks.empty()) return out;
  std::vector<double> amplitudes;
  for (const auto& b : blocks) amplitudes.push_back(b.amplitude);
  // nth_element places the middle value. For an even count this is the upper of the two middle
  // ones, index 2 of 4.
  std::nth_element(amplitudes.begin(), amplitudes.begin() + static_cast<std::ptrdiff_t>(amplitudes.size() / 2),
                   amplitudes.end());
  const double median = amplitudes[amplitudes.size() / 2];
  // Avoids dividing by a zero median: lowestLevel is set to 0 and nothing else is measured.
  if (!(median > 0)) {
    out.lowestLevel = 0;
    return out;
  }
  const auto advance = [&](std::size_t i) {  // from block i - 1 to block i, in (-pi, pi]
    double d = std::remainder(blocks[i].phase - blocks[i - 1].phase, 2 * std::numbers::pi);
    if (d <= -std::numbers::pi) d += 2 * std::numbers::pi;
    return d;
  };
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    out.lowestLevel = std::min(out.lowestLevel, blocks[i].amplitude / median);
    out.worstResidual = std::max(out.worstResidual, blocks[i].residual / median);
    // The phase step needs the advance into block i - 1 and the advance out to block i + 1. It
    // therefore covers blocks 2 to size - 2 and needs at least four blocks.
    if (i < 2 || i + 1 >= blocks.size()) continue;
    // Comparing an advance with the mean of its neighbours cancels a steady advance from a
    // slightly off frequency. Advances of 10, 10, 30 and 10 degrees give steps of 10 at i = 2 and
    // 20 at i = 3.
    const double step =
        std::fabs(std::remainder(advance(i) - (advance(i - 1) + advance(i + 1)) / 2, 2 * std::numbers::pi));
    out.worstPhaseStepDegrees = std::max(out.worstPhaseStepDegrees, step * 180 / std::numbers::pi);
  }
  return out;
}

// Power ratio to decibels: 100 gives 20 dB, 0.5 about -3 dB, and 0 gives negative infinity.
double decibels(double powerRatio) { return 10.0 * std::log10(powerRatio); }

}  // namespace testsupport
