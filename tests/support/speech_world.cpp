/*
 * Builds the audio and the simulated world of a meeting test. makeSpeech() has espeak-ng speak a
 * fixed text, has ffmpeg turn it into a mono 48 kHz WAV for the speakers and into raw 16-bit
 * samples at the canonical rate, then tiles those samples to the requested length.
 * meetingScenario() writes the JSON world: a microphone with a tone, speakers playing that WAV on
 * a loop, and an echo from the speakers into the microphone.
 */
#include "tests/support/speech_world.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/audio_analysis.h"
#include "tests/support/process.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* kText =
    "Good morning everyone, and thanks for joining the weekly planning call. Before we look at the release dates, "
    "let us go round the table and hear how each team is doing. Maria, would you like to start with the numbers "
    "from the support desk, and then we can talk about the new onboarding flow and the budget for the next quarter.";

// A failing tool fails the test but returns false, so the caller can stop early. A run killed at
// the time-out has exit code -1 and also fails.
bool run(const std::string& program, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.timeoutSeconds = 60;
  const RunResult r = runProgram(program, o);
  EXPECT_EQ(r.exitCode, 0) << program << " failed (scripts/setup installs it): " << r.err;
  return r.exitCode == 0;
}

bool ffmpeg(const fs::path& in, std::vector<std::string> outArgs) {
  // -nostdin keeps ffmpeg from reading input, and -y lets it overwrite an earlier output.
  std::vector<std::string> args = {"-nostdin", "-loglevel", "error", "-y", "-i", in.string()};
  args.insert(args.end(), outArgs.begin(), outArgs.end());
  return run("/usr/bin/ffmpeg", args);
}

}  // namespace

Speech makeSpeech(const fs::path& dir, int canonicalRate, double canonicalSeconds) {
  Speech s;
  fs::create_directories(dir);
  const fs::path spoken = dir / "spoken.wav";
  s.played = dir / "speech.wav";
  const fs::path raw = dir / "speech.raw";
  // Each step that fails returns with `canonical` empty, though `played` is already set.
  if (!run("/usr/bin/espeak-ng", {"-w", spoken.string(), kText})) return s;
  if (!ffmpeg(spoken, {"-ac", "1", "-ar", "48000", s.played.string()})) return s;
  if (!ffmpeg(s.played, {"-ac", "1", "-ar", std::to_string(canonicalRate), "-f", "s16le", raw.string()})) return s;
  const std::vector<float> once = readRawS16(raw);
  // Without this check an empty `once` would keep the loop below from ever ending.
  if (once.empty()) return s;
  // For example, 40 s at 24000 Hz gives 960000 samples; from 408000 samples the loop copies
  // 408000, 408000, then 144000.
  const auto total = static_cast<size_t>(canonicalSeconds * canonicalRate);
  s.canonical.reserve(total);
  while (s.canonical.size() < total) {
    s.canonical.insert(s.canonical.end(), once.begin(),
                       once.begin() + std::min(once.size(), total - s.canonical.size()));
  }
  return s;
}

json meetingScenario(const fs::path& speech, const MeetingWorld& w) {
  json mic = {{"uid", kMicUID},
              {"name", "MacBook Pro Microphone"},
              {"transport", "bltn"},
              {"nominal_rate", 48000},
              {"input_channels", 1},
              {"signal", {{"type", "tone"}, {"frequency", w.micToneHz}, {"amplitude", w.micToneAmplitude}}}};
  json speakers = {{"uid", kSpeakerUID},       {"name", "MacBook Pro Speakers"}, {"transport", "bltn"},
                   {"nominal_rate", 48000},    {"output_channels", 2},           {"data_source", "ispk"},
                   {"signal", w.speakerSignal}};
  // A null speakerSignal means the speakers play the speech file, looping.
  if (w.speakerSignal.is_null()) {
    speakers["signal"] = {
        {"type", "file"}, {"path", speech.string()}, {"amplitude", w.speechAmplitude}, {"loop", true}};
  }
  // The jitter keys are written only when positive.
  if (w.micStampJitterMs > 0) mic["timestamp_jitter_ms"] = w.micStampJitterMs;
  if (w.speakerStampJitterMs > 0) speakers["timestamp_jitter_ms"] = w.speakerStampJitterMs;
  // Merged last, so these keys replace any key set above, signal and jitter included.
  mic.update(w.micKeys);
  speakers.update(w.speakerKeys);
  json audio = {{"devices", {mic, speakers}},
                {"defaults", {{"input", kMicUID}, {"output", kSpeakerUID}, {"system_output", kSpeakerUID}}},
                {"echo", {{"delay_ms", w.echoDelayMs}, {"gain", w.echoGain}, {"inputs", {kMicUID}}}},
                {"events", w.events}};
  return {{"audio", audio}};
}

}  // namespace testsupport
