#include "recorder/export/provenance.h"

#include <nlohmann/json.hpp>

#include "recorder/export/hashing.h"
#include "recorder/recovery/file_io.h"

namespace recorder::exporter {
namespace {

// A report read back is no larger than this.
constexpr std::size_t kMaxReportBytes = 1024 * 1024;

IoResult<void> add_lines(std::string& text, const char* source, const std::vector<recovery::SegmentRecovery>& list) {
  for (const auto& segment : list) {
    auto status = file_status(segment.path);
    if (!status) return status.error();
    auto digest = compute_sha256(segment.path);
    if (!digest) return digest.error();
    text.append(source)
        .append(" ")
        .append(std::to_string(segment.index))
        .append(" ")
        .append(std::to_string(status->size))
        .append(" ")
        .append(*digest)
        .append("\n");
  }
  return {};
}

}  // namespace

IoResult<std::string> segments_digest(const std::vector<recovery::SegmentRecovery>& mic,
                                      const std::vector<recovery::SegmentRecovery>& system) {
  std::string text;
  if (auto r = add_lines(text, "mic", mic); !r) return r.error();
  if (auto r = add_lines(text, "system", system); !r) return r.error();
  return sha256_hex(text);
}

ReportVerdict judge_report(const std::filesystem::path& report_path, std::string_view session_id,
                           std::string_view sha256, std::string_view segments_sha256) {
  if (const auto kind = link_status(report_path); !kind || !kind->regular) return ReportVerdict::NamesAnotherFile;
  const auto read = read_file_capped(report_path, kMaxReportBytes);
  if (!read || read->truncated) return ReportVerdict::NamesAnotherFile;
  const auto report = nlohmann::json::parse(read->bytes, nullptr, /*allow_exceptions=*/false);
  if (!report.is_object()) return ReportVerdict::NamesAnotherFile;
  const auto is = [&report](const char* key, std::string_view expected) {
    const auto it = report.find(key);
    return it != report.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
  };
  if (!is("session_id", session_id) || !is("sha256", sha256)) return ReportVerdict::NamesAnotherFile;
  if (!report.contains(kSegmentsDigestKey)) return ReportVerdict::RecordsNoSegments;
  return is(kSegmentsDigestKey, segments_sha256) ? ReportVerdict::Vouches : ReportVerdict::UnprovenSegments;
}

}  // namespace recorder::exporter
