#include "recorder/export/finalize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "recorder/aec/echo_canceller.h"
#include "recorder/export/encode.h"
#include "recorder/export/export_constants.h"
#include "recorder/export/hashing.h"
#include "recorder/export/layout.h"
#include "recorder/export/manifest.h"
#include "recorder/export/placement.h"
#include "recorder/export/provenance.h"
#include "recorder/export/timeline.h"
#include "recorder/journal/journal.h"
#include "recorder/recovery/caf.h"
#include "recorder/recovery/file_io.h"
#include "recorder/recovery/plan.h"

namespace recorder::exporter {
namespace {

namespace fs = std::filesystem;
using journal::JournalEvent;
using journal::JournalWriter;
using recovery::SegmentSource;

// A failed append never changes the course of the finalisation.
void journal_append(JournalWriter& journal, const JournalEvent& event) { (void)journal.append(event); }

// Deletes a file (never a directory); a failure is of no consequence.
void remove_ignoring_errors(const fs::path& path) { (void)::unlink(path.c_str()); }

// Names tried beside a path set aside before giving up.
constexpr int kSetAsideNames = 100;

// Moves what stands at `path` to the first free name beside it
// ("<name>.set-aside", then "<name>.set-aside.2", ...), never over anything
// already there. Returns the new path.
IoResult<fs::path> set_aside(const fs::path& path) {
  for (int n = 1; n <= kSetAsideNames; ++n) {
    fs::path to = path;
    to += n == 1 ? std::string(".set-aside") : ".set-aside." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno != EEXIST) return IoError::last_os_error();
  }
  return IoError::os(EEXIST);
}

// An exclusive advisory lock on a directory, released when the object goes.
class DirectoryLock {
 public:
  static IoResult<DirectoryLock> acquire(const fs::path& dir) {
    int fd;
    do {
      fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::last_os_error();
    DirectoryLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) {
        return IoError::other("another finalisation of this session is running (" + dir.string() + " is locked)");
      }
      return IoError::last_os_error();
    }
    return lock;
  }
  DirectoryLock(DirectoryLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  DirectoryLock& operator=(DirectoryLock&&) = delete;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  }

 private:
  explicit DirectoryLock(int fd) : fd_(fd) {}
  int fd_;
};

using Segments = std::vector<recovery::SegmentRecovery>;

// The segments the finalisation works from, listed once, of the sources the
// request has; when a listing failed, its error, and the lists are empty.
struct SessionSegments {
  const Segments& mic;
  const Segments& system;
  const std::optional<IoError>& listing_error;
  // The listings' directory-level warnings, of both sources.
  const std::vector<recovery::RecoveryWarning>& warnings;
  // Files that look like segments but are not named as one.
  const std::vector<fs::path>& passed_over;
  bool mic_present = false;  // the source directories are there
  bool system_present = false;
};

// "mic segment 2" or "mic segments 2-5".
std::string index_range(const char* source, std::uint64_t first, std::uint64_t last) {
  if (first == last) return std::string(source) + " segment " + std::to_string(first);
  return std::string(source) + " segments " + std::to_string(first) + "-" + std::to_string(last);
}

bool holds_audio(const Segments& segments) {
  return std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.frames != 0; });
}

std::string rate_list(const std::vector<std::uint32_t>& rates) {
  std::string text = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(rates[i]);
  }
  return text + "]";
}

// A fraction or level with a fixed number of decimals ("NaN" and "inf" as such).
std::string fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// One source as the finalisation builds it: its segments, the length of
// each slot the evidence gives, and what it gave the slots nothing records.
struct PlacedSource {
  Segments segments;
  SlotMap slots;
  GapSlots gaps;
};

class Finalizer {
 public:
  Finalizer(const FinalizeRequest& request, const SessionSegments& segments, const AudioValidator& validator,
            JournalWriter& journal, const FinalizeServices& services, const PlacedSession* placed = nullptr)
      : request_(request),
        segments_(segments),
        validator_(validator),
        journal_(journal),
        services_(services),
        dir_(request.session_dir),
        final_dir_(dir_ / kFinalDirName),
        upload_(final_dir_ / kUploadFileName),
        host_duration_(request.expected_from_host && request.expected_ms != 0),
        placed_(placed) {}

  FinalizeOutcome run() {
    auto outcome = run_stages();
    // A failure prints what was left out before it: that is often why.
    if (!outcome.ok()) outcome.set_warnings(notes_);
    return outcome;
  }

 private:
  FinalizeOutcome run_stages() {
    // Everything is written inside the session: a link planted as "final"
    // would send the outputs elsewhere (or into a source directory).
    if (const auto kind = link_status(final_dir_); kind && kind->symlink) {
      if (::unlink(final_dir_.c_str()) != 0) return IoError::last_os_error();
      notes_.push_back(warning_text("planted_link_removed", std::string(kFinalDirName) + " (" + final_dir_.string() +
                                                                ") was a symbolic link; the outputs go to a "
                                                                "directory of the session in its place"));
    } else if (kind && !kind->directory) {
      const char* what = kind->regular ? "a regular file" : "no directory";
      if (auto r = set_aside_in_the_way(final_dir_, kFinalDirName, what, "the outputs' directory"); !r) {
        return r.error();
      }
    }
    if (auto r = create_dir_all(final_dir_); !r) return r.error();
    auto lock = DirectoryLock::acquire(final_dir_);
    if (!lock) return lock.error();
    // The encoders write the final file by name, which a directory there blocks.
    if (const auto kind = link_status(upload_); kind && kind->directory) {
      if (auto r = set_aside_in_the_way(upload_, kUploadRelativePath, "a directory", "the final file"); !r) {
        return r.error();
      }
    }
    prepare_segments();

    if (link_status(upload_)) {
      if (auto reused = try_reuse()) return std::move(*reused);
    }

    echo_requested_ = journal::session_echo_risk_from_journal(dir_) && request_.has_mic && request_.has_system;

    auto promoted = settle_candidate();
    if (!promoted) return promoted.error();
    if (*promoted) return export_candidate();
    return rebuild();
  }

  // What stands where an output goes is the user's: it is moved to a free
  // name beside it and named, never deleted.
  IoResult<void> set_aside_in_the_way(const fs::path& path, const char* name, const char* what, const char* output) {
    auto kept = set_aside(path);
    if (!kept) {
      return IoError::other("could not set aside " + std::string(name) + " (" + path.string() +
                            "), which is in the way: " + kept.error().to_string());
    }
    notes_.push_back(warning_text("obstacle_set_aside", std::string(name) + " (" + path.string() + ") was " + what +
                                                            ", in the way of " + output + "; it is kept as " +
                                                            kept->string()));
    return {};
  }

  // The segments and slots the finalisation goes by, as the placement
  // decided them (placement.h), and the warnings that say what was left out
  // and what took a place nothing recorded.
  void prepare_segments() {
    for (const auto& text : request_.warnings) notes_.push_back(text);  // made by warning_text: not a new warning
    const auto& read = manifest();
    std::optional<SessionPlacement> made;
    if (placed_ == nullptr) {
      const auto journal_times = journal::journal_recording_times(dir_);
      made = place_session({segments_.mic, segments_.system, segments_.warnings, read ? &read.value() : nullptr,
                            journal_times ? &*journal_times : nullptr, segments_.mic_present, segments_.system_present,
                            host_duration_ ? std::optional<std::uint64_t>(request_.expected_ms) : std::nullopt});
    }
    const SessionPlacement& placement = placed_ != nullptr ? placed_->placement : *made;
    for (auto [to, from] : {std::pair{&mic_, &placement.mic}, std::pair{&system_, &placement.system}}) {
      to->segments = from->segments;
      to->slots = from->slots;
    }
    for (const auto& warning : segments_.warnings) {
      if (const auto* unlistable = std::get_if<recovery::UnlistableSourceDirectory>(&warning)) {
        notes_.push_back(warning_text("source_directory_unlistable",
                                      std::string(recovery::source_dir_name(unlistable->source)) + " (" +
                                          unlistable->path.string() + "): " + unlistable->reason));
      } else if (const auto* linked = std::get_if<recovery::LinkedInputLeftOut>(&warning)) {
        note_linked(*linked);
      }
    }
    for (const auto& text : placement.findings) notes_.push_back(text);  // made by warning_text: not a new warning
    note_names();
    if (!read) {
      notes_.push_back(warning_text("manifest_left_out", std::string(kManifestFileName) + " (" +
                                                             (dir_ / kManifestFileName).string() +
                                                             "): " + read.error().to_string()));
    }
    if (segments_.listing_error) return;

    for (const auto& text : placement.layout_findings)
      notes_.push_back(text);  // made by warning_text: not a new warning
    note_segment_warnings("mic", placement.mic.layout.segments);
    note_segment_warnings("system", placement.system.layout.segments);
    for (auto [to, from] : {std::pair{&mic_, &placement.mic}, std::pair{&system_, &placement.system}}) {
      to->segments = from->layout.segments;
      to->gaps = from->layout.gaps;
    }
  }

  void note_linked(const recovery::LinkedInputLeftOut& linked) {
    const std::string source(recovery::source_dir_name(linked.source));
    const std::string path = linked.path.string();
    notes_.push_back(warning_text("symbolic_link_left_out",
                                  linked.index
                                      ? source + " segment " + std::to_string(*linked.index) + "'s sidecar (" + path +
                                            ") is a symbolic link; the segment is read without it"
                                      : source + " (" + path + ") is a symbolic link; that source has no segments"));
  }

  // Files that name no segment, or name one another file holds, are left out by name.
  void note_names() {
    const auto left_out = [this](const fs::path& path, const std::string& why) {
      notes_.push_back(warning_text("segment_file_left_out", path.string() + ": " + why + "; left out"));
    };
    for (const auto& warning : segments_.warnings) {
      if (const auto* name = std::get_if<recovery::UnparseableSegmentName>(&warning)) {
        left_out(name->path, "its name gives no segment index");
      } else if (const auto* duplicate = std::get_if<recovery::DuplicateSegmentIndex>(&warning)) {
        for (std::size_t i = 1; i < duplicate->paths.size(); ++i) {
          left_out(duplicate->paths[i],
                   "segment " + std::to_string(duplicate->index) + " is " + duplicate->paths.front().string());
        }
      }
    }
    for (const auto& path : segments_.passed_over) left_out(path, "a segment's name ends in .caf");
  }

  // What recovery found of a kept segment that reaches the user: a sidecar
  // that is there but no checkpoint this program can read.
  void note_segment_warnings(const char* source, const Segments& segments) {
    for (const auto& segment : segments) {
      const std::string name = index_range(source, segment.index, segment.index);
      for (const auto& warning : segment.warnings) {
        if (const auto* sidecar = std::get_if<recovery::SidecarUnparseable>(&warning)) {
          notes_.push_back(warning_text("sidecar_left_out", name + "'s sidecar (" + sidecar->sidecar.string() +
                                                                ") is no checkpoint that can be read; the segment "
                                                                "is read without it"));
        }
      }
    }
  }

  // Stage 2: a final file already there. Returns the outcome when it ends the
  // finalisation (reused, or the check failed), nothing to go on.
  std::optional<FinalizeOutcome> try_reuse() {
    // Without a duration from the host, the file is held to the length a
    // rebuild would give it, which is what an earlier run gave it.
    std::uint64_t expected = request_.expected_ms;
    const bool listed = !segments_.listing_error;
    if (!host_duration_ && listed) {
      expected = frames_to_ms(material_frames(0));
    }
    // Only a regular file this program made for this session is reused: a
    // link (to another recording's upload, say) never is, and neither is a
    // file no report of this session names.
    const auto kind = link_status(upload_);
    if (!kind) return std::nullopt;
    if (!kind->regular) {
      notes_.push_back(warning_text(
          "final_file_not_reused",
          std::string(kUploadRelativePath) + " is " + (kind->symlink ? "a symbolic link" : "not a regular file")));
      return std::nullopt;
    }

    auto validation = validator_.validate_final_audio(upload_, expected);
    if (!validation) return FinalizeOutcome(validation.error());
    auto digest = compute_sha256(upload_);
    if (!digest) return FinalizeOutcome(digest.error());
    // This session's journal saw a finalisation hash this very file here.
    const bool hashed_here = journal::journal_records_hashed_file(dir_, kUploadRelativePath, *digest);
    std::string seen;  // what was seen of a file that is not reused
    if (validation->passed) {
      // A file whose segments cannot be read now proves nothing of them.
      const auto& sources = segments_sha256();
      const auto verdict = sources ? judge_report(final_dir_ / kReportFileName, request_.session_id, *digest, *sources)
                                   : ReportVerdict::UnprovenSegments;
      // A report from before the segments' digest was recorded vouches for
      // a file this session's journal saw made here: rebuilt, it could take
      // another digest (another encoder), the session another idempotency key.
      // So does this session's report once the segments changed after it
      // (the host cleaned them away, or some of them, after the upload),
      // when the host's duration holds the file to the recording's length
      // or nothing is left to rebuild from.
      const bool journal_proof =
          verdict == ReportVerdict::RecordsNoSegments ||
          (verdict == ReportVerdict::UnprovenSegments && (host_duration_ || no_segment_remains()));
      if (verdict == ReportVerdict::Vouches || (journal_proof && hashed_here)) {
        // Segments that could not be read leave the reuse report without their digest.
        return reuse(*validation, *digest, sources ? std::optional<std::string>(*sources) : std::nullopt);
      }
      seen = sources ? not_reused_because(verdict, hashed_here)
                     : " could not be checked against the session's segments (" + sources.error().to_string() + ")";
    } else {
      const std::string why = validation->error.value_or("unknown");
      seen = hashed_here
                 ? " was made by an earlier finalisation of this session, and does not validate now (" + why + ")"
                 : " does not validate (" + why + ")";
    }
    // A rebuild that cannot start (no audio left, or the segments could not
    // be listed) writes nothing: the file stays where it is, and an invalid
    // one goes unmentioned, the run's failure says why.
    const bool rebuildable = listed && (holds_audio(mic_.segments) || holds_audio(system_.segments));
    if (!rebuildable) {
      if (validation->passed) notes_.push_back(warning_text("final_file_not_reused", kUploadRelativePath + seen));
      return std::nullopt;
    }
    // Whatever this run cannot prove of it (the journal that saw it made
    // may be gone with the segments), it may be the upload: it is set aside
    // before the rebuild, never deleted or written over.
    auto kept = set_aside(upload_);
    if (!kept) {
      return FinalizeOutcome(IoError::other("could not set aside " + std::string(kUploadRelativePath) + " (" +
                                            upload_.string() + "): " + kept.error().to_string()));
    }
    notes_.push_back(warning_text("final_file_not_reused", kUploadRelativePath + seen + "; it is kept as " +
                                                               kept->string() + " and rebuilt from what is left"));
    return std::nullopt;
  }

  // What a valid final file's report and the journal showed, when they did
  // not let it be reused.
  static std::string not_reused_because(ReportVerdict verdict, bool hashed_here) {
    const std::string named =
        std::string(" is the file ") + kFinalDirName + "/" + kReportFileName + " names for this session";
    const std::string no_hash = "; the session's journal does not record it being hashed here";
    switch (verdict) {
      case ReportVerdict::UnprovenSegments:
        if (hashed_here) {
          return " was made by an earlier finalisation of this session from its segments as they were then, which "
                 "have changed since";
        }
        return named + ", made from other segments than the session's as they stand" + no_hash;
      case ReportVerdict::RecordsNoSegments:
        return named + ", which does not record the segments it was made from" + no_hash;
      case ReportVerdict::Vouches:
      case ReportVerdict::NamesAnotherFile:
        break;
    }
    return " is named by no report of this session";
  }

  // Neither source has a segment file left, usable or not, in directories
  // that could be listed.
  bool no_segment_remains() const {
    if (segments_.listing_error || !segments_.mic.empty() || !segments_.system.empty()) return false;
    return std::none_of(segments_.warnings.begin(), segments_.warnings.end(), [](const auto& warning) {
      return std::holds_alternative<recovery::UnusableSegment>(warning) ||
             std::holds_alternative<recovery::UnlistableSourceDirectory>(warning);
    });
  }

  FinalizeOutcome reuse(const FinalAudioValidation& validation, const std::string& sha256,
                        std::optional<std::string> sources) {
    const std::string* digest = &sha256;
    auto size = file_status(upload_);
    if (!size) return size.error();
    FinalizeResult result;
    result.report.session_id = request_.session_id;
    result.report.method = ExportMethod::FallbackCaf;
    result.report.duration_ms = validation.duration_ms;
    result.report.bytes = size->size;
    result.report.sha256 = *digest;
    result.report.validation = {validation.decoded_end_to_end, validation.duration_delta_ms};
    result.report.segments_sha256 = std::move(sources);
    result.output_path = upload_;
    result.sha256 = *digest;
    result.idempotency_key = derive_idempotency_key(request_.session_id, *digest);
    result.report.warnings = request_.warnings;
    // The report of the run that made the file (its warnings and echo
    // figures) vouches for it and is kept; the digest file, when it is
    // missing or speaks of another file, is written again. A file that
    // cannot be restored (a read-only "final") costs a warning, not the
    // valid upload.
    const auto restore = [&](const char* name, std::string_view bytes) {
      if (auto r = write_file_replacing(final_dir_ / name, bytes); !r) {
        result.report.warnings.push_back(
            warning_text("final_file_not_restored", std::string(name) + ": " + r.error().to_string()));
      }
    };
    const auto recorded = read_file_capped(final_dir_ / kDigestFileName, 4096);
    if (!recorded || recorded->bytes != *digest) restore(kDigestFileName, *digest);
    return result;
  }

  // The digest of the segments the finalisation works from, taken once.
  const IoResult<std::string>& segments_sha256() {
    if (!segments_sha256_) segments_sha256_.emplace(segments_digest(mic_.segments, system_.segments));
    return *segments_sha256_;
  }

  // Stage 4. True when the candidate was promoted to the final file.
  IoResult<bool> settle_candidate() {
    const auto candidate = final_dir_ / kCandidateFileName;
    if (!path_exists(candidate)) return false;
    candidate_attempted_ = true;
    if (echo_requested_) {
      if (!segments_.listing_error && !mic_.segments.empty() && !system_.segments.empty()) {
        reject_candidate("echo_risk_aec");
        return false;
      }
    }
    if (request_.invalidate_candidate) {
      reject_candidate("pause_invalidated");
      return false;
    }
    // A link would become the final file, vouched for by this session's digest.
    if (const auto kind = link_status(candidate); !kind || !kind->regular) {
      reject_candidate("not a regular file");
      return false;
    }
    journal_append(journal_, journal::CandidateValidationStarted{});
    auto validation = validator_.validate_final_audio(candidate, request_.expected_ms);
    if (!validation) {
      reject_candidate("validation error: " + validation.error().to_string());
      return false;
    }
    if (!validation->passed) {
      reject_candidate(validation->error.value_or("unknown"));
      return false;
    }
    // A final file left in place (nothing could rebuild it) is not written over.
    if (link_status(upload_)) {
      if (auto r = set_aside_in_the_way(upload_, kUploadRelativePath, "a final file this run did not reuse",
                                        "the promoted candidate");
          !r) {
        return r.error();
      }
    }
    if (::rename(candidate.c_str(), upload_.c_str()) != 0) return IoError::last_os_error();
    return true;
  }

  void reject_candidate(std::string reason) {
    journal_append(journal_, journal::CandidateRejected{reason});
    candidate_rejected_reason_ = std::move(reason);
  }

  // Stage 5.
  FinalizeOutcome export_candidate() {
    journal_append(journal_, journal::ExportStarted{ExportMethod::LiveCandidate});
    auto size = file_status(upload_);
    if (!size) return size.error();
    journal_append(journal_, journal::ExportCompleted{ExportMethod::LiveCandidate, 0, kUploadRelativePath, size->size});
    return complete(ExportMethod::LiveCandidate, request_.expected_ms, {}, std::nullopt);
  }

  // Stage 6.
  FinalizeOutcome rebuild() {
    journal_append(journal_, journal::ExportStarted{ExportMethod::FallbackCaf});
    if (segments_.listing_error) return *segments_.listing_error;
    const Segments& mic = mic_.segments;
    const Segments& system = system_.segments;
    // Segments that exist but hold no frame are no recording either: an
    // upload of nothing but silence would pass for the meeting.
    if (!holds_audio(mic) && !holds_audio(system)) {
      journal_append(journal_, journal::ExportFailed{ExportMethod::FallbackCaf, "no source segments"});
      return FinalizationError::no_source_segments();
    }

    std::vector<std::string> warnings = notes_;
    const auto mic_rates = collect_source_rates(mic);
    const auto system_rates = collect_source_rates(system);
    if (mic_rates.size() >= 2)
      warnings.push_back(warning_text("source_sample_rate_changed", "mic segments have rates " + rate_list(mic_rates)));
    if (system_rates.size() >= 2) {
      warnings.push_back(
          warning_text("source_sample_rate_changed", "system segments have rates " + rate_list(system_rates)));
    }
    if (!mic_rates.empty() && !system_rates.empty() && mic_rates.front() != system_rates.front()) {
      warnings.push_back(warning_text(
          "cross_source_sample_rate_mismatch",
          "mic=" + std::to_string(mic_rates.front()) + "Hz, system=" + std::to_string(system_rates.front()) + "Hz"));
    }

    // A manifest that cannot be read was left out (a warning says so).
    static const SessionManifest kNoManifest;
    const SessionManifest& read = manifest() ? manifest().value() : kNoManifest;

    // Target length.
    const std::uint64_t expected_ms = request_.expected_ms;
    const std::uint64_t requested = ms_to_frames(expected_ms);
    std::uint64_t target = 0;
    std::uint64_t timeline_ms = 0;
    if (expected_ms == 0) {
      target = material_frames(0);
      if (target != 0)
        warnings.push_back(warning_text("recovered_duration_from_source_segments", "stop duration was unavailable"));
      timeline_ms = frames_to_ms(target);
    } else if (!request_.expected_from_host) {
      // The duration is the plan's estimate, which counts segment contents
      // only: every recorded frame is kept, gap slots included.
      target = material_frames(0);
      // The host asked for no length: nothing is trimmed to a request.
      timeline_ms = frames_to_ms(target);
    } else {
      const std::uint64_t material = material_frames(requested);
      if (read.route_recovery) {
        target = requested;
        if (material < requested) {
          warnings.push_back(warning_text("preserved_route_recovery_gap",
                                          "requested=" + std::to_string(expected_ms) +
                                              "ms material=" + std::to_string(frames_to_ms(material)) + "ms"));
        }
        timeline_ms = expected_ms;
      } else {
        target = material;
        if (material < requested)
          warnings.push_back(warning_text("trimmed_trailing_silence", trimmed_details(expected_ms, material)));
        timeline_ms = frames_to_ms(target);
      }
      note_cut_audio(warnings, expected_ms, target);
    }
    // A system recording interval still open at the end of the manifest runs to the end of the timeline.
    const auto intervals = read.system_states.until(sat_mul_div_ceil(target, 1, kExportFramesPerMs));

    // Timelines.
    std::optional<fs::path> mic_timeline;
    std::optional<fs::path> system_timeline;
    if (!mic.empty()) {
      auto built = build_source_timeline(mic, mic_.slots, dir_ / kMicTimelineFileName, target, mic_.gaps);
      if (!built) return built.error();
      add_resample_warnings(warnings, "mic", built->notes);
      mic_timeline = built->path;
    }
    if (!system.empty()) {
      auto built = build_source_timeline(system, system_.slots, dir_ / kSystemTimelineFileName, target, system_.gaps);
      if (!built) return built.error();
      add_resample_warnings(warnings, "system", built->notes);
      system_timeline = built->path;
    }
    if (system_timeline && intervals.seen) {
      auto muted = apply_system_interval_mask(*system_timeline, target, intervals.intervals);
      if (!muted) return muted.error();
      if (*muted > 0)
        warnings.push_back(
            warning_text("system_source_interval_mask_applied", "muted_frames=" + std::to_string(*muted)));
    }

    // Echo cancellation, failing open.
    std::optional<ExportReportAec> aec;
    std::optional<fs::path> mic_input = mic_timeline;
    const auto cleaned = dir_ / kMicCleanedFileName;
    if (echo_requested_) {
      aec = ExportReportAec{};
      std::optional<std::string> reason;
      if (!mic_timeline || !system_timeline) {
        reason = "missing_source_timeline";
      } else {
        auto metrics = aec::cancel_mic_echo(*mic_timeline, *system_timeline, cleaned, kExportRate);
        if (!metrics) {
          reason = "error: " + metrics.error().to_string();
        } else {
          aec->erle_db = metrics->erle_db;
          aec->delay_ms = metrics->delay_ms;
          // A comparison with a NaN is false, so a NaN metric is never trusted.
          const bool trusted = metrics->action_fraction >= metrics->min_action_fraction &&
                               metrics->collapse_fraction <= metrics->max_collapse_fraction &&
                               metrics->divergence_fraction <= metrics->max_divergence_fraction;
          if (trusted) {
            aec->applied = true;
            mic_input = cleaned;
          } else {
            reason = "low_confidence: action=" + fixed(metrics->action_fraction, 2) +
                     " erle=" + fixed(metrics->erle_db, 1) + "dB collapse=" + fixed(metrics->collapse_fraction, 2) +
                     " divergence=" + fixed(metrics->divergence_fraction, 2);
          }
        }
      }
      if (reason) {
        aec->fallback_reason = reason;
        warnings.push_back(warning_text("aec_fail_open", *reason));
      }
    }

    // Mix and encode.
    const fs::path first = mic_input ? *mic_input : *system_timeline;
    const std::optional<fs::path> second = mic_timeline && system_timeline ? system_timeline : std::nullopt;
    auto encoded = fallback_finalize(first, second, final_dir_, kExportRate);
    remove_ignoring_errors(cleaned);
    if (!encoded) return encoded.error();
    journal_append(journal_, journal::ExportCompleted{ExportMethod::FallbackCaf, encoded->elapsed_ms,
                                                      kUploadRelativePath, encoded->output_bytes});
    return complete(ExportMethod::FallbackCaf, timeline_ms, std::move(warnings), std::move(aec));
  }

  // The host's duration caps the upload even when it is shorter than the
  // recording (seconds given for milliseconds, say), but the recorded audio
  // it cuts is named. Less than a millisecond is the rounding of the host's
  // figure, not audio it left out.
  void note_cut_audio(std::vector<std::string>& warnings, std::uint64_t expected_ms, std::uint64_t target) const {
    const std::uint64_t cut = std::max(source_audio_frames_from(mic_.segments, mic_.slots, target, mic_.gaps),
                                       source_audio_frames_from(system_.segments, system_.slots, target, system_.gaps));
    if (frames_to_ms(cut) == 0) return;
    const std::uint64_t material = material_frames(0);
    warnings.push_back(
        warning_text("trimmed_recorded_audio", "requested=" + std::to_string(expected_ms) +
                                                   "ms material=" + std::to_string(frames_to_ms(material)) +
                                                   "ms cut_audio=" + std::to_string(frames_to_ms(cut)) + "ms"));
  }

  static std::string trimmed_details(std::uint64_t expected_ms, std::uint64_t material) {
    return "requested=" + std::to_string(expected_ms) + "ms material=" + std::to_string(frames_to_ms(material)) + "ms";
  }

  static void add_resample_warnings(std::vector<std::string>& warnings, const char* source,
                                    const std::vector<ResampleNote>& notes) {
    for (const auto& note : notes) {
      warnings.push_back(warning_text("resampled_segment", std::string(source) + " segment " +
                                                               std::to_string(note.index) + " from " +
                                                               std::to_string(note.source_rate) + "Hz to " +
                                                               std::to_string(note.target_rate) + "Hz"));
    }
  }

  // Stage 7.
  FinalizeOutcome complete(ExportMethod method, std::uint64_t expected_ms, std::vector<std::string> warnings,
                           std::optional<ExportReportAec> aec) {
    auto validation = validator_.validate_final_audio(upload_, expected_ms);
    if (!validation) return validation.error();
    if (!validation->passed) return FinalizationError::validation_failed(validation->error.value_or("unknown"));
    auto digest = compute_sha256(upload_);
    if (!digest) return digest.error();
    auto size = file_status(upload_);
    if (!size) return size.error();
    // The report records what the file was made from, so that only this
    // session's own segments let a later run reuse it.
    const auto& sources = segments_sha256();
    if (!sources) return sources.error();
    // The journal line vouches for the file, so the file reaches the disk first.
    if (auto r = services_.sync_file(upload_); !r) return r.error();
    journal_append(journal_, journal::FinalAudioHashed{*digest, size->size, kUploadRelativePath});

    FinalizeResult result;
    auto& report = result.report;
    report.session_id = request_.session_id;
    report.method = method;
    report.candidate_attempted = candidate_attempted_;
    report.candidate_rejected_reason = candidate_rejected_reason_;
    report.duration_ms = validation->duration_ms;
    report.bytes = size->size;
    report.sha256 = *digest;
    report.validation = {validation->decoded_end_to_end, validation->duration_delta_ms};
    report.warnings = std::move(warnings);
    report.aec = std::move(aec);
    report.segments_sha256 = *sources;
    if (auto r = write_outputs(report, *digest); !r) return r.error();
    result.output_path = upload_;
    result.sha256 = *digest;
    result.idempotency_key = derive_idempotency_key(request_.session_id, *digest);
    return result;
  }

  IoResult<void> write_outputs(const ExportReport& report, const std::string& digest) {
    auto text = write_export_report(report);
    if (!text) return text.error();
    if (auto r = write_file_replacing(final_dir_ / kReportFileName, *text); !r) return r;
    return write_file_replacing(final_dir_ / kDigestFileName, digest);
  }

  // The recorded length of the session (compute_material_frames).
  std::uint64_t material_frames(std::uint64_t requested) const {
    return compute_material_frames(requested, mic_.segments, system_.segments, mic_.slots, system_.slots, mic_.gaps,
                                   system_.gaps);
  }

  // The manifest, read when first needed and kept for the rest of the run.
  const IoResult<SessionManifest>& manifest() {
    if (placed_ != nullptr) return placed_->manifest;
    if (!manifest_) manifest_.emplace(read_manifest(dir_));
    return *manifest_;
  }

  const FinalizeRequest& request_;
  const SessionSegments& segments_;
  const AudioValidator& validator_;
  JournalWriter& journal_;
  const FinalizeServices& services_;
  const fs::path dir_;
  const fs::path final_dir_;
  const fs::path upload_;
  const bool host_duration_;
  PlacedSource mic_;
  PlacedSource system_;
  // Warnings of what was left out or placed without a record, in order.
  std::vector<std::string> notes_;
  bool echo_requested_ = false;
  bool candidate_attempted_ = false;
  std::optional<std::string> candidate_rejected_reason_;
  std::optional<IoResult<SessionManifest>> manifest_;
  const PlacedSession* placed_;  // what the caller read and placed; none: read and placed here
  std::optional<IoResult<std::string>> segments_sha256_;
};

}  // namespace

FinalizeServices FinalizeServices::defaults() {
  return FinalizeServices{[](const fs::path& path) -> IoResult<void> {
    auto file = File::open_read(path);
    if (!file) return file.error();
    return file->sync_all();
  }};
}

namespace {

FinalizeOutcome finalize_plan(const FinalizeRequest& request, const recovery::RecoveryPlan& plan,
                              const PlacedSession* placed, const AudioValidator& validator,
                              journal::JournalWriter& journal, const FinalizeServices& services) {
  static const Segments none;
  const std::optional<IoError> no_error;
  const SessionSegments segments{request.has_mic ? plan.mic : none,
                                 request.has_system ? plan.system : none,
                                 no_error,
                                 plan.warnings,
                                 plan.passed_over,
                                 plan.mic_present,
                                 plan.system_present};
  return Finalizer(request, segments, validator, journal, services, placed).run();
}

}  // namespace

FinalizeOutcome finalize_session(const FinalizeRequest& request, const recovery::RecoveryPlan& plan,
                                 const AudioValidator& validator, journal::JournalWriter& journal,
                                 const FinalizeServices& services) {
  return finalize_plan(request, plan, nullptr, validator, journal, services);
}

FinalizeOutcome finalize_session(const FinalizeRequest& request, const recovery::RecoveryPlan& plan,
                                 const PlacedSession& placed, const AudioValidator& validator,
                                 journal::JournalWriter& journal, const FinalizeServices& services) {
  return finalize_plan(request, plan, &placed, validator, journal, services);
}

FinalizeOutcome finalize_session(const FinalizeRequest& request, const AudioValidator& validator,
                                 journal::JournalWriter& journal, const FinalizeServices& services) {
  Segments mic, system;
  std::vector<recovery::RecoveryWarning> warnings;
  std::vector<fs::path> passed_over;
  std::optional<IoError> error;
  bool mic_present = false, system_present = false;
  const auto list = [&](SegmentSource source, bool wanted, Segments& out) {
    if (!wanted || error) return;
    auto listed = recovery::kelvaro_segments(request.session_dir, source);
    if (listed) {
      (source == SegmentSource::Mic ? mic_present : system_present) = listed->present;
      out = std::move(listed->segments);
      for (auto& p : listed->passed_over) passed_over.push_back(std::move(p));
      for (auto& w : listed->warnings) warnings.push_back(std::move(w));  // recovery warnings: not a new warning
    } else {
      error = listed.error();
    }
  };
  list(SegmentSource::Mic, request.has_mic, mic);
  list(SegmentSource::System, request.has_system, system);
  return Finalizer(request, SessionSegments{mic, system, error, warnings, passed_over, mic_present, system_present},
                   validator, journal, services)
      .run();
}

IoResult<void> write_file_replacing(const fs::path& path, std::string_view bytes) {
  const auto temp = path.parent_path() / ("." + path.filename().string() + ".tmp");
  auto written = [&]() -> IoResult<void> {
    auto file = File::create(temp);
    if (!file) return file.error();
    if (auto r = write_all(*file, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())); !r) {
      return r;
    }
    if (auto r = file->sync_all(); !r) return r;
    if (::rename(temp.c_str(), path.c_str()) != 0) return IoError::last_os_error();
    return {};
  }();
  if (!written) remove_ignoring_errors(temp);
  return written;
}

}  // namespace recorder::exporter
