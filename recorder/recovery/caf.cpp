/*
 * Reads and checks the headers of the program's CAF files, builds and patches those headers
 * through segment_format, and moves 16-bit samples between files, byte buffers and sample vectors.
 * Header fields are big-endian, handled by put_be and get_be, while samples are little-endian byte
 * pairs, handled by bytes_to_samples and samples_to_bytes. read_segment_format layers its stricter
 * segment checks on read_caf_format, then reopens the file to check the encoding.
 * write_synthetic_caf starts a file with an empty data chunk, zero_fill_caf_frames writes silence
 * at frame offsets after the header, and patch_caf_data_size stores the final chunk size.
 */
#include "recorder/recovery/caf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace recorder::recovery {
namespace {

// Appends the low `bytes` bytes of value, most significant first: put_be(out, 0x0104, 2) appends
// 0x01 then 0x04.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Reads `bytes` bytes at p as a big-endian number, p needing that many readable bytes: 00 00 00 10
// gives 16.
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The rate as the shortest decimal that reads back to the same double,
// never with an exponent, without a fraction when whole.
std::string format_rate(double rate) {
  // NaN and the infinities get spellings of their own rather than to_chars' lower-case forms.
  if (std::isnan(rate)) return "NaN";
  if (std::isinf(rate)) return rate < 0 ? "-inf" : "inf";
  // The longest fixed forms, near the largest and the smallest doubles, run to a little over 300
  // characters, so 400 is enough.
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), rate, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

// One shared block of zero bytes that zero_fill_caf_frames writes repeatedly, a buffer's worth at
// a time.
constexpr std::array<std::uint8_t, kIoBufferBytes> kZeros{};

// Where the "desc" chunk names its format and sample size, and where the
// "data" chunk begins.
constexpr std::size_t kFormatIdOffset = 28;
constexpr std::size_t kBitsOffset = 48;
constexpr std::size_t kDataChunkOffset = 52;

// A four-character code as its characters when they are printable, else in hex.
std::string fourcc_text(const std::uint8_t* p) {
  // Printable means all four bytes are ASCII 0x20 through 0x7E. Otherwise the code is shown as
  // eight hex digits, so bytes 00 00 00 01 read "0x00000001".
  if (std::all_of(p, p + 4, [](std::uint8_t c) { return c >= 0x20 && c < 0x7F; })) {
    return std::string(reinterpret_cast<const char*>(p), 4);
  }
  // Room for "0x", eight digits and the terminating NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08llx", static_cast<unsigned long long>(get_be(p, 4)));
  return buf;
}

// The helper's own layout: 16-bit linear PCM, the samples in the "data"
// chunk at byte 68. Any other encoding or layout would be played as noise.
IoResult<void> check_linear_pcm16(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  // Four bytes past the data chunk's offset, so that chunk's type code is read too.
  std::array<std::uint8_t, kDataChunkOffset + 4> header{};
  if (auto r = read_exact(*file, header); !r)
    return IoError::invalid_data("header cut short: " + r.error().to_string());
  if (std::memcmp(header.data() + kFormatIdOffset, "lpcm", 4) != 0) {
    return IoError::invalid_data("expected linear PCM, got format " + fourcc_text(header.data() + kFormatIdOffset));
  }
  // Checks run format, then sample size, then data chunk; only the first failure is reported.
  if (const auto bits = get_be(header.data() + kBitsOffset, 4); bits != 16) {
    return IoError::invalid_data("expected 16-bit samples, got " + std::to_string(bits) + " bits");
  }
  if (std::memcmp(header.data() + kDataChunkOffset, "data", 4) != 0) {
    return IoError::invalid_data("expected data chunk, got " + fourcc_text(header.data() + kDataChunkOffset));
  }
  return {};
}

}  // namespace

IoResult<CafFormat> read_caf_format(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  // 48 bytes hold the two type codes and the rate and channel fields read below. A shorter file
  // fails with the read's own error, which read_segment_format rewrites.
  std::array<std::uint8_t, 48> header{};
  if (auto r = read_exact(*file, header); !r) return r.error();
  // The file type must sit at byte 0 and the first chunk's type at byte 8, each as an exact
  // lower-case code.
  if (std::memcmp(header.data(), "caff", 4) != 0) return IoError::invalid_data("not a CAF file");
  if (std::memcmp(header.data() + 8, "desc", 4) != 0) return IoError::invalid_data("expected desc chunk");
  // The rate is a big-endian IEEE double, reassembled as an integer and then reinterpreted bit for
  // bit.
  const double rate = std::bit_cast<double>(get_be(header.data() + segment_format::kSampleRateOffset, 8));
  // A rate that is not a number is refused too: it would stand for no rate at all.
  if (!(rate > 0.0 && rate <= 384000.0)) return IoError::invalid_data("unreasonable sample rate: " + format_rate(rate));
  // A count of 0 fails the check below just as 9 does.
  const auto channels = static_cast<std::uint32_t>(get_be(header.data() + segment_format::kChannelsOffset, 4));
  if (channels < 1 || channels > 8) {
    return IoError::invalid_data("unreasonable channel count: " + std::to_string(channels));
  }
  // The cast truncates: 44100.7 becomes 44100, and a rate such as 0.5, which passed above, becomes
  // 0.
  return CafFormat{static_cast<std::uint32_t>(rate), channels};
}

IoResult<CafFormat> read_segment_format(const std::filesystem::path& path) {
  auto format = read_caf_format(path);
  // A header cut short arrives as unexpected EOF and is rewritten as invalid data; other errors,
  // such as the file failing to open, pass through unchanged.
  if (!format)
    return format.error().kind() == IoError::Kind::UnexpectedEof
               ? IoError::invalid_data("header cut short: " + format.error().to_string())
               : format.error();
  // Segments must be mono; a stereo file fails here even though read_caf_format accepted it.
  if (format->channels != 1) {
    return IoError::invalid_data("expected mono CAF, got " + std::to_string(format->channels) + " channels");
  }
  // A rate below 1 Hz reads as 0: it is as implausible as any other low one.
  if (format->sample_rate < kMinSegmentRate) {
    return IoError::invalid_data("implausible sample rate: " + std::to_string(format->sample_rate) + "Hz");
  }
  // Opens the file a second time for the layout check, after the rate and channel checks so their
  // messages come first.
  if (auto r = check_linear_pcm16(path); !r) return r.error();
  return format;
}

std::vector<std::uint8_t> caf_header(std::uint32_t sample_rate, std::uint64_t data_bytes) {
  // The edit count belongs to the chunk.
  const auto h = segment_format::header(static_cast<double>(sample_rate), 4 + data_bytes);
  // Copies the header bytes into a vector the caller owns.
  return {h.begin(), h.end()};
}

IoResult<std::uint64_t> write_synthetic_caf(const std::filesystem::path& path, std::uint32_t sample_rate) {
  auto file = File::create(path);
  if (!file) return file.error();
  // Data size 0 leaves the chunk holding only its 4-byte edit count.
  const auto header = caf_header(sample_rate, 0);
  if (auto r = write_all(*file, header); !r) return r.error();
  // The length written is the header alone, since no samples follow.
  return kCafHeaderBytes;
}

IoResult<void> patch_caf_data_size(const std::filesystem::path& path, std::uint64_t sample_bytes) {
  auto file = File::open_write(path);
  if (!file) return file.error();
  // Only the size field is rewritten; the header and samples around it are left as they are.
  if (auto r = file->seek(segment_format::kDataSizeOffset); !r) return r.error();
  std::vector<std::uint8_t> size;
  // An 8-byte big-endian size that counts the edit count too: 1000 sample bytes are stored as
  // 1004.
  put_be(size, 4 + sample_bytes, 8);
  return write_all(*file, size);
}

IoResult<void> zero_fill_caf_frames(File& file, std::uint64_t first_frame, std::uint64_t end_frame) {
  // An empty or reversed range writes nothing and leaves the file position unmoved.
  if (first_frame >= end_frame) return {};
  // The largest frame whose byte offset, header plus two bytes per frame, still fits a signed
  // 64-bit file offset.
  constexpr std::uint64_t kMaxFrame = (std::numeric_limits<std::int64_t>::max() - kCafHeaderBytes) / 2;
  if (end_frame > kMaxFrame) return IoError::invalid_input("frame range beyond the largest file offset");
  // Frame n starts n frames' worth of bytes after the header.
  if (auto r = file.seek(kCafHeaderBytes + kCafBytesPerFrame * first_frame); !r) return r.error();
  std::uint64_t left = kCafBytesPerFrame * (end_frame - first_frame);
  while (left > 0) {
    // Writes at most one zero block per pass; the last pass takes whatever remains.
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
    // On a write error, the frames already zeroed stay written.
    if (auto r = write_all(file, std::span(kZeros.data(), chunk)); !r) return r;
    left -= chunk;
  }
  return {};
}

IoResult<std::vector<std::int16_t>> read_caf_pcm16(const std::filesystem::path& path, std::uint64_t max_samples) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  // Skips the header without checking it, so any file is read from the header's end on.
  if (auto r = file->seek(kCafHeaderBytes); !r) return r.error();
  // Doubling saturates: a max_samples above half the largest uint64 means no byte limit. For
  // max_samples 10 the limit is 20 bytes.
  const std::uint64_t max_bytes = max_samples > std::numeric_limits<std::uint64_t>::max() / 2
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : max_samples * 2;
  BufferedReader reader(*file);
  std::vector<std::uint8_t> bytes;
  // Reserve no more than the file can give.
  if (auto st = file->status(); st && st->size > kCafHeaderBytes) {
    bytes.reserve(static_cast<std::size_t>(std::min(st->size - kCafHeaderBytes, max_bytes)));
  }
  std::array<std::uint8_t, kIoBufferBytes> chunk{};
  // Stops at the byte limit or at end of file, when read gives 0; a short read just goes round the
  // loop again.
  while (bytes.size() < max_bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), max_bytes - bytes.size()));
    auto n = reader.read(std::span(chunk.data(), want));
    if (!n) return n.error();
    if (*n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // An odd final byte is dropped here.
  return bytes_to_samples(bytes);
}

IoResult<void> read_or_zero_fill(Reader& reader, std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    auto n = reader.read(buffer.subspan(filled));
    if (!n) return n.error();
    // End of input leaves the rest for zeroing. A reader error returns at once, with the buffer
    // only partly written and not zeroed.
    if (*n == 0) break;
    filled += *n;
  }
  // For a 10-byte buffer and a reader holding 6 bytes, bytes 6 to 9 become 0.
  std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(filled), buffer.end(), std::uint8_t{0});
  return {};
}

std::vector<std::int16_t> bytes_to_samples(std::span<const std::uint8_t> bytes) {
  std::vector<std::int16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: 0x34, 0x12 gives 0x1234, and 0xFF, 0xFF gives -1 by way of the unsigned
    // 16-bit value.
    samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
  }
  return samples;
}

std::vector<std::uint8_t> samples_to_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Goes through the unsigned value, so -2 becomes 0xFFFE and is stored as 0xFE, 0xFF.
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(u & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return bytes;
}

}  // namespace recorder::recovery
