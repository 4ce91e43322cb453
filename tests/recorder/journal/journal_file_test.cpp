/*
 * Tests for the session journal: `JournalWriter::create` opens or creates `journal.jsonl` in a
 * session directory, and `append` formats one event per line. Each line is stamped with whole
 * milliseconds since create on the monotonic clock and with the wall start plus that offset;
 * durable kinds are synced through the injected `Services`. `read_journal` and the session queries
 * (echo risk, recording span and pauses, `journal_left_out`) parse that file, passing over torn,
 * overlong or unparseable lines instead of failing. `FakeServices` lets a test move the clock and
 * make syncs fail, and each test works in its own `TempDir`.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "recorder/journal/journal.h"
#include "recorder/journal/journal_format.h"
#include "tests/recorder/journal/sample_events.h"
#include "tests/support/temp_dir.h"

namespace recorder::journal {
namespace {

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

// A writer whose clock and sync the test drives.
struct FakeServices {
  // Creating the writer reads this value as its start, so every stamp is the difference from it,
  // not the absolute value.
  std::uint64_t now_ns = 5'000'000'000ULL;
  // Counts every sync call, failed ones included, so a test can compare counts before and after an
  // append.
  int syncs = 0;
  int sync_errno = 0;  // when set, every sync fails with it

  // The lambdas capture `this`, so this `FakeServices` must outlive any writer built from it. The
  // first member is the clock and the second is the full sync, which gets a descriptor and reports
  // failure as -1 with `errno` set, like a POSIX call.
  JournalWriter::Services services() {
    return {[this] { return now_ns; },
            [this](int) {
              ++syncs;
              if (sync_errno == 0) return 0;
              errno = sync_errno;
              return -1;
            }};
  }
};

// Expected text of one line, trailing line feed included; it dereferences `format_entry`'s result,
// so the event must be formattable.
std::string line_for(const JournalEvent& event, std::uint64_t mono, std::int64_t wall) {
  return *format_entry(JournalEntry{1, mono, wall, event});
}

// Splits on line feeds with no empty element after a final one: "a\nb\n" and "a\nb" both give
// {"a", "b"}, and "" gives none. When no line feed is left, `substr` with `npos - start` takes the
// rest.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto lf = text.find('\n', start);
    lines.push_back(text.substr(start, lf - start));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

TEST(JournalWriter, CreateMakesTheDirectoriesAndKeepsExistingLines) {
  TempDir tmp;
  const auto dir = tmp.path() / "a" / "b" / "session";
  {
    auto writer = JournalWriter::create(dir, 1000);
    ASSERT_TRUE(writer.ok()) << writer.error().to_string();
    EXPECT_EQ(writer->path(), dir / "journal.jsonl");
    EXPECT_EQ(readFile(dir / "journal.jsonl"), "");  // nothing written on create
    ASSERT_TRUE(writer->append(RecoveryStarted{}).ok());
  }
  auto again = JournalWriter::create(dir, 1000);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->append(UploadCompleted{}).ok());
  const auto lines = lines_of(readFile(dir / "journal.jsonl"));
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("recovery_started"), std::string::npos);
  EXPECT_NE(lines[1].find("upload_completed"), std::string::npos);
  // Real clock: each line's wall time is the wall start plus its monotonic time.
  const auto entries = read_journal(dir / "journal.jsonl");
  ASSERT_TRUE(entries.ok());
  // With the real clock the exact values are unknown, but each wall time must still be 1000 plus
  // its monotonic time.
  for (const auto& e : *entries) EXPECT_EQ(e.wall_utc_ms, 1000 + static_cast<std::int64_t>(e.monotonic_ms));
}

TEST(JournalWriter, StampsTimeSinceCreateFromTheWallStart) {
  TempDir tmp;
  FakeServices fake;
  auto writer = JournalWriter::create(tmp.path(), 5000, fake.services());
  ASSERT_TRUE(writer.ok());
  fake.now_ns += 1'234'999'999;  // truncated to whole milliseconds
  ASSERT_TRUE(writer->append(ExportStarted{ExportMethod::FallbackCaf}).ok());
  ASSERT_TRUE(writer->append(ExportStarted{ExportMethod::LiveCandidate}).ok());  // same millisecond
  fake.now_ns = 1;                                                               // a clock before the start
  ASSERT_TRUE(writer->append(RecoveryStarted{}).ok());
  // 5e9 + 1234999999 ns is 1234 ms after the start, so the wall time is 5000 + 1234 = 6234. A
  // clock reading before the start gives monotonic 0 and the bare wall start, not a wrapped-around
  // value.
  EXPECT_EQ(
      readFile(tmp / "journal.jsonl"),
      R"({"schema_version":1,"monotonic_ms":1234,"wall_utc_ms":6234,"type":"export_started","method":"fallback_caf"})"
      "\n"
      R"({"schema_version":1,"monotonic_ms":1234,"wall_utc_ms":6234,"type":"export_started","method":"live_candidate"})"
      "\n"
      R"({"schema_version":1,"monotonic_ms":0,"wall_utc_ms":5000,"type":"recovery_started"})"
      "\n");
}

TEST(JournalWriter, OnlyDurableKindsAreSynced) {
  const std::set<std::string> durable = {
      "session_created",
      "session_abandoned",
      "helper_exited",
      "source_failed",
      "segment_closed",
      "device_changed",
      "output_device_detected",
      "output_device_changed",
      "fence_acked",
      "fence_timeout",
      "pause_epoch_started",
      "pause_epoch_ended",
      "phase_changed",
      "candidate_rejected",
      "export_completed",
      "export_failed",
      "final_audio_hashed",
      "upload_completed",
      "upload_failed",
      "transcription_job_created",
      "source_cleanup_completed",
      "final_audio_deleted",
      "source_overflow",
      "disk_preflight_failed",
      "disk_low_warning",
      "disk_hard_stop",
  };
  // Pins the size of the list, so a dropped or duplicated kind fails here before the mask check.
  ASSERT_EQ(durable.size(), 26U);
  // Bit i is set when the tag of kind index i is in the durable list; the result must match the
  // library's mask exactly.
  std::uint64_t mask = 0;
  for (std::size_t i = 0; i < kJournalEventKindCount; ++i) {
    if (durable.count(std::string(event_tag(i))) != 0) mask |= std::uint64_t{1} << i;
  }
  EXPECT_EQ(mask, kDurableKindMask);

  TempDir tmp;
  FakeServices fake;
  auto writer = JournalWriter::create(tmp.path(), 0, fake.services());
  ASSERT_TRUE(writer.ok());
  const auto events = one_of_each_kind();
  // Every kind is appended once; only durable ones may add exactly one sync. Reading back then
  // shows each event survives the write in order.
  for (const auto& event : events) {
    const int before = fake.syncs;
    ASSERT_TRUE(writer->append(event).ok());
    EXPECT_EQ(fake.syncs - before, durable.count(std::string(event_tag(event))) != 0 ? 1 : 0) << event_tag(event);
  }
  const auto entries = read_journal(tmp / "journal.jsonl");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*entries)[i].event, events[i]);
}

// The line goes to the file before the sync fails, so the error reaches the caller while the line
// stays. The clock never moved, hence monotonic and wall 0 in the expected line.
TEST(JournalWriter, SyncFailureIsReportedAndTheLineStays) {
  TempDir tmp;
  FakeServices fake;
  fake.sync_errno = EIO;
  auto writer = JournalWriter::create(tmp.path(), 0, fake.services());
  ASSERT_TRUE(writer.ok());
  const auto r = writer->append(FinalAudioDeleted{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Input/output error (os error 5)");
  EXPECT_EQ(readFile(tmp / "journal.jsonl"), line_for(FinalAudioDeleted{}, 0, 0));
  // Interrupted syncs are repeated.
  fake.sync_errno = 0;
  // Fails twice with EINTR and then succeeds; three calls in all show that append retries the sync
  // instead of reporting an interrupted one.
  int calls = 0;
  auto services = fake.services();
  services.full_sync = [&calls](int) {
    if (++calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 0;
  };
  auto retrying = JournalWriter::create(tmp.path(), 0, services);
  ASSERT_TRUE(retrying.ok());
  EXPECT_TRUE(retrying->append(FinalAudioDeleted{}).ok());
  EXPECT_EQ(calls, 3);
}

// The UTF-8 check happens before any write, so a rejected event leaves the file empty.
TEST(JournalWriter, EventWithTextThatIsNotUtf8WritesNothing) {
  TempDir tmp;
  auto writer = JournalWriter::create(tmp.path(), 0);
  ASSERT_TRUE(writer.ok());
  const auto r = writer->append(CandidateRejected{"\xFF"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidData);
  EXPECT_EQ(readFile(tmp / "journal.jsonl"), "");
}

TEST(JournalWriter, CreateFailures) {
  TempDir tmp;
  writeFile(tmp / "plain", "x");
  auto under_file = JournalWriter::create(tmp / "plain" / "session", 0);
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.error().to_string(), "Not a directory (os error 20)");
  auto on_file = JournalWriter::create(tmp / "plain", 0);
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().to_string(), "File exists (os error 17)");
  // The length argument keeps the embedded NUL in the path, which the writer rejects before any
  // system call.
  auto nul = JournalWriter::create(std::string("bad\0dir", 7), 0);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().to_string(), "file name contained an unexpected NUL byte");
  // A FIFO where the journal belongs fails at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((tmp / "journal.jsonl").c_str(), 0600), 0);
  auto fifo = JournalWriter::create(tmp.path(), 0);
  ASSERT_FALSE(fifo.ok());
  // Opening a FIFO for writing without blocking fails with ENXIO when no reader has it open, which
  // is the error seen here.
  EXPECT_EQ(fifo.error().to_string(), "No such device or address (os error 6)");
}

// A journal file with a second hard link is refused and counts as an append refusal; the file it
// shares its data with is left untouched.
TEST(JournalWriter, AJournalWithOtherLinksIsRefusedAsOneItMayNotAppendTo) {
  TempDir tmp;
  writeFile(tmp / "elsewhere.jsonl", "host line\n");
  std::filesystem::create_hard_link(tmp / "elsewhere.jsonl", tmp / "journal.jsonl");
  auto linked = JournalWriter::create(tmp.path(), 0);
  ASSERT_FALSE(linked.ok());
  EXPECT_TRUE(append_refused(linked.error())) << linked.error().to_string();
  EXPECT_EQ(readFile(tmp / "elsewhere.jsonl"), "host line\n");
  // Permissions and a read-only file system refuse the append; a failing machine does not.
  EXPECT_TRUE(append_refused(IoError::os(EACCES)));
  EXPECT_TRUE(append_refused(IoError::os(EROFS)));
  // I/O errors and a full disk are not refusals, unlike EACCES and EROFS above.
  EXPECT_FALSE(append_refused(IoError::os(EIO)));
  EXPECT_FALSE(append_refused(IoError::os(ENOSPC)));
}

// Lines written by `line` carry wall time 1000 and monotonic time `next_mono_`.
class JournalRead : public ::testing::Test {
 protected:
  std::string line(const JournalEvent& event) { return line_for(event, next_mono_, 1000); }
  // Returns a member rather than a temporary, so callers can keep the reference or call `c_str()`
  // on it safely.
  const std::filesystem::path& path() {
    path_ = tmp_ / "journal.jsonl";
    return path_;
  }
  TempDir tmp_;
  std::filesystem::path path_;
  std::uint64_t next_mono_ = 1;
};

// The last line has no line feed and breaks off inside its JSON; reading stops there with success
// and keeps the two whole lines.
TEST_F(JournalRead, TornLastLineEndsTheReadingWithSuccess) {
  const std::string a = line(RecoveryStarted{}), b = line(PauseEpochEnded{3});
  writeFile(path(), a + b + R"({"schema_version":1,"monotonic_ms":5,"wall_utc_ms":5,"type":"export_st)");
  const auto entries = read_journal(path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[1].event, JournalEvent(PauseEpochEnded{3}));
}

// Plain text, a type number just past 64 bits and a line whose string never closes are each passed
// over, and the lines after them are still read.
TEST_F(JournalRead, LinesThatCannotBeReadArePassedOverAndTheRestIsRead) {
  const std::string tag_beyond_64_bits =
      R"({"schema_version":1,"monotonic_ms":5,"wall_utc_ms":5,"type":18446744073709551616})"
      "\n";
  writeFile(path(), line(RecoveryStarted{}) + "not json at all\n" + tag_beyond_64_bits +
                        R"({"schema_version":1,"monotonic_ms":5,"wall_utc_ms":5,"type":"x","d":"â)" + "\n" +
                        line(UploadCompleted{}));
  const auto entries = read_journal(path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[0].event, JournalEvent(RecoveryStarted{}));
  EXPECT_EQ((*entries)[1].event, JournalEvent(UploadCompleted{}));
}

// Empty and whitespace-only lines, a CRLF ending, a line holding only the bytes after `a`, and a
// last line with no line feed all leave the two events readable.
TEST_F(JournalRead, BlankLinesAndLineEndingsAreTolerated) {
  std::string a = line(RecoveryStarted{});
  a.insert(a.size() - 1, "\r");  // CRLF
  std::string b = line(UploadCompleted{});
  b.pop_back();  // a last line without its line feed
  writeFile(path(), "\n   \n\t\r\n" + a + "\xE3\x80\x80\xC2\xA0\n\n" + b);
  const auto entries = read_journal(path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[1].event, JournalEvent(UploadCompleted{}));
  // An empty file is a success with no entries, not an error.
  writeFile(path(), "");
  EXPECT_TRUE(read_journal(path())->empty());
}

// A last line cut inside a multibyte character is dropped as torn; the whole lines before it still
// count.
TEST_F(JournalRead, LastLineTornInsideACharacterEndsWhatWasWritten) {
  writeFile(path(),
            line(RecoveryStarted{}) + R"({"schema_version":1,"monotonic_ms":5,"wall_utc_ms":5,"type":"x)" + "\xE2\x82");
  const auto entries = read_journal(path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1U);
  EXPECT_EQ((*entries)[0].event, JournalEvent(RecoveryStarted{}));
}

// A missing file gives the OS error, and a FIFO is refused by type before any open could block.
// When the journal cannot be read, echo risk is false.
TEST_F(JournalRead, MissingOrNonRegularJournalIsAnError) {
  const auto missing = read_journal(path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
  // A FIFO with no writer would block a plain open; it is refused at once.
  ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0);
  const auto fifo = read_journal(path());
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), "not a regular file: " + path().string());
  EXPECT_FALSE(session_echo_risk_from_journal(tmp_.path()));
}

TEST_F(JournalRead, OverlongLineIsPassedOver) {
  const std::string before = line(RecoveryStarted{});
  // A valid line made longer than the cap by blanks.
  std::string huge = line(OutputDeviceDetected{DeviceClass::BuiltInSpeakers, true});
  // Prepending `kMaxJournalLineBytes` blanks pushes the line past the cap, so it is passed over
  // and its risky output does not count.
  huge.insert(0, kMaxJournalLineBytes, ' ');
  writeFile(path(), before + huge + line(UploadCompleted{}));
  const auto entries = read_journal(path());
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 2U);
  EXPECT_EQ((*entries)[1].event, JournalEvent(UploadCompleted{}));
  EXPECT_FALSE(session_echo_risk_from_journal(tmp_.path()));
  // Only the second, normal-length line can report the risk here.
  writeFile(path(), huge + line(OutputDeviceDetected{DeviceClass::BuiltInSpeakers, true}));
  EXPECT_TRUE(session_echo_risk_from_journal(tmp_.path()));
  // At the cap exactly it still reads.
  std::string at_cap = line(UploadCompleted{});
  // `size() - 1` leaves out the line feed. For a 100-byte line, cap - 99 blanks make its content
  // exactly the cap, so the cap counts bytes without the line feed.
  at_cap.insert(0, kMaxJournalLineBytes - (at_cap.size() - 1), ' ');
  writeFile(path(), before + at_cap);
  EXPECT_EQ(read_journal(path())->size(), 2U);
}

class EchoRisk : public JournalRead {
 protected:
  // Replaces the whole journal with `text` and asks the query for the session directory.
  bool risk_of(const std::string& text) {
    writeFile(path(), text);
    return session_echo_risk_from_journal(tmp_.path());
  }
};

// The risk holds if any output event flags it, whatever comes later. A `DeviceChanged` event is
// not an output event, even with a speaker class.
TEST_F(EchoRisk, AnyRiskyOutputCounts) {
  const std::string safe = line(OutputDeviceDetected{DeviceClass::HeadphoneJack, false});
  const std::string risky_change = line(OutputDeviceChanged{DeviceClass::BuiltInSpeakers, true});
  const std::string safe_change = line(OutputDeviceChanged{DeviceClass::HeadphoneJack, false});
  EXPECT_FALSE(risk_of(safe + safe_change));
  EXPECT_TRUE(risk_of(safe + risky_change));
  EXPECT_TRUE(risk_of(risky_change + safe_change));  // a later safe device does not withdraw it
  EXPECT_TRUE(risk_of(line(OutputDeviceDetected{DeviceClass::BuiltInSpeakers, true})));
  EXPECT_FALSE(risk_of(line(DeviceChanged{"mic", std::nullopt, DeviceClass::BuiltInSpeakers})));
}

// A risky line still counts beside torn tails, garbage, invalid bytes and a broken line closed by
// a later append. With no journal at all there is no risk.
TEST_F(EchoRisk, NoBadLineHidesTheRisk) {
  const std::string risky = line(OutputDeviceChanged{DeviceClass::BuiltInSpeakers, true});
  EXPECT_TRUE(risk_of(risky + R"({"schema_version":1,"monotonic_ms":5,"wal)"));  // torn tail
  EXPECT_TRUE(risk_of("garbage\n" + risky));
  EXPECT_TRUE(risk_of(risky + "\xFF\n"));
  EXPECT_TRUE(risk_of(risky + "{\"type\":\"x\",\"device\":\"Caf\xC3"));    // torn inside a character
  EXPECT_TRUE(risk_of("{\"type\":\"x\",\"device\":\"Caf\xC3\n" + risky));  // and closed by a later append
  std::filesystem::remove(path());
  EXPECT_FALSE(session_echo_risk_from_journal(tmp_.path()));
}

// The flag decides, not the class: unknown classes and a repeated key still count when it is true.
TEST_F(EchoRisk, AnOutputOfAClassThisReaderDoesNotKnowOrWithARepeatedKeyStillCounts) {
  const std::string head = R"({"schema_version":1,"monotonic_ms":5,"wall_utc_ms":1000,)";
  EXPECT_TRUE(risk_of(head + R"("type":"output_device_detected","device_class":"airplay_output","echo_risk":true})"
                             "\n"));
  EXPECT_TRUE(risk_of(head + R"("type":"output_device_detected","device_class":"headphones","echo_risk":true})"
                             "\n"));
  EXPECT_TRUE(risk_of(head + R"("type":"output_device_detected","device_class":"built_in_speakers",)"
                             R"("device_class":"built_in_speakers","echo_risk":true})"
                             "\n"));
  EXPECT_TRUE(risk_of(head + R"("type":"output_device_changed","device_class":"car_play","echo_risk_after":true})"
                             "\n"));
  // The flag itself must say so.
  EXPECT_FALSE(risk_of(head + R"("type":"output_device_detected","device_class":"headphones","echo_risk":false})"
                              "\n"));
  // For a change event only `echo_risk_after` is read, so an `echo_risk` key on it does not count.
  EXPECT_FALSE(risk_of(head + R"("type":"output_device_changed","device_class":"headphones","echo_risk":true})"
                              "\n"));
}

// One journal line of `event` at a wall time.
std::string at(std::int64_t wall, const JournalEvent& event) {
  // Sets only the schema version, wall time and event; the span and pause queries below work from
  // wall times.
  JournalEntry entry;
  entry.schema_version = 1;
  entry.wall_utc_ms = wall;
  entry.event = event;
  return *format_entry(entry);
}

TEST_F(JournalRead, TheRecordingSpansItsOwnEventsOnly) {
  writeFile(path(), at(1000, SessionCreated{"s", true, true}));
  // A span needs at least a start and an end, so one event alone gives `nullopt`.
  EXPECT_EQ(journal_recording_span_ms(tmp_.path()), std::nullopt);  // one line spans nothing
  // What the host journals after the recording (an export, an upload that
  // failed hours later, a recovery, a cleanup) is no time of it.
  writeFile(path(), at(500, RecoveryStarted{}) + at(1000, SessionCreated{"s", true, true}) +
                        at(6000, SegmentClosed{"mic", 1, 120000, 5000, 240068}) + at(7000, HelperExited{0}) +
                        at(9000, ExportStarted{ExportMethod::FallbackCaf}) +
                        at(90000, UploadFailed{"offline", 1, true}) + at(43'200'000, SourceCleanupCompleted{}));
  // The span runs from `SessionCreated` at 1000 to `HelperExited` at 7000, 6000 ms. The recovery
  // before it and the export, upload and cleanup after it are ignored.
  EXPECT_EQ(journal_recording_span_ms(tmp_.path()), 6000U);
  writeFile(path(), at(1000, SessionCreated{"s", true, true}) + at(7000, HelperExited{0}) +
                        at(9000, RecoveryStarted{}) + at(43'200'000, UploadFailed{"offline", 1, true}));
  EXPECT_EQ(journal_recording_span_ms(tmp_.path()), 6000U);
  // Pauses are no recording time, nor is a last pause the recording ended in.
  writeFile(path(), at(1000, SessionCreated{"s", true, true}) + at(3000, PauseEpochStarted{1, 2000}) +
                        at(4500, PauseEpochEnded{1}) + at(7000, PauseEpochStarted{2, 4500}) +
                        at(9000, HelperExited{0}));
  // From 1000 to 9000 is 8000 ms, less the 1500 ms pause and the 2000 ms from 7000 to the helper's
  // exit, leaving 4500 ms.
  EXPECT_EQ(journal_recording_span_ms(tmp_.path()), 8000U - 1500 - 2000);
}

TEST_F(JournalRead, PauseLinesTheOthersContradictAreLeftOutAndSaid) {
  // Epoch 1 written twice; epoch 2's end lost, so epoch 3 starts while it is
  // open; epoch 8's lines come before epoch 4's start, yet it ends after it.
  writeFile(path(), at(1000, SessionCreated{"s", true, true}) + at(3000, PauseEpochStarted{1, 2000}) +
                        at(3000, PauseEpochStarted{1, 2000}) + at(4500, PauseEpochEnded{1}) +
                        at(4500, PauseEpochEnded{1}) + at(6000, PauseEpochStarted{2, 3500}) +
                        at(9000, PauseEpochStarted{3, 5000}) + at(9500, PauseEpochEnded{3}) +
                        at(9700, PauseEpochEnded{7}) + at(10000, PauseEpochStarted{8, 5400}) +
                        at(10900, PauseEpochEnded{8}) + at(10700, PauseEpochStarted{4, 5900}) +
                        at(11000, PauseEpochEnded{4}) + at(12000, HelperExited{0}));
  // Each kept pause keeps its start and end wall times, its epoch and the started event's second
  // value. Every contradicted epoch is listed once with the reason it was left out.
  const auto times = journal_recording_times(tmp_.path());
  ASSERT_TRUE(times);
  EXPECT_EQ(times->pauses,
            (std::vector<JournalPause>{{3000, 4500, 1, 2000}, {9000, 9500, 3, 5000}, {10700, 11000, 4, 5900}}));
  // Epoch 8 starts at 10000, but epoch 4 starts at 10700 before 8 ends at 10900, so 8 is dropped
  // and 4 is kept.
  EXPECT_EQ(times->left_out,
            (std::vector<JournalPauseLeftOut>{{1, "is started twice; the second start is left out"},
                                              {2, "has no end before epoch 3 starts; it is left out"},
                                              {7, "ends while no such epoch is open; the end is left out"},
                                              {8, "has no end before epoch 4 starts; it is left out"}}));
}

// A symlinked journal is not read: `journal_left_out` names the reason, and the risk in the linked
// file is not reported.
TEST_F(EchoRisk, AJournalThatIsALinkIsNotTheSessionsOwn) {
  const auto outside = tmp_ / "elsewhere.jsonl";
  writeFile(outside, line(OutputDeviceDetected{DeviceClass::BuiltInSpeakers, true}));
  std::filesystem::create_symlink(outside, path());
  EXPECT_EQ(journal_left_out(tmp_.path()), std::optional<std::string>("a symbolic link"));
  EXPECT_FALSE(session_echo_risk_from_journal(tmp_.path()));
}

}  // namespace
}  // namespace recorder::journal
