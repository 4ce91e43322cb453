/*
 * Turns the journal's enumerations into their value strings and back. It names each event kind's
 * tag by its variant position and sorts events into those the recording itself gives and the rest.
 * Each name table is indexed by the numeric value of an enumerator or variant position, so its
 * entries must keep the order of the matching enum or variant. to_string indexes the tables, the
 * *_from_string functions scan them, and event_tag falls back to the last tag.
 */
#include "recorder/journal/journal_event.h"

#include <array>
#include <type_traits>
#include <variant>

namespace recorder::journal {
namespace {

// Entry i is the value string of the SessionPhase whose value is i, one entry per enumerator.
constexpr std::array<std::string_view, 15> kSessionPhaseNames = {
    "idle",
    "starting",
    "recording",
    "recording_with_warnings",
    "pausing",
    "paused",
    "resuming",
    "stopping",
    "finalizing",
    "upload_ready",
    "uploading",
    "done",
    "recovering",
    "failed_can_finalize",
    "failed_terminal",
};

// Entry i is the value string of DeviceClass value i, in the enum's declaration order.
constexpr std::array<std::string_view, 9> kDeviceClassNames = {
    "built_in_mic", "bluetooth_mic", "usb_mic",        "built_in_speakers", "bluetooth_output",
    "usb_output",   "hdmi_output",   "headphone_jack", "unknown",
};

constexpr std::array<std::string_view, 2> kExportMethodNames = {"live_candidate", "fallback_caf"};

// Entry i is the tag of the kind at variant position i. The size comes from the variant, but a
// shorter list would still compile, with empty views at its end, so adding or moving a kind means
// editing this list at the same place.
constexpr std::array<std::string_view, kJournalEventKindCount> kEventTags = {
    "session_created",
    "session_abandoned",
    "intent_changed",
    "command_sent",
    "command_rejected",
    "helper_started",
    "helper_ready",
    "helper_exited",
    "helper_unresponsive",
    "source_started",
    "source_recovered",
    "source_failed",
    "source_health",
    "segment_opened",
    "segment_closed",
    "device_changed",
    "device_followback_suppressed",
    "output_device_detected",
    "output_device_changed",
    "fence_requested",
    "fence_acked",
    "fence_timeout",
    "pause_epoch_started",
    "pause_epoch_ended",
    "phase_changed",
    "candidate_validation_started",
    "candidate_rejected",
    "export_started",
    "export_completed",
    "export_failed",
    "final_audio_hashed",
    "upload_started",
    "upload_completed",
    "upload_failed",
    "transcription_job_created",
    "source_cleanup_completed",
    "cleanup_failed",
    "final_audio_deleted",
    "recovery_started",
    "recovery_completed",
    "source_overflow",
    "disk_preflight_passed",
    "disk_preflight_failed",
    "disk_low_warning",
    "disk_hard_stop",
    "protocol_error",
    "unknown",
};

// Linear scan for an exact, case-sensitive match. The matching index becomes the enumerator with
// that value, which holds only while the names keep the enum's order. Any text not among the names
// gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// at() throws std::out_of_range for a value outside the enumerators, such as one cast from a stray
// integer, rather than reading past the table.
std::string_view to_string(SessionPhase value) { return kSessionPhaseNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(DeviceClass value) { return kDeviceClassNames.at(static_cast<std::size_t>(value)); }
std::string_view to_string(ExportMethod value) { return kExportMethodNames.at(static_cast<std::size_t>(value)); }

std::optional<SessionPhase> session_phase_from_string(std::string_view text) {
  return lookup<SessionPhase>(kSessionPhaseNames, text);
}
std::optional<DeviceClass> device_class_from_string(std::string_view text) {
  return lookup<DeviceClass>(kDeviceClassNames, text);
}
std::optional<ExportMethod> export_method_from_string(std::string_view text) {
  return lookup<ExportMethod>(kExportMethodNames, text);
}

// A position past the table, such as the variant_npos of a valueless variant, maps to the last
// tag, "unknown": event_tag(46) and event_tag(99) both give it.
std::string_view event_tag(std::size_t position) {
  return position < kEventTags.size() ? kEventTags[position] : kEventTags.back();
}

bool is_recording_event(const JournalEvent& event) {
  // The session's creation, and what the helper and its sources reported
  // while they recorded. What a host journals of exporting, uploading,
  // recovering or cleaning up, hours later perhaps, is no time of it.
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        // decay_t strips the const reference so each alternative compares as its plain type.
        // Twenty kinds count here; FenceRequested, PhaseChanged, Unknown and every kind not listed
        // give false.
        return std::is_same_v<E, SessionCreated> || std::is_same_v<E, HelperStarted> ||
               std::is_same_v<E, HelperReady> || std::is_same_v<E, HelperExited> ||
               std::is_same_v<E, HelperUnresponsive> || std::is_same_v<E, SourceStarted> ||
               std::is_same_v<E, SourceRecovered> || std::is_same_v<E, SourceFailed> ||
               std::is_same_v<E, SourceHealth> || std::is_same_v<E, SegmentOpened> ||
               std::is_same_v<E, SegmentClosed> || std::is_same_v<E, DeviceChanged> ||
               std::is_same_v<E, DeviceFollowbackSuppressed> || std::is_same_v<E, OutputDeviceDetected> ||
               std::is_same_v<E, OutputDeviceChanged> || std::is_same_v<E, FenceAcked> ||
               std::is_same_v<E, FenceTimeout> || std::is_same_v<E, PauseEpochStarted> ||
               std::is_same_v<E, PauseEpochEnded> || std::is_same_v<E, SourceOverflow>;
      },
      event);
}

}  // namespace recorder::journal
