/*
 * Declares the journal's value types: three enumerations with their text forms, a failure reason,
 * one plain struct per event kind with memberwise equality, the variant that holds any one of
 * them, and the entry that wraps it. A kind's variant position ties it to its tag in kEventTags
 * and to its bit in kDurableKindMask, so inserting or moving an alternative shifts both at once.
 * The static_assert on the count catches additions and removals, not reorderings. is_durable and
 * is_recording_event classify an event by its alternative alone, never by its field values.
 */
#pragma once
// The session journal's record model: one JournalEntry per line of
// journal.jsonl, an envelope of times around one of 47 tagged event kinds.
// The kinds' order in JournalEvent is their position (a numeric tag on a
// line selects by it, and the durable kinds are named by it).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace recorder::journal {

// Enumerator values index kSessionPhaseNames, so a new phase must be inserted at the same place
// there.
enum class SessionPhase {
  Idle,
  Starting,
  Recording,
  RecordingWithWarnings,
  Pausing,
  Paused,
  Resuming,
  Stopping,
  Finalizing,
  UploadReady,
  Uploading,
  Done,
  Recovering,
  FailedCanFinalize,
  FailedTerminal,
};

// Enumerator values index kDeviceClassNames; Unknown is the last, at 8.
enum class DeviceClass {
  BuiltInMic,
  BluetoothMic,
  UsbMic,
  BuiltInSpeakers,
  BluetoothOutput,
  UsbOutput,
  HdmiOutput,
  HeadphoneJack,
  Unknown,
};

// LiveCandidate is 0 and FallbackCaf 1, the indexes of their names in kExportMethodNames.
enum class ExportMethod { LiveCandidate, FallbackCaf };

// Five named reasons, or `Unknown` with a text of its own.
struct FailureReason {
  // No text form of these kinds is declared here; only an Unknown reason carries wording of its
  // own.
  enum class Kind { PermissionDenied, DeviceNotFound, DeviceLost, HelperCrashed, ProtocolError, Unknown };
  Kind kind = Kind::Unknown;
  std::string unknown_text;  // only for Kind::Unknown

  // named(Kind::Unknown) yields an Unknown reason with empty text, the same value as a
  // default-constructed one.
  static FailureReason named(Kind kind) { return FailureReason{kind, {}}; }
  static FailureReason unknown(std::string text) { return FailureReason{Kind::Unknown, std::move(text)}; }
  // Compares the text as well, so two Unknown reasons with different wording are unequal.
  bool operator==(const FailureReason&) const = default;
};

// The value strings of the enumerations ("recording_with_warnings", ...).
std::string_view to_string(SessionPhase value);
std::string_view to_string(DeviceClass value);
std::string_view to_string(ExportMethod value);
// Each gives nullopt for text that is not exactly one of the value strings; matching is
// case-sensitive.
std::optional<SessionPhase> session_phase_from_string(std::string_view text);
std::optional<DeviceClass> device_class_from_string(std::string_view text);
std::optional<ExportMethod> export_method_from_string(std::string_view text);

// The event kinds, fields in line order.
struct SessionCreated {
  std::string session_id;
  bool mic_requested = false;
  bool system_requested = false;
  bool operator==(const SessionCreated&) const = default;
};
struct SessionAbandoned {
  std::string reason;
  bool operator==(const SessionAbandoned&) const = default;
};
struct IntentChanged {
  std::string from;
  std::string to;
  bool operator==(const IntentChanged&) const = default;
};
struct CommandSent {
  std::string command;
  std::string request_id;
  bool operator==(const CommandSent&) const = default;
};
struct CommandRejected {
  std::string command;
  std::string reason;
  SessionPhase current_phase = SessionPhase::Idle;
  bool operator==(const CommandRejected&) const = default;
};
struct HelperStarted {
  std::uint32_t pid = 0;
  bool operator==(const HelperStarted&) const = default;
};
struct HelperReady {
  std::string protocol_version;
  bool operator==(const HelperReady&) const = default;
};
struct HelperExited {
  // Optional, so an exit without a code compares equal only to another exit without one.
  std::optional<std::int32_t> code;
  bool operator==(const HelperExited&) const = default;
};
struct HelperUnresponsive {
  // A kind without fields: every HelperUnresponsive equals every other, and only its position
  // carries meaning.
  bool operator==(const HelperUnresponsive&) const = default;
};
struct SourceStarted {
  std::string source;
  // Device class and rate may each be absent, unlike the source name.
  std::optional<DeviceClass> device_class;
  std::optional<std::uint32_t> sample_rate;
  bool operator==(const SourceStarted&) const = default;
};
struct SourceRecovered {
  std::string source;
  bool operator==(const SourceRecovered&) const = default;
};
struct SourceFailed {
  std::string source;
  FailureReason reason;
  bool recoverable = false;
  bool operator==(const SourceFailed&) const = default;
};
struct SourceHealth {
  std::string source;
  std::string status;
  std::optional<std::uint64_t> duration_ms;  // the key is left off the line when absent
  bool operator==(const SourceHealth&) const = default;
};
struct SegmentOpened {
  std::string source;
  std::uint64_t index = 0;
  std::string path;
  bool operator==(const SegmentOpened&) const = default;
};
struct SegmentClosed {
  std::string source;
  std::uint64_t index = 0;
  std::uint64_t frames = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SegmentClosed&) const = default;
};
struct DeviceChanged {
  std::string source;
  // The class before the change may be absent; the class after is always set, defaulting to
  // Unknown.
  std::optional<DeviceClass> from_class;
  DeviceClass to_class = DeviceClass::Unknown;
  bool operator==(const DeviceChanged&) const = default;
};
struct DeviceFollowbackSuppressed {
  std::string source;
  DeviceClass device_class = DeviceClass::Unknown;
  std::string reason;
  bool operator==(const DeviceFollowbackSuppressed&) const = default;
};
struct OutputDeviceDetected {
  DeviceClass device_class = DeviceClass::Unknown;
  bool echo_risk = false;
  bool operator==(const OutputDeviceDetected&) const = default;
};
struct OutputDeviceChanged {
  DeviceClass device_class = DeviceClass::Unknown;
  bool echo_risk_after = false;
  bool operator==(const OutputDeviceChanged&) const = default;
};
struct FenceRequested {
  std::string fence_type;
  std::string request_id;
  bool operator==(const FenceRequested&) const = default;
};
struct FenceAcked {
  std::string fence_type;
  std::string request_id;
  bool operator==(const FenceAcked&) const = default;
};
struct FenceTimeout {
  std::string fence_type;
  std::string request_id;
  bool operator==(const FenceTimeout&) const = default;
};
struct PauseEpochStarted {
  std::uint64_t epoch = 0;
  // Only the start of an epoch carries a logical time; PauseEpochEnded carries the epoch number
  // alone.
  std::uint64_t logical_time_ms = 0;
  bool operator==(const PauseEpochStarted&) const = default;
};
struct PauseEpochEnded {
  std::uint64_t epoch = 0;
  bool operator==(const PauseEpochEnded&) const = default;
};
struct PhaseChanged {
  SessionPhase from = SessionPhase::Idle;
  // Both ends default to Idle, so a default-constructed change reads Idle to Idle.
  SessionPhase to = SessionPhase::Idle;
  bool operator==(const PhaseChanged&) const = default;
};
struct CandidateValidationStarted {
  bool operator==(const CandidateValidationStarted&) const = default;
};
struct CandidateRejected {
  std::string reason;
  bool operator==(const CandidateRejected&) const = default;
};
struct ExportStarted {
  // All three export kinds default to FallbackCaf, not to the first enumerator.
  ExportMethod method = ExportMethod::FallbackCaf;
  bool operator==(const ExportStarted&) const = default;
};
struct ExportCompleted {
  ExportMethod method = ExportMethod::FallbackCaf;
  std::uint64_t duration_ms = 0;
  std::string output_path;
  std::uint64_t output_bytes = 0;
  bool operator==(const ExportCompleted&) const = default;
};
struct ExportFailed {
  ExportMethod method = ExportMethod::FallbackCaf;
  std::string reason;
  bool operator==(const ExportFailed&) const = default;
};
struct FinalAudioHashed {
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string path;
  bool operator==(const FinalAudioHashed&) const = default;
};
struct UploadStarted {
  std::string idempotency_key;
  std::uint32_t attempt = 0;
  bool operator==(const UploadStarted&) const = default;
};
struct UploadCompleted {
  bool operator==(const UploadCompleted&) const = default;
};
struct UploadFailed {
  std::string reason;
  std::uint32_t attempt = 0;
  bool recoverable = false;
  bool operator==(const UploadFailed&) const = default;
};
struct TranscriptionJobCreated {
  std::string job_id;
  std::string idempotency_key;
  bool operator==(const TranscriptionJobCreated&) const = default;
};
struct SourceCleanupCompleted {
  bool operator==(const SourceCleanupCompleted&) const = default;
};
struct CleanupFailed {
  std::string reason;
  bool operator==(const CleanupFailed&) const = default;
};
struct FinalAudioDeleted {
  bool operator==(const FinalAudioDeleted&) const = default;
};
struct RecoveryStarted {
  bool operator==(const RecoveryStarted&) const = default;
};
struct RecoveryCompleted {
  std::uint64_t segments_recovered = 0;
  bool operator==(const RecoveryCompleted&) const = default;
};
struct SourceOverflow {
  std::string source;
  std::uint64_t dropped_bytes = 0;
  std::uint64_t dropped_frames_estimate = 0;
  bool operator==(const SourceOverflow&) const = default;
};
struct DiskPreflightPassed {
  std::uint64_t free_bytes = 0;
  std::uint64_t estimated_bytes = 0;
  bool operator==(const DiskPreflightPassed&) const = default;
};
struct DiskPreflightFailed {
  std::uint64_t free_bytes = 0;
  std::uint64_t estimated_bytes = 0;
  bool operator==(const DiskPreflightFailed&) const = default;
};
struct DiskLowWarning {
  std::uint64_t free_bytes = 0;
  bool operator==(const DiskLowWarning&) const = default;
};
struct DiskHardStop {
  std::uint64_t free_bytes = 0;
  bool operator==(const DiskHardStop&) const = default;
};
struct ProtocolError {
  std::string detail;
  bool operator==(const ProtocolError&) const = default;
};
// Any line whose tag names none of the kinds above.
struct Unknown {
  // Holds nothing of the unrecognised line, so all Unknown events are equal and the line's own tag
  // cannot be written back; event_tag gives "unknown" for it.
  bool operator==(const Unknown&) const = default;
};

using JournalEvent =
    std::variant<SessionCreated, SessionAbandoned, IntentChanged, CommandSent, CommandRejected, HelperStarted,
                 HelperReady, HelperExited, HelperUnresponsive, SourceStarted, SourceRecovered, SourceFailed,
                 SourceHealth, SegmentOpened, SegmentClosed, DeviceChanged, DeviceFollowbackSuppressed,
                 OutputDeviceDetected, OutputDeviceChanged, FenceRequested, FenceAcked, FenceTimeout, PauseEpochStarted,
                 PauseEpochEnded, PhaseChanged, CandidateValidationStarted, CandidateRejected, ExportStarted,
                 ExportCompleted, ExportFailed, FinalAudioHashed, UploadStarted, UploadCompleted, UploadFailed,
                 TranscriptionJobCreated, SourceCleanupCompleted, CleanupFailed, FinalAudioDeleted, RecoveryStarted,
                 RecoveryCompleted, SourceOverflow, DiskPreflightPassed, DiskPreflightFailed, DiskLowWarning,
                 DiskHardStop, ProtocolError, Unknown>;

// Sizes kEventTags, so that table cannot hold more entries than there are kinds.
inline constexpr std::size_t kJournalEventKindCount = std::variant_size_v<JournalEvent>;
// Fails the build when a kind is added or removed. That is the point at which kEventTags,
// kDurableKindMask and any positions named elsewhere must be brought into step.
static_assert(kJournalEventKindCount == 47);

// The tag written under "type" for the kind at a position ("unknown" for 46).
std::string_view event_tag(std::size_t position);
// A variant left valueless by an exception reports variant_npos here, which the position overload
// turns into "unknown".
inline std::string_view event_tag(const JournalEvent& event) { return event_tag(event.index()); }

// The kinds whose appends are forced to stable storage, as a set of positions.
inline constexpr std::uint64_t kDurableKindMask = 0x1D2F75F6C883ULL;
inline bool is_durable(const JournalEvent& event) {
  // The index check keeps the shift below 64, where shifting a 64-bit value is undefined, and also
  // rejects variant_npos. For the kind at position 5 the mask is shifted right by 5 and its lowest
  // bit tested.
  return event.index() < 64 && ((kDurableKindMask >> event.index()) & 1U) != 0;
}

// True for an event the recording itself gives: the session's creation,
// and what the helper and its sources report while they record (segments
// opened and closed, sources and devices, fences, pauses, the helper's
// exit). Commands, phases, and every export, upload, recovery and cleanup
// event are not.
bool is_recording_event(const JournalEvent& event);

// One journal line: the event and the two clock readings taken for it.
struct JournalEntry {
  // New entries get version 1 unless set otherwise.
  std::uint32_t schema_version = 1;
  // Monotonic clock in milliseconds; unlike wall time it is unsigned.
  std::uint64_t monotonic_ms = 0;
  // Wall-clock milliseconds in UTC, signed so that a time before the epoch can be held.
  std::int64_t wall_utc_ms = 0;
  JournalEvent event;
  // Equality covers both times and the whole event, so the same event journaled at two times gives
  // unequal entries.
  bool operator==(const JournalEntry&) const = default;
};

}  // namespace recorder::journal
