/*
 * Tests the synthetic capture helper's pure pieces by calling each directly with hand-built input.
 * They cover how the capture config is checked, how the 72-second run is sized and split into
 * buffers, and the constant-value PCM buffers. They also cover the helper-ready event, how one
 * JSON command line becomes a command kind or a protocol error, the lossy UTF-8 decoding applied
 * before a line is read, and a line reader over a file descriptor. No test depends on state left
 * by another.
 */
#include "helper/selftest/synthetic_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "helper/selftest/utf8_text.h"

namespace helper {
namespace {

using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using Kind = SyntheticCommand::Kind;

// Builds a config with the mic included and the given canonical rate and channel counts.
// includeSystem keeps its default, which the mic-only case below relies on to get no system block;
// no test here opens sessionDir.
CaptureConfig configWith(double rate, int64_t micChannels = 1, int64_t systemChannels = 2) {
  CaptureConfig c;
  c.sessionDir = "unused";
  c.includeMic = true;
  c.canonicalRate = rate;
  c.canonicalMicChannels = micChannels;
  c.canonicalSystemChannels = systemChannels;
  return c;
}

TEST(SyntheticCapture, RatesAndChannelCountsOutsideTheFormatAreRefused) {
  // The command line's text: it holds the rate to 1 to 384000 before.
  const std::string badRate = "--canonical-rate must be between 1 and 384000";
  // NaN and infinity get the same message as an ordinary out-of-range rate rather than a separate
  // one.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(std::nan(""))), badRate);
  EXPECT_EQ(syntheticCaptureConfigError(configWith(std::numeric_limits<double>::infinity())), badRate);
  // 0.999 sits just under the lower bound, while 1.0 below passes, so fractional rates are judged
  // by value, not refused for being fractional.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(0.999)), badRate);
  EXPECT_EQ(syntheticCaptureConfigError(configWith(-24000)), badRate);
  // 72 s of frames must fit a signed 64-bit count.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(1.3e17)), badRate);
  // Worked bound: 1.28e17 × 72 ≈ 9.216e18 is just under 2^63 − 1 ≈ 9.223e18 and passes, while
  // 1.3e17 × 72 ≈ 9.36e18 is over it and is refused.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(1.28e17)), std::nullopt);
  EXPECT_EQ(syntheticCaptureConfigError(configWith(1.0)), std::nullopt);

  // A mic count of 0 is refused with the mic flag's own name in the message.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(24000, 0)), "--canonical-mic-channels must be between 1 and 64");
  // 2^32 cut to 32 bits would be 0, and 2^32 − 1 would be the largest unsigned 32-bit value; both
  // are refused, so the check sees the whole 64-bit count.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(24000, 1, 4294967296LL)),
            "--canonical-system-channels must be between 1 and 64");
  EXPECT_EQ(syntheticCaptureConfigError(configWith(24000, 1, 4294967295LL)),
            "--canonical-system-channels must be between 1 and 64");
  EXPECT_EQ(syntheticCaptureConfigError(configWith(24000, 1, 65)),
            "--canonical-system-channels must be between 1 and 64");
  // 64 is an inclusive upper bound for both channel counts.
  EXPECT_EQ(syntheticCaptureConfigError(configWith(24000, 64, 64)), std::nullopt);
}

TEST(SyntheticCapture, RunSizeIsSeventyTwoSecondsInBuffersOfAtMost4800Frames) {
  // 24000 × 72 = 1,728,000 frames; the buffer is capped at 4800 frames.
  EXPECT_EQ(syntheticRunSize(24000).totalFrames, 1'728'000);
  EXPECT_EQ(syntheticRunSize(24000).bufferFrames, 4800u);
  // At 1000 Hz: 72 × 1000 = 72,000 frames, and the buffer is one second's 1000 frames, which is
  // under the cap.
  EXPECT_EQ(syntheticRunSize(1000).totalFrames, 72'000);
  EXPECT_EQ(syntheticRunSize(1000).bufferFrames, 1000u);
  // 1.5 × 72 = 108 frames; the buffer is 1 frame, the whole part of the rate. This fits a buffer
  // of min(whole rate, 4800) across all four cases.
  EXPECT_EQ(syntheticRunSize(1.5).totalFrames, 108);
  EXPECT_EQ(syntheticRunSize(1.5).bufferFrames, 1u);
  // 44100.7 × 72 = 3,175,250.4, and the .4 frame is dropped.
  EXPECT_EQ(syntheticRunSize(44100.7).totalFrames, 3'175'250);
  EXPECT_EQ(syntheticRunSize(44100.7).bufferFrames, 4800u);
}

TEST(SyntheticCapture, BuffersHoldTheValueInEverySampleOfEveryLayout) {
  // Interleaved data sits behind the first channel pointer: 3 channels × 7 frames gives the 21
  // samples checked below.
  const auto interleaved =
      makeSyntheticPCMBuffer(*AudioFormat::make(CommonFormat::pcmFloat32, 24000, 3, true), 7, 0.015f);
  ASSERT_TRUE(interleaved);
  EXPECT_EQ(interleaved->frameLength(), 7u);
  const float* samples = interleaved->floatChannelData()[0];
  for (int i = 0; i < 21; ++i) EXPECT_EQ(samples[i], 0.015f) << i;

  // Planar data has one pointer per channel, each holding 5 frames.
  const auto planar = makeSyntheticPCMBuffer(*AudioFormat::make(CommonFormat::pcmFloat32, 24000, 2, false), 5, 0.01f);
  ASSERT_TRUE(planar);
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(planar->floatChannelData()[ch][i], 0.01f) << ch << " " << i;
  }

  // A zero-channel format built with the plain constructor gives nullptr rather than an empty
  // buffer.
  EXPECT_EQ(makeSyntheticPCMBuffer(AudioFormat(CommonFormat::pcmFloat32, 24000, 0, true), 5, 0.01f), nullptr);
}

TEST(SyntheticCapture, HelperReadyDescribesOnlyTheIncludedSources) {
  // The 24000.9 rate shows up below as 24000, so the event reports the whole part of the rate.
  CaptureConfig both = configWith(24000.9, 1, 2);
  both.includeSystem = true;
  const Event ready = buildSyntheticHelperReady(both);
  EXPECT_EQ(ready["protocol_version"], "2");
  EXPECT_EQ(
      ready["mic"]["native"],
      (Event{{"rate", 24000}, {"channels", 1}, {"format", "Float32"}, {"interleaved", true}, {"buffer_frames", 4800}}));
  EXPECT_EQ(ready["mic"]["capture_gain"], 1);
  // Value equality alone need not tell 1 from 1.0 in JSON, so the type check pins an integer gain.
  EXPECT_TRUE(ready["mic"]["capture_gain"].is_number_integer());
  EXPECT_EQ(ready["aec"]["mode"], "synthetic");
  EXPECT_EQ(ready["system"]["canonical"], (Event{{"rate", 24000}, {"channels", 2}, {"format", "Float32"}}));
  EXPECT_EQ(ready["system"]["tap_channels"], 2);

  // With includeSystem left at its default, the event has the mic and aec blocks but no system
  // block.
  CaptureConfig micOnly = configWith(24000);
  const Event m = buildSyntheticHelperReady(micOnly);
  EXPECT_TRUE(m.contains("mic") && m.contains("aec"));
  EXPECT_FALSE(m.contains("system"));

  CaptureConfig systemOnly = configWith(24000);
  systemOnly.includeMic = false;
  systemOnly.includeSystem = true;
  const Event s = buildSyntheticHelperReady(systemOnly);
  EXPECT_TRUE(s.contains("system"));
  // Without the mic, the aec block goes too, so it is tied to the mic's presence.
  EXPECT_FALSE(s.contains("mic") || s.contains("aec"));
}

// Each failure message carries the input line, so a failing row in a loop can be identified.
void expectProtocolError(const std::string& line, const std::string& command, const std::string& reason) {
  const SyntheticCommand c = interpretSyntheticCommandLine(line);
  EXPECT_EQ(c.kind, Kind::protocolError) << line;
  EXPECT_EQ(c.errorCommand, command) << line;
  EXPECT_EQ(c.errorReason, reason) << line;
}

TEST(SyntheticCapture, LinesWithoutAStringTypeAreReportedWithTheRawLine) {
  // An empty line, whitespace, an array, an object with no type, a non-string type, a bare string,
  // a number, a cut-off object, trailing text and null all give missing_type_field, echoing the
  // raw line as the command.
  for (const std::string line : {"", "   ", "[1,2]", R"({"command":"stop"})", R"({"type":3})", "\"stop\"", "42",
                                 "{\"type\":\"stop\"", R"({"type":"stop"} x)", "null"}) {
    expectProtocolError(line, line, "missing_type_field");
  }
}

TEST(SyntheticCapture, CommandsThatNeedARequestIdRefuseAMissingOne) {
  // A missing id, a numeric id and an empty-string id all count as missing, for each of the four
  // commands that need one.
  for (const std::string type : {"pause", "resume", "stop", "shutdown"}) {
    expectProtocolError(R"({"type":")" + type + R"("})", type, "missing_request_id");
    expectProtocolError(R"({"type":")" + type + R"(","request_id":7})", type, "missing_request_id");
    expectProtocolError(R"({"type":")" + type + R"(","request_id":""})", type, "missing_request_id");
  }
  // An extra field such as source does not stop the pause from being recognised, and the id is
  // kept as sent.
  const SyntheticCommand pause = interpretSyntheticCommandLine(R"({"type":"pause","request_id":"p1","source":"mic"})");
  EXPECT_EQ(pause.kind, Kind::pause);
  EXPECT_EQ(pause.requestId, "p1");
  EXPECT_EQ(interpretSyntheticCommandLine(R"({"type":"resume","request_id":"r"})").kind, Kind::resume);
  EXPECT_EQ(interpretSyntheticCommandLine(R"({"type":"stop","request_id":"s"})").kind, Kind::stop);
  EXPECT_EQ(interpretSyntheticCommandLine(R"({"type":"shutdown","request_id":"x"})").kind, Kind::shutdown);
}

TEST(SyntheticCapture, TypesAreComparedExactly) {
  // An uppercase type is unknown even with a valid request id, and the error keeps the type as
  // sent.
  expectProtocolError(R"({"type":"PAUSE","request_id":"r1"})", "PAUSE", "unknown_command");
  // An unknown type is reported as unknown_command even though it carries no request id.
  expectProtocolError(R"({"type":"flush"})", "flush", "unknown_command");
}

TEST(SyntheticCapture, HeartbeatIdsAreWholeNumbersOrZero) {
  auto id = [](const std::string& line) {
    const SyntheticCommand c = interpretSyntheticCommandLine(line);
    EXPECT_EQ(c.kind, Kind::heartbeat) << line;
    return c.heartbeatId;
  };
  // An absent id gives 0 and the kind stays heartbeat. Every id that cannot be used below also
  // falls back to 0 instead of becoming an error.
  EXPECT_EQ(id(R"({"type":"heartbeat"})"), 0);
  EXPECT_EQ(id(R"({"type":"heartbeat","id":17})"), 17);
  EXPECT_EQ(id(R"({"type":"heartbeat","id":-4})"), -4);
  // A double with no fraction is taken as its integer value; 3.5 is not.
  EXPECT_EQ(id(R"({"type":"heartbeat","id":3.0})"), 3);
  EXPECT_EQ(id(R"({"type":"heartbeat","id":3.5})"), 0);
  EXPECT_EQ(id(R"({"type":"heartbeat","id":"9"})"), 0);
  // 2^64 − 1 and 1e300 do not fit a signed 64-bit id, so both give 0, as does the quoted string.
  EXPECT_EQ(id(R"({"type":"heartbeat","id":18446744073709551615})"), 0);
  EXPECT_EQ(id(R"({"type":"heartbeat","id":1e300})"), 0);
}

TEST(SyntheticCapture, InvalidUtf8IsDecodedBeforeTheLineIsRead) {
  // The rest of the line still counts: a stray byte in another value does
  // not turn a heartbeat into a protocol error.
  EXPECT_EQ(interpretSyntheticCommandLine("{\"type\":\"heartbeat\",\"id\":5,\"note\":\"\xFF\"}").heartbeatId, 5);
  // The bad byte inside the type becomes U+FFFD, and the error command shows the decoded text
  // rather than the raw bytes.
  expectProtocolError("{\"type\":\"pa\xFFuse\",\"request_id\":\"r\"}", "pa\xEF\xBF\xBDuse", "unknown_command");
  // 0xC3 needs a continuation byte and '(' is not one, so only 0xC3 is replaced and '(' is kept.
  expectProtocolError("\xC3\x28garbage", "\xEF\xBF\xBD(garbage", "missing_type_field");
}

TEST(SyntheticCapture, Utf8DecodingReplacesEachMaximalIllFormedSubpart) {
  // r is U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // Well-formed two-, three- and four-byte sequences pass through unchanged.
  EXPECT_EQ(decodeUtf8Lossy("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99"),
            "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x99");
  // A continuation byte with no lead byte becomes one replacement.
  EXPECT_EQ(decodeUtf8Lossy("a\x80z"), "a" + r + "z");
  // A lead byte and one valid continuation, cut short by ASCII, form one maximal ill-formed
  // subpart and so one replacement; the A survives.
  EXPECT_EQ(decodeUtf8Lossy("\xE2\x82"
                            "A"),
            r + "A");                                             // truncated sequence: one replacement
  // 0xC0 can never start a valid sequence, so 0x80 after it is not a continuation of anything, and
  // each byte is replaced on its own.
  EXPECT_EQ(decodeUtf8Lossy("\xC0\x80"), r + r);                  // overlong lead
  // 0xED allows only 0x80–0x9F as its second byte, so 0xA0 ends the subpart at 0xED, and 0xA0 and
  // 0x80 are then lone continuations: three replacements.
  EXPECT_EQ(decodeUtf8Lossy("\xED\xA0\x80"), r + r + r);          // surrogate
  // 0xF4 allows only 0x80–0x8F next, so 0x90 splits the four bytes into four separate
  // replacements.
  EXPECT_EQ(decodeUtf8Lossy("\xF4\x90\x80\x80"), r + r + r + r);  // beyond U+10FFFF
  EXPECT_EQ(decodeUtf8Lossy("\xF0\x9F\x8E"), r);                  // cut off at the end
  // An embedded NUL is kept, so decoding goes by the string's length and not by a terminator.
  EXPECT_EQ(decodeUtf8Lossy(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(SyntheticCapture, TheLineReaderStripsOnlyTheTerminator) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = " a \r\nb\n\n\tc\r\r\nlast";
  // The whole input is written, and the write end is closed, before reading, so the reader meets
  // end of file after "last".
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  LineReader reader(fds[0]);
  EXPECT_EQ(reader.next(), " a ");
  // Both bytes of "\r\n" are stripped, not just the newline.
  EXPECT_EQ(reader.next(), "b");
  EXPECT_EQ(reader.next(), "");
  // Only the final "\r\n" goes; the lone "\r" before it stays in the line.
  EXPECT_EQ(reader.next(), "\tc\r");
  // A last line with no terminator is still returned at end of file.
  EXPECT_EQ(reader.next(), "last");
  EXPECT_EQ(reader.next(), std::nullopt);
  // Once at end of file, further calls keep returning nullopt.
  EXPECT_EQ(reader.next(), std::nullopt);
  close(fds[0]);
}

}  // namespace
}  // namespace helper
