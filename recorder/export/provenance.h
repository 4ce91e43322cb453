#pragma once
// What ties a final file to the session it was made for. A report names the
// session, the final file's digest and a digest of the segments the file was
// made from; a final file is reused only when its report names all three as
// they stand now, so a same-named session's "final" copied in is rebuilt. A
// report written before the segments' digest was recorded vouches for a file
// whose digest the session's own journal records being hashed there
// (journal::journal_records_hashed_file).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "recorder/recovery/io_error.h"
#include "recorder/recovery/plan.h"

namespace recorder::exporter {

// The report member that holds the segments' digest.
inline constexpr const char* kSegmentsDigestKey = "segments_sha256";

// SHA-256, as 64 lower-case hexadecimal characters, of one line per segment
// (mic first, then system, each in the order given) holding its source, its
// index, its size and the SHA-256 of its bytes. A segment that cannot be read
// is an error.
IoResult<std::string> segments_digest(const std::vector<recovery::SegmentRecovery>& mic,
                                      const std::vector<recovery::SegmentRecovery>& system);

enum class ReportVerdict {
  Vouches,            // this session's report of this file, made from these segments
  NamesAnotherFile,   // no report, or one of another session or another file
  UnprovenSegments,   // this session's report of this file, of other segments
  RecordsNoSegments,  // this session's report of this file, from before the segments' digest was recorded
};

// What the report at `report_path` (a regular file, else there is none) says
// of the final file with digest `sha256` in session `session_id`, whose
// segments now have the digest `segments_sha256`.
ReportVerdict judge_report(const std::filesystem::path& report_path, std::string_view session_id,
                           std::string_view sha256, std::string_view segments_sha256);

}  // namespace recorder::exporter
