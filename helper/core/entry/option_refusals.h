#pragma once
// The texts with which the helper refuses an option's value (the "ctx" of
// its "bad_args" fatal error), in one place: the modes refuse with these
// constants, and the protocol reference's table of refusals is checked
// against kOptionRefusals, so that a host can look up every text it may see.
#include <array>

namespace helper {

inline constexpr const char* kModeRefusal =
    "Missing or invalid --mode. Expected: capture, concat, mix, permissions, test-segment-writer, "
    "test-synthetic-capture, test-classify, test-device-following, test-control-plane, test-hardware-input-stress, "
    "test-mic-tap-scratch, self-test.";
// A --protocol-version that is no whole number; another number than the
// helper's is a bad_protocol_version.
inline constexpr const char* kProtocolVersionRefusal = "--protocol-version must be 2";
inline constexpr const char* kCanonicalRateRefusal = "--canonical-rate must be between 1 and 384000";
// A channel count the recording converts its audio to: at least one, and
// no more than the converter's resampler takes (kMaxConverterOutputChannels).
inline constexpr const char* kCanonicalMicChannelsRefusal = "--canonical-mic-channels must be between 1 and 64";
inline constexpr const char* kCanonicalSystemChannelsRefusal = "--canonical-system-channels must be between 1 and 64";
// A gain written as a number that no 32-bit float holds (1e39).
inline constexpr const char* kMicGainRefusal = "--mic-gain must be between -3.4028235e38 and 3.4028235e38";
inline constexpr const char* kSystemGainRefusal = "--system-gain must be between -3.4028235e38 and 3.4028235e38";
inline constexpr const char* kSegmentSecondsRefusal = "--segment-seconds must be at least 1";
inline constexpr const char* kSessionDirRefusal = "--session-dir must not hold control characters";
inline constexpr const char* kSessionDirNotUtf8Refusal = "--session-dir must be valid UTF-8";
inline constexpr const char* kSourceRefusal = "--source must be mic or system";
inline constexpr const char* kSegmentWriterSourceRefusal = "test-segment-writer mode requires --source mic|system";
inline constexpr const char* kDurationSecNegativeRefusal = "--duration-sec must not be negative";
inline constexpr const char* kDurationSecTooLongRefusal = "--duration-sec is too long for --canonical-rate";

inline constexpr std::array kOptionRefusals = {
    kModeRefusal,
    kProtocolVersionRefusal,
    kCanonicalRateRefusal,
    kCanonicalMicChannelsRefusal,
    kCanonicalSystemChannelsRefusal,
    kMicGainRefusal,
    kSystemGainRefusal,
    kSegmentSecondsRefusal,
    kSessionDirRefusal,
    kSessionDirNotUtf8Refusal,
    kSourceRefusal,
    kSegmentWriterSourceRefusal,
    kDurationSecNegativeRefusal,
    kDurationSecTooLongRefusal,
};

}  // namespace helper
