#include "helper/core/entry/command_line.h"

#include <locale.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "helper/core/entry/globals.h"
#include "helper/core/entry/option_refusals.h"
#include "helper/core/entry/process.h"
#include "helper/core/entry/session_directory.h"
#include "platform/audio/engine/converter.h"
#include "platform/files/directory_path.h"
#include "segment_format/session_dir_path.h"

namespace helper {
namespace {

constexpr std::array<std::pair<HelperMode, const char*>, 12> kModeNames = {{
    {HelperMode::capture, "capture"},
    {HelperMode::concat, "concat"},
    {HelperMode::mix, "mix"},
    {HelperMode::permissions, "permissions"},
    {HelperMode::testSegmentWriter, "test-segment-writer"},
    {HelperMode::testClassify, "test-classify"},
    {HelperMode::testDeviceFollowing, "test-device-following"},
    {HelperMode::testControlPlane, "test-control-plane"},
    {HelperMode::testSyntheticCapture, "test-synthetic-capture"},
    {HelperMode::testHardwareInputStress, "test-hardware-input-stress"},
    {HelperMode::testMicTapScratch, "test-mic-tap-scratch"},
    {HelperMode::selfTest, "self-test"},
}};

// Options that take a value, in matching order; --debug-ioproc is the one flag.
constexpr std::array<const char*, 25> kValueOptions = {"--mode",
                                                       "--session-dir",
                                                       "--session-uuid",
                                                       "--include-mic",
                                                       "--include-system",
                                                       "--exclude-pid",
                                                       "--mic-bitrate",
                                                       "--system-bitrate",
                                                       "--segment-seconds",
                                                       "--canonical-rate",
                                                       "--canonical-mic-channels",
                                                       "--canonical-system-channels",
                                                       "--protocol-version",
                                                       "--manifest",
                                                       "--source",
                                                       "--out",
                                                       "--mic",
                                                       "--system",
                                                       "--mic-gain",
                                                       "--system-gain",
                                                       "--output-channels",
                                                       "--output-rate",
                                                       "--output-bitrate",
                                                       "--duration-sec",
                                                       "--request-permission"};

constexpr double kMaxCanonicalRate = 384000.0;

[[noreturn]] void badArgs(const std::string& ctx) { exitWithError("bad_args", ctx, 2); }

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The one way the command line writes a number: an optional sign, decimal
// digits, and for a real number an optional fraction and decimal exponent
// ("1.5", "2.5e1"). Nothing else: no white space, no hexadecimal ("0x10"
// would read as 16), no "inf" or "nan".
bool isDecimalNumber(const std::string& text, bool real) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  if (!digits()) return false;
  if (real && i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (real && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

class Options {
 public:
  void set(const std::string& name, std::string value) { values_[name] = std::move(value); }
  bool has(const std::string& name) const { return values_.count(name) != 0; }
  std::optional<std::string> text(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  bool boolean(const std::string& name) const { return text(name) == std::optional<std::string>("true"); }
  int64_t integer(const std::string& name, int64_t fallback) const {
    auto t = text(name);
    if (!t) return fallback;
    return parseIntOption(*t).value_or(fallback);
  }
  double real(const std::string& name, double fallback) const {
    auto t = text(name);
    if (!t) return fallback;
    return parseDoubleOption(*t).value_or(fallback);
  }

 private:
  std::map<std::string, std::string> values_;
};

// A rate given that is no finite number (inf, nan, an overflow) is refused
// like one out of range, not replaced by the default.
double canonicalRateOption(const Options& o) {
  const auto text = o.text("--canonical-rate");
  const std::optional<double> rate = text ? parseDoubleOption(*text) : std::optional<double>(24000.0);
  if (!rate || !(*rate >= 1.0 && *rate <= kMaxCanonicalRate)) badArgs(kCanonicalRateRefusal);
  return *rate;
}

// A source's channel count: one its audio can be converted to, in every
// mode that records, so that none fails (or cannot even be allocated)
// after the session is made. A value that does not parse gives the default.
int64_t channelCountOption(const Options& o, const char* name, int64_t fallback, const char* refusal) {
  static_assert(platform::audio::kMaxConverterOutputChannels == 64, "the channel refusals name the limit");
  const int64_t channels = o.integer(name, fallback);
  if (channels < 1 || channels > static_cast<int64_t>(platform::audio::kMaxConverterOutputChannels)) badArgs(refusal);
  return channels;
}

// A gain: one that does not parse gives 1.0; a number written out that no
// float holds (1e39) is refused, not replaced by a gain nobody asked for.
float gainOption(const Options& o, const char* name, const char* refusal) {
  const auto text = o.text(name);
  if (!text) return 1.0f;
  if (const auto gain = parseFloatOption(*text)) return *gain;
  if (isDecimalNumber(*text, true)) badArgs(refusal);
  return 1.0f;
}

[[noreturn]] void refuseSessionDir(segment_format::SessionDirFault fault) {
  if (fault == segment_format::SessionDirFault::not_utf8) badArgs(kSessionDirNotUtf8Refusal);
  badArgs(kSessionDirRefusal);
}

// The session directory as both programs judge it: as given, and as the
// real path it will have once made (through a link, say), which the
// recovery program works in.
void checkSessionDir(const std::string& dir) {
  const auto real = segment_format::session_dir_real_path(dir);
  const auto fault =
      segment_format::session_dir_fault(dir, real ? std::optional<std::string_view>(*real) : std::nullopt);
  if (fault) refuseSessionDir(*fault);
}

CaptureConfig buildCaptureConfig(const Options& o, HelperMode mode) {
  // An empty directory would record into wherever the helper was started.
  if (o.text("--session-dir").value_or("").empty())
    badArgs(std::string(rawValue(mode)) + " mode requires --session-dir");
  CaptureConfig c;
  c.includeMic = o.boolean("--include-mic");
  c.includeSystem = o.boolean("--include-system");
  if (!c.includeMic && !c.includeSystem) badArgs("At least one of --include-mic or --include-system must be true");
  c.sessionDir = *o.text("--session-dir");
  // The recovery program refuses such a directory, so a recording there
  // could never be finalised; and the path goes into event lines.
  checkSessionDir(c.sessionDir);
  c.sessionUUID = o.text("--session-uuid").value_or("");
  const int32_t ownPid = static_cast<int32_t>(::getpid());
  c.excludePID = ownPid;
  if (auto t = o.text("--exclude-pid")) c.excludePID = parseInt32Option(*t).value_or(ownPid);
  c.micBitrate = o.integer("--mic-bitrate", 96000);
  c.systemBitrate = o.integer("--system-bitrate", 96000);
  c.segmentSeconds = o.integer("--segment-seconds", 30);
  c.canonicalRate = canonicalRateOption(o);
  // Values the recording cannot work with are refused up front rather than
  // discovered as a broken file later.
  c.canonicalMicChannels = channelCountOption(o, "--canonical-mic-channels", 1, kCanonicalMicChannelsRefusal);
  c.canonicalSystemChannels = channelCountOption(o, "--canonical-system-channels", 2, kCanonicalSystemChannelsRefusal);
  if (o.has("--mic-gain")) c.micGain = gainOption(o, "--mic-gain", kMicGainRefusal);
  if (c.segmentSeconds < 1) badArgs(kSegmentSecondsRefusal);
  return c;
}

ConcatConfig buildConcatConfig(const Options& o) {
  if (!o.has("--manifest") || !o.has("--source") || !o.has("--out")) {
    badArgs("concat mode requires --manifest, --source, --out");
  }
  ConcatConfig c;
  c.source = *o.text("--source");
  if (c.source != "mic" && c.source != "system") badArgs(kSourceRefusal);
  c.manifest = *o.text("--manifest");
  c.outPath = *o.text("--out");
  c.outputRate = o.integer("--output-rate", 48000);
  c.outputChannels = o.integer("--output-channels", 2);
  c.outputBitrate = o.integer("--output-bitrate", 128000);
  return c;
}

MixConfig buildMixConfig(const Options& o) {
  if (!o.has("--out")) badArgs("mix mode requires --out");
  if (!o.has("--mic") && !o.has("--system")) badArgs("mix mode requires at least one of --mic or --system");
  MixConfig c;
  c.micPath = o.text("--mic");
  c.systemPath = o.text("--system");
  c.outPath = *o.text("--out");
  c.micGain = gainOption(o, "--mic-gain", kMicGainRefusal);
  c.systemGain = gainOption(o, "--system-gain", kSystemGainRefusal);
  c.outputChannels = o.integer("--output-channels", 2);
  c.outputRate = o.integer("--output-rate", 48000);
  c.outputBitrate = o.integer("--output-bitrate", 128000);
  return c;
}

PermissionConfig buildPermissionConfig(const Options& o) {
  PermissionConfig c;
  c.includeMic = o.boolean("--include-mic");
  c.includeSystem = o.boolean("--include-system");
  c.request = o.boolean("--request-permission");
  if (!c.includeMic && !c.includeSystem) {
    badArgs("permissions mode requires at least one of --include-mic or --include-system");
  }
  return c;
}

TestSegmentWriterConfig buildTestSegmentWriterConfig(const Options& o) {
  if (!o.has("--out")) badArgs("test-segment-writer mode requires --out (used as output directory)");
  auto source = o.text("--source");
  if (!source || (*source != "mic" && *source != "system")) badArgs(kSegmentWriterSourceRefusal);
  TestSegmentWriterConfig c;
  c.outputDir = *o.text("--out");
  c.source = *source;
  c.canonicalRate = canonicalRateOption(o);
  c.canonicalChannels = c.source == "mic"
                            ? channelCountOption(o, "--canonical-mic-channels", 1, kCanonicalMicChannelsRefusal)
                            : channelCountOption(o, "--canonical-system-channels", 2, kCanonicalSystemChannelsRefusal);
  c.durationSec = o.integer("--duration-sec", 10);
  if (c.durationSec < 0) badArgs(kDurationSecNegativeRefusal);
  // The frame total (seconds x rate) and the writer's segment length
  // (seconds + 60) must both fit a signed 64-bit integer.
  const double frames = static_cast<double>(c.durationSec) * c.canonicalRate;
  if (frames >= 9.2e18 || c.durationSec > std::numeric_limits<int64_t>::max() - 60) {
    badArgs(kDurationSecTooLongRefusal);
  }
  return c;
}

}  // namespace

const char* rawValue(HelperMode mode) {
  for (const auto& [m, name] : kModeNames) {
    if (m == mode) return name;
  }
  return "";
}

std::optional<HelperMode> helperModeFromRaw(const std::string& raw) {
  for (const auto& [m, name] : kModeNames) {
    if (raw == name) return m;
  }
  return std::nullopt;
}

std::optional<int64_t> parseIntOption(const std::string& text) {
  if (!isDecimalNumber(text, false)) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate negatively so INT64_MIN fits.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = text[i] - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<int32_t> parseInt32Option(const std::string& text) {
  auto v = parseIntOption(text);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::optional<double> parseDoubleOption(const std::string& text) {
  if (!isDecimalNumber(text, true)) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double v = strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<float> parseFloatOption(const std::string& text) {
  if (!isDecimalNumber(text, true)) return std::nullopt;
  char* end = nullptr;
  const float v = strtof_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::shared_ptr<SessionDirectory> openSessionDirectory(const std::string& path) {
  auto dir = std::make_shared<SessionDirectory>(path);
  if (dir->fd() < 0) {
    // Nothing to record into: the writers report it as their own failure.
    dir->removeWhatWasMade();
    return dir;
  }
  // The names may have led elsewhere than when the command line was
  // judged (a link changed meanwhile): what counts is the directory opened,
  // which everything is written into. A path that cannot be read back
  // cannot be vouched for either.
  const auto real = platform::files::pathOfOpenDirectory(dir->fd());
  const auto fault = real ? segment_format::session_dir_fault(path, std::string_view(*real))
                          : std::optional(segment_format::SessionDirFault::control_character);
  if (fault) {
    dir->removeWhatWasMade();
    refuseSessionDir(*fault);
  }
  dir->keepWhatWasMade();
  return dir;
}

ParsedArguments parseArguments(const std::vector<std::string>& args) {
  if (args.size() < 2)
    badArgs("No arguments. Use --mode capture|concat|mix|permissions|test-segment-writer|test-synthetic-capture.");
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--debug-ioproc") {
      gDebugIOProc.store(true);
      continue;
    }
    bool known = false;
    for (const char* name : kValueOptions) {
      if (arg == name) {
        known = true;
        break;
      }
    }
    if (!known) badArgs("Unknown flag: " + arg);
    if (i + 1 >= args.size()) badArgs("Missing value for " + arg);
    o.set(arg, args[++i]);
  }

  std::optional<HelperMode> mode;
  if (auto m = o.text("--mode")) mode = helperModeFromRaw(*m);
  if (!mode) badArgs(kModeRefusal);
  // Given, the version must be the helper's: text that is no number is no
  // match either.
  if (auto t = o.text("--protocol-version")) {
    const auto v = parseIntOption(*t);
    static_assert(kProtocolVersion == 2, "kProtocolVersionRefusal names the version");
    if (!v) badArgs(kProtocolVersionRefusal);
    if (*v != kProtocolVersion) {
      exitWithError("bad_protocol_version",
                    "Expected " + std::to_string(kProtocolVersion) + ", got " + std::to_string(*v), 1);
    }
  }

  ParsedArguments out{*mode, {}, {}, {}, {}, {}};
  switch (*mode) {
    case HelperMode::capture:
    case HelperMode::testSyntheticCapture:
      out.captureConfig = buildCaptureConfig(o, *mode);
      break;
    case HelperMode::concat:
      out.concatConfig = buildConcatConfig(o);
      break;
    case HelperMode::mix:
      out.mixConfig = buildMixConfig(o);
      break;
    case HelperMode::permissions:
      out.permissionConfig = buildPermissionConfig(o);
      break;
    case HelperMode::testSegmentWriter:
      out.testSegmentWriterConfig = buildTestSegmentWriterConfig(o);
      break;
    default:
      break;
  }
  return out;
}

}  // namespace helper
