#include "recorder/journal/journal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>
#include <variant>

#include "platform/clock/clock.h"
#include "recorder/journal/journal_format.h"
#include "recorder/recovery/numbers.h"
#include "recorder/recovery/strict_json.h"
#include "recorder/recovery/utf8.h"

namespace recorder::journal {
namespace {

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view valid_utf8) {
  std::size_t pos = 0;
  while (pos < valid_utf8.size()) {
    if (!is_unicode_white_space(decode_utf8(valid_utf8, pos))) return false;
  }
  return true;
}

// True when the file is not empty and its last byte is not a line feed:
// a writer stopped in the middle of its line.
IoResult<bool> ends_in_torn_line(const std::filesystem::path& path) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  auto status = file->status();
  if (!status) return status.error();
  if (status->size == 0) return false;
  if (auto r = file->seek(status->size - 1); !r) return r.error();
  std::array<std::uint8_t, 1> last{};
  if (auto r = read_exact(*file, last); !r) return r.error();
  return last[0] != '\n';
}

// The refusal of a journal with other links; one text, so that it is recognised.
IoError hard_linked_error() {
  return IoError::other("it has other hard links, so an append would change the file under those names too");
}

}  // namespace

bool append_refused(const IoError& create_error) {
  const int code = create_error.os_code();
  return code == EACCES || code == EPERM || code == EROFS || create_error == hard_linked_error();
}

JournalWriter::Services JournalWriter::default_services() {
  // The uptime counts only while the machine is awake, like the host's
  // uptime clock. This platform has no F_FULLFSYNC; fsync is its strongest
  // flush.
  return Services{&platform::clock::uptimeNs, [](int fd) { return ::fsync(fd); }};
}

JournalWriter::JournalWriter(std::filesystem::path path, std::optional<File> file, std::uint64_t start_ns,
                             std::uint64_t wall_start_ms, Services services)
    : path_(std::move(path)),
      file_(std::move(file)),
      start_ns_(start_ns),
      wall_start_ms_(wall_start_ms),
      services_(std::move(services)) {}

IoResult<JournalWriter> JournalWriter::create(const std::filesystem::path& session_dir, std::uint64_t wall_start_ms) {
  return create(session_dir, wall_start_ms, default_services());
}

IoResult<JournalWriter> JournalWriter::create(const std::filesystem::path& session_dir, std::uint64_t wall_start_ms,
                                              Services services) {
  if (auto r = create_dir_all(session_dir); !r) return r.error();
  auto path = session_dir / kJournalFileName;
  auto file = File::open_append(path);
  if (!file) return file.error();
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return IoError::last_os_error();
  if (st.st_nlink > 1) return hard_linked_error();
  const std::uint64_t start = services.uptime_ns();
  return JournalWriter(std::move(path), std::move(file).value(), start, wall_start_ms, std::move(services));
}

JournalWriter JournalWriter::detached(const std::filesystem::path& session_dir) {
  Services services = default_services();
  const std::uint64_t start = services.uptime_ns();
  return JournalWriter(session_dir / kJournalFileName, std::nullopt, start, 0, std::move(services));
}

IoResult<void> JournalWriter::append(const JournalEvent& event) {
  if (!file_) return IoError::other("journal left out");
  const std::uint64_t now = services_.uptime_ns();
  JournalEntry entry;
  entry.schema_version = 1;
  entry.monotonic_ms = now > start_ns_ ? (now - start_ns_) / 1'000'000ULL : 0;
  // The wall clock is never read again: times count on from the wall start.
  const std::uint64_t wall = wall_start_ms_ > std::numeric_limits<std::uint64_t>::max() - entry.monotonic_ms
                                 ? std::numeric_limits<std::uint64_t>::max()
                                 : wall_start_ms_ + entry.monotonic_ms;
  entry.wall_utc_ms = wall > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                          ? std::numeric_limits<std::int64_t>::max()
                          : static_cast<std::int64_t>(wall);
  entry.event = event;

  bool mends_tail = false;
  if (!tail_checked_) {
    auto torn = ends_in_torn_line(path_);
    if (!torn) return torn.error();
    mends_tail = *torn;
  }
  std::string line;
  line.reserve(128);
  if (mends_tail) line.push_back('\n');
  if (!append_entry_line(line, entry)) return IoError::invalid_data("journal event holds text that is not UTF-8");
  // One write call carries the whole line, so concurrent appenders interleave whole lines.
  if (auto r = write_all(*file_, as_bytes(line)); !r) return r;
  tail_checked_ = true;
  if (is_durable(event) || mends_tail) {
    while (services_.full_sync(file_->fd()) != 0) {
      if (errno != EINTR) return IoError::last_os_error();
    }
  }
  return {};
}

// Calls `take_line` with every line of the file that is UTF-8 and not
// blank, without its line feed, in file order. A line that cannot be read
// (torn by a writer that stopped, a character cut in two, an overlong line)
// is passed over: what the other lines say still holds, and a torn line that
// later appends closed stays where it was.
namespace {
IoResult<void> for_each_journal_line(const std::filesystem::path& path,
                                     const std::function<void(const std::string&)>& take) {
  auto file = File::open_read(path);
  if (!file) return file.error();
  const auto take_line = [&take](const std::string& line) {
    if (!is_valid_utf8(line) || is_blank(line)) return;
    take(line);
  };

  std::string line;
  bool overlong = false;
  std::array<std::uint8_t, kIoBufferBytes> buffer{};
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return n.error();
    if (*n == 0) break;
    std::span<const std::uint8_t> chunk(buffer.data(), *n);
    while (!chunk.empty()) {
      const auto lf = std::find(chunk.begin(), chunk.end(), std::uint8_t{'\n'});
      const auto take = static_cast<std::size_t>(lf - chunk.begin());
      if (!overlong && line.size() + take > kMaxJournalLineBytes) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(reinterpret_cast<const char*>(chunk.data()), take);
      if (lf == chunk.end()) break;
      chunk = chunk.subspan(take + 1);
      if (!overlong) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        take_line(line);
      }
      line.clear();
      overlong = false;
    }
  }
  // A last line without a line feed keeps any carriage return; the parser takes it as a blank.
  if (!overlong && !line.empty()) take_line(line);
  return {};
}
}  // namespace

IoResult<std::vector<JournalEntry>> read_journal(const std::filesystem::path& path) {
  std::vector<JournalEntry> entries;
  // A foreign writer's record is passed over like a record of an unknown kind.
  auto r = for_each_journal_line(path, [&entries](const std::string& line) {
    if (auto entry = parse_entry_line(line)) entries.push_back(std::move(*entry));
  });
  if (!r) return r.error();
  return entries;
}

std::optional<std::string> journal_left_out(const std::filesystem::path& session_dir) {
  struct stat st {};
  const auto path = session_dir / kJournalFileName;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  return "not a regular file";
}

bool line_records_echo_risk(std::string_view line) {
  const auto doc = parse_strict_json(line);
  if (!doc || !doc->is_object) return false;
  const auto names_kind = [](const nlohmann::json& tag, std::string_view kind) {
    if (tag.is_string()) return tag.get_ref<const std::string&>() == kind;
    const auto n = json_u64(tag);
    return n && *n < kJournalEventKindCount && event_tag(static_cast<std::size_t>(*n)) == kind;
  };
  const auto has_true = [&doc](std::string_view key) {
    return std::any_of(doc->members.begin(), doc->members.end(), [key](const auto& m) {
      return m.first == key && m.second.is_boolean() && m.second.template get<bool>();
    });
  };
  for (const auto& [key, value] : doc->members) {
    if (key != "type") continue;
    if (names_kind(value, "output_device_detected") && has_true("echo_risk")) return true;
    if (names_kind(value, "output_device_changed") && has_true("echo_risk_after")) return true;
  }
  return false;
}

bool session_echo_risk_from_journal(const std::filesystem::path& session_dir) {
  if (journal_left_out(session_dir)) return false;
  // The risk is read from the lines themselves: a record of a device class
  // this reader does not know, or with a key given twice, still tells it.
  bool risk = false;
  const auto r = for_each_journal_line(session_dir / kJournalFileName, [&risk](const std::string& line) {
    if (!risk) risk = line_records_echo_risk(line);
  });
  return r.ok() && risk;
}

namespace {

// The entries of the session's own journal; nothing when it is left out or
// cannot be read.
std::optional<std::vector<JournalEntry>> own_journal_entries(const std::filesystem::path& session_dir) {
  if (journal_left_out(session_dir)) return std::nullopt;
  auto entries = read_journal(session_dir / kJournalFileName);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

}  // namespace

std::optional<JournalTimes> journal_recording_times(const std::filesystem::path& session_dir) {
  const auto entries = own_journal_entries(session_dir);
  if (!entries) return std::nullopt;
  std::optional<JournalTimes> times;
  // The epoch paused since `paused_since`, while `in_pause`. (Two plain
  // values: an optional here trips the compiler's uninitialised-use check.)
  bool in_pause = false;
  std::uint64_t open = 0;
  std::int64_t paused_since = 0;
  std::uint64_t paused_at_logical = 0;
  std::set<std::uint64_t> started, ended;
  for (const auto& entry : *entries) {
    if (!is_recording_event(entry.event)) continue;
    if (!times) times = JournalTimes{entry.wall_utc_ms, entry.wall_utc_ms, {}, {}};
    times->first_utc_ms = std::min(times->first_utc_ms, entry.wall_utc_ms);
    times->last_utc_ms = std::max(times->last_utc_ms, entry.wall_utc_ms);
    if (std::holds_alternative<HelperExited>(entry.event)) times->ended = true;
    if (const auto* created = std::get_if<SessionCreated>(&entry.event)) {
      times->mic_requested = created->mic_requested;
      times->system_requested = created->system_requested;
    }
    if (const auto* start = std::get_if<PauseEpochStarted>(&entry.event)) {
      if (!started.insert(start->epoch).second) {
        times->left_out.push_back({start->epoch, "is started twice; the second start is left out"});
        continue;
      }
      // An epoch still open, or one whose end line comes before this start
      // in the file yet after it on the wall clock, had no end before it.
      std::optional<std::uint64_t> unended;
      if (in_pause) {
        unended = open;
      } else if (!times->pauses.empty() && entry.wall_utc_ms < times->pauses.back().end_utc_ms) {
        unended = times->pauses.back().epoch;
        times->pauses.pop_back();
      }
      if (unended) {
        times->left_out.push_back(
            {*unended, "has no end before epoch " + std::to_string(start->epoch) + " starts; it is left out"});
      }
      open = start->epoch;
      in_pause = true;
      paused_since = entry.wall_utc_ms;
      paused_at_logical = start->logical_time_ms;
    } else if (const auto* end = std::get_if<PauseEpochEnded>(&entry.event)) {
      if (!in_pause || open != end->epoch) {
        // A second end of a closed epoch repeats it; any other ends nothing.
        if (!ended.contains(end->epoch) || in_pause) {
          times->left_out.push_back({end->epoch, "ends while no such epoch is open; the end is left out"});
        }
        continue;
      }
      // A pause whose lines share a millisecond still dates its cut and its audio time.
      if (entry.wall_utc_ms >= paused_since)
        times->pauses.push_back({paused_since, entry.wall_utc_ms, open, paused_at_logical});
      ended.insert(open);
      in_pause = false;
    }
  }
  // A recording that ended paused: its open pause runs to the last line.
  if (times && in_pause && times->last_utc_ms > paused_since)
    times->pauses.push_back({paused_since, times->last_utc_ms, open, paused_at_logical});
  return times;
}

std::optional<std::uint64_t> journal_recording_span_ms(const std::filesystem::path& session_dir) {
  const auto times = journal_recording_times(session_dir);
  if (!times) return std::nullopt;
  return recording_span_ms(*times);
}

std::optional<std::uint64_t> recording_span_ms(const JournalTimes& times) {
  // a - b when a lies after b, else 0; wall times may be any 64-bit value.
  const auto after = [](std::int64_t a, std::int64_t b) -> std::uint64_t {
    return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b) : 0;
  };
  std::uint64_t paused = 0;
  for (const auto& pause : times.pauses) paused = sat_add(paused, after(pause.end_utc_ms, pause.start_utc_ms));
  const std::uint64_t span = after(times.last_utc_ms, times.first_utc_ms);
  if (span <= paused) return std::nullopt;
  return span - paused;
}

bool journal_records_hashed_file(const std::filesystem::path& session_dir, std::string_view relative_path,
                                 std::string_view sha256) {
  const auto entries = own_journal_entries(session_dir);
  if (!entries) return false;
  return std::any_of(entries->begin(), entries->end(), [&](const JournalEntry& entry) {
    const auto* hashed = std::get_if<FinalAudioHashed>(&entry.event);
    return hashed != nullptr && hashed->sha256 == sha256 && hashed->path == relative_path;
  });
}

}  // namespace recorder::journal
