/*
 * Holds the synthetic capture mode's helpers that need no threads: a configuration check that
 * refuses what the mode cannot run, the run's size, buffers filled with one constant sample, the
 * "helper_ready" event and the parsing of one command line. The mode's entry checks the
 * configuration before sizing the run, so syntheticRunSize's casts stay in range. LineReader
 * buffers raw reads from a descriptor and hands out whole lines, which
 * interpretSyntheticCommandLine then turns into a SyntheticCommand.
 */
#include "helper/selftest/synthetic_capture.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

#include "helper/core/capture/capture_watchers.h"
#include "helper/core/entry/globals.h"
#include "helper/core/entry/option_refusals.h"
#include "helper/selftest/utf8_text.h"
#include "platform/audio/engine/converter.h"

namespace helper {
namespace {

using platform::audio::AudioFormat;
using platform::audio::PCMBuffer;

// 2^63 as a double: the first value a signed 64-bit count cannot hold.
constexpr double kInt64Limit = 9223372036854775808.0;

// Accepts 1 through the converter's output channel limit; 0, a negative count or one above the
// limit gets the given refusal text.
std::optional<std::string> channelCountError(const char* refusal, int64_t channels) {
  if (channels >= 1 && channels <= static_cast<int64_t>(platform::audio::kMaxConverterOutputChannels))
    return std::nullopt;
  return refusal;
}

// A JSON number that is a whole number within the signed 64-bit range.
std::optional<int64_t> wholeNumber(const nlohmann::json& value) {
  // An unsigned value above the int64 maximum, such as 2^63, gives nothing rather than wrapping to
  // a negative number.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // Only a finite, whole value in [-2^63, 2^63) converts: 7.0 gives 7, while 7.5 or 2^63 give
    // nothing. The upper bound is strict because 2^63 does not fit, but -2^63 does.
    if (!std::isfinite(v) || std::trunc(v) != v || v < -kInt64Limit || v >= kInt64Limit) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

SyntheticCommand protocolError(std::string command, const char* reason) {
  SyntheticCommand c;
  c.kind = SyntheticCommand::Kind::protocolError;
  c.errorCommand = std::move(command);
  c.errorReason = reason;
  return c;
}

// The native and canonical blocks report the same rate, truncated: 44100.7 Hz is reported as
// 44100.
Event sourceBlock(const CaptureConfig& config, int64_t channels) {
  const auto rate = static_cast<int64_t>(config.canonicalRate);
  return Event{{"native",
                {{"rate", rate},
                 {"channels", channels},
                 {"format", "Float32"},
                 {"interleaved", true},
                 {"buffer_frames", kSyntheticMaxBufferFrames}}},
               {"canonical", {{"rate", rate}, {"channels", channels}, {"format", "Float32"}}}};
}

}  // namespace

std::optional<std::string> syntheticCaptureConfigError(const CaptureConfig& config) {
  const double rate = config.canonicalRate;
  // The command line holds the rate to its range first, so these are
  // guards, refused with the command line's text.
  if (!std::isfinite(rate) || rate < 1.0) return kCanonicalRateRefusal;
  // Keeps rate × 72 below 2^63, so the cast of totalFrames in syntheticRunSize cannot overflow.
  if (rate * static_cast<double>(kSyntheticRunSeconds) >= kInt64Limit) return kCanonicalRateRefusal;
  // The mic is checked first, so its refusal wins when both channel counts are bad.
  if (auto e = channelCountError(kCanonicalMicChannelsRefusal, config.canonicalMicChannels)) return e;
  return channelCountError(kCanonicalSystemChannelsRefusal, config.canonicalSystemChannels);
}

SyntheticRunSize syntheticRunSize(double canonicalRate) {
  SyntheticRunSize size;
  size.totalFrames = static_cast<int64_t>(canonicalRate * static_cast<double>(kSyntheticRunSeconds));
  // At 44100 Hz: 3,175,200 frames in buffers of 4800. At 1000 Hz: buffers of 1000. At 1.5 Hz: 108
  // frames in buffers of 1, the floor set below.
  const double perBuffer = std::min(std::trunc(canonicalRate), static_cast<double>(kSyntheticMaxBufferFrames));
  size.bufferFrames = static_cast<uint32_t>(std::max(1.0, perBuffer));
  return size;
}

std::unique_ptr<PCMBuffer> makeSyntheticPCMBuffer(const AudioFormat& format, uint32_t frames, float value) {
  auto buffer = PCMBuffer::make(format, frames);
  if (!buffer) return nullptr;
  // The length is set to the full capacity before filling, so readers see every filled frame.
  buffer->setFrameLength(frames);
  float* const* channels = buffer->floatChannelData();
  // Without float channel data, the buffer comes back with its length set but its samples
  // unfilled.
  if (channels == nullptr) return buffer;
  const uint32_t blocks = buffer->blockCount();
  // Interleaved data sits in one block of frames × channels samples (4800 stereo frames give
  // 9600). Otherwise each channel's block holds `frames` samples.
  const size_t perBlock = static_cast<size_t>(frames) * (format.isInterleaved() ? format.channelCount() : 1);
  for (uint32_t b = 0; b < blocks; ++b) std::fill_n(channels[b], perBlock, value);
  return buffer;
}

Event buildSyntheticHelperReady(const CaptureConfig& config) {
  Event ready{{"type", "helper_ready"},
              {"protocol_version", std::to_string(kProtocolVersion)},
              {"helper_build_id", kHelperBuildID}};
  if (config.includeMic) {
    Event mic = sourceBlock(config, config.canonicalMicChannels);
    mic["device_name"] = "Synthetic Microphone";
    mic["device_uid"] = "SyntheticMicDevice";
    mic["route_kind"] = "builtin_mic";
    mic["capture_gain"] = 1;
    mic["active"] = true;
    mic["permission_denied"] = false;
    ready["mic"] = mic;
    ready["aec"] = Event{{"enabled", false}, {"mode", "synthetic"}, {"agc_disabled", true}, {"ns_enabled", false}};
  }
  if (config.includeSystem) {
    Event system = sourceBlock(config, config.canonicalSystemChannels);
    system["output_device_uid"] = "SyntheticOutputDevice";
    system["output_device_name"] = "Synthetic Speakers";
    system["tap_channels"] = config.canonicalSystemChannels;
    system["active"] = true;
    system["permission_denied"] = false;
    ready["system"] = system;
  }
  return ready;
}

SyntheticCommand interpretSyntheticCommandLine(const std::string& line) {
  // The error paths echo this decoded text, not the raw bytes.
  const std::string text = decodeUtf8Lossy(line);
  // Only an object or an array is a JSON text here; a bare scalar is not.
  const auto first = text.find_first_not_of(" \t\r\n");
  const bool container = first != std::string::npos && (text[first] == '{' || text[first] == '[');
  // Any text that does not start with "{" or "[" is never parsed. Anything that is not an object,
  // arrays included, ends as missing_type_field.
  const auto message = container ? parseCommandJson(text) : nlohmann::json();
  const auto type = message.is_object() ? message.find("type") : message.end();
  if (!message.is_object() || type == message.end() || !type->is_string()) {
    return protocolError(text, "missing_type_field");
  }
  const std::string name = type->get<std::string>();

  SyntheticCommand c;
  // request_id is checked before dispatch, so these four commands report missing_request_id under
  // their own name. A heartbeat needs none.
  if (name == "pause" || name == "resume" || name == "stop" || name == "shutdown") {
    const auto id = message.find("request_id");
    c.requestId = id != message.end() && id->is_string() ? id->get<std::string>() : std::string();
    if (c.requestId.empty()) return protocolError(name, "missing_request_id");
  }
  if (name == "heartbeat") {
    c.kind = SyntheticCommand::Kind::heartbeat;
    const auto id = message.find("id");
    // A missing or non-whole "id" gives 0: 7.0 gives 7, while "7" gives 0.
    c.heartbeatId = id != message.end() ? wholeNumber(*id).value_or(0) : 0;
  } else if (name == "pause") {
    c.kind = SyntheticCommand::Kind::pause;
  } else if (name == "resume") {
    c.kind = SyntheticCommand::Kind::resume;
  } else if (name == "stop") {
    c.kind = SyntheticCommand::Kind::stop;
  } else if (name == "shutdown") {
    c.kind = SyntheticCommand::Kind::shutdown;
  } else {
    return protocolError(name, "unknown_command");
  }
  return c;
}

std::optional<std::string> LineReader::next() {
  for (;;) {
    // The search resumes at scanned_, so bytes already searched in earlier passes are not scanned
    // again after each read.
    const size_t newline = pending_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      scanned_ = 0;
      // One trailing "\r" is dropped, so "\r\n" lines come out like "\n" lines.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = pending_.size();
    // Unterminated leftover bytes are returned once; the next call finds pending_ empty and
    // returns nothing.
    if (ended_) {
      if (pending_.empty()) return std::nullopt;
      std::string last = std::move(pending_);
      pending_.clear();
      scanned_ = 0;
      return last;
    }
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // An interrupted read is retried. Any other error, like a read of 0 bytes, ends the input for
    // good.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended_ = true;
      continue;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace helper
