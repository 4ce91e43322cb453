#pragma once
// The texts with which the helper refuses an option's value (the "ctx" of
// its "bad_args" fatal error), in one place: the modes refuse with these
// constants, and the protocol reference's table of refusals is checked
// against kOptionRefusals, so that a host can look up every text it may see.
#include <array>

namespace helper {

inline constexpr const char* kCanonicalRateRefusal = "--canonical-rate must be between 1 and 384000";
inline constexpr const char* kCanonicalMicChannelsRefusal = "--canonical-mic-channels must be at least 1";
inline constexpr const char* kCanonicalSystemChannelsRefusal = "--canonical-system-channels must be at least 1";
// A channel count an audio format cannot hold (32 bits, unsigned).
inline constexpr const char* kMicChannelCountRefusal = "--canonical-mic-channels must be between 0 and 4294967295";
inline constexpr const char* kSystemChannelCountRefusal =
    "--canonical-system-channels must be between 0 and 4294967295";
inline constexpr const char* kSegmentSecondsRefusal = "--segment-seconds must be at least 1";
inline constexpr const char* kSessionDirRefusal = "--session-dir must not hold control characters";
inline constexpr const char* kSourceRefusal = "--source must be mic or system";
inline constexpr const char* kDurationSecNegativeRefusal = "--duration-sec must not be negative";
inline constexpr const char* kDurationSecTooLongRefusal = "--duration-sec is too long for --canonical-rate";

inline constexpr std::array kOptionRefusals = {
    kCanonicalRateRefusal,
    kCanonicalMicChannelsRefusal,
    kCanonicalSystemChannelsRefusal,
    kMicChannelCountRefusal,
    kSystemChannelCountRefusal,
    kSegmentSecondsRefusal,
    kSessionDirRefusal,
    kSourceRefusal,
    kDurationSecNegativeRefusal,
    kDurationSecTooLongRefusal,
};

}  // namespace helper
