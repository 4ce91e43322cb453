/*
 * Helpers for the segment files of one source. They name segments and their sidecars, find the
 * highest segment index in a directory, encode channel 0 of a float32 buffer as little-endian
 * 16-bit samples, and derive checkpoint times. writeCheckpointSidecarAt writes the sidecar JSON
 * into a temporary file and renames it over the sidecar. writeFully is the write loop that the
 * sidecar and the segment writer both use.
 */
#include "helper/core/segments/caf_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace helper {
namespace {

// A dot counts only after the last slash: "a.b/001" is returned whole and "d/001.caf" becomes
// "d/001".
std::string stripExtension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

// The index of a name made of decimal digits and ".caf".
std::optional<int64_t> indexOfSegmentName(const std::string& name) {
  size_t digits = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
  // At most 18 digits keeps std::stoll within int64 range. The rest of the name must be exactly
  // ".caf", so "12.caf.tmp" and "12.checkpoint" are rejected.
  if (digits == 0 || digits > 18 || name.compare(digits, std::string::npos, ".caf") != 0) return std::nullopt;
  return std::stoll(name.substr(0, digits));
}

// A directory or link named like a segment is no segment.
bool isRegularFile(DIR* d, const dirent& e) {
  // The entry type is used when the file system fills it in. For DT_UNKNOWN, lstat-style fstatat
  // decides, so a link to a regular file is still rejected.
  if (e.d_type != DT_UNKNOWN) return e.d_type == DT_REG;
  struct stat st {};
  return ::fstatat(::dirfd(d), e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

std::string errnoText(int err) { return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")"; }

}  // namespace

std::array<uint8_t, segment_format::kHeaderBytes> buildCafHeader(double sampleRate) {
  // The data chunk size is the run-to-end-of-file marker, so the header never has to be rewritten
  // as frames arrive.
  return segment_format::header(sampleRate, segment_format::kDataSizeToEndOfFile);
}

int16_t saturateToInt16(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 1.0f) return 32767;
  if (x <= -1.0f) return -32768;
  // Truncation toward zero: 0.5f gives 16383 (16383.5) and -0.5f gives -16383.
  return static_cast<int16_t>(x * 32767.0f);
}

void convertFloat32ToInt16(const platform::audio::PCMBuffer& buffer, std::vector<uint8_t>& out) {
  const uint32_t n = buffer.frameLength();
  // Sized and zeroed before any format check, so every early return leaves frameLength frames of
  // silence.
  out.assign(static_cast<size_t>(n) * 2, 0);
  const auto& format = buffer.format();
  if (format.commonFormat() != platform::audio::CommonFormat::pcmFloat32) return;
  const uint32_t channels = format.channelCount();
  const float* samples = nullptr;
  size_t stride = 1;
  if (format.isInterleaved()) {
    if (buffer.blockCount() > 0) samples = static_cast<const float*>(buffer.block(0).data);
    // With interleaved data, channel 0 of frame i is at samples[i * channels]; for stereo, frame 3
    // is read from samples[6].
    stride = channels;
  } else if (float* const* data = buffer.floatChannelData()) {
    samples = data[0];
  }
  if (samples == nullptr || channels == 0) return;
  uint8_t* o = out.data();
  for (uint32_t i = 0; i < n; ++i) {
    // Low byte first: -1 becomes 0xFFFF, giving bytes FF FF, and 256 gives 00 01.
    const auto v = static_cast<uint16_t>(saturateToInt16(samples[i * stride]));
    o[2 * i] = static_cast<uint8_t>(v);
    o[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

std::string segmentSourceSubdir(const std::string& source) { return source == "mic" ? "mic" : "system"; }

std::string segmentFileName(int64_t index) { return segment_format::file_name(static_cast<uint64_t>(index)); }

std::string checkpointPathFor(const std::string& segmentPath) { return stripExtension(segmentPath) + ".checkpoint"; }

std::string checkpointTempPathFor(const std::string& segmentPath) { return checkpointPathFor(segmentPath) + ".tmp"; }

std::string lastNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t highestSegmentIndexIn(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened counts as holding no segment.
  if (fd < 0) return 0;
  const int64_t highest = highestSegmentIndexInDirectory(fd);
  ::close(fd);
  return highest;
}

int64_t highestSegmentIndexInDirectory(int dirFd) {
  // A descriptor of its own, so that the listing neither moves nor closes
  // the caller's.
  const int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return 0;
  }
  int64_t highest = 0;
  while (const dirent* e = ::readdir(d)) {
    // The name is parsed first and compared with the current best, so the file type is checked
    // (possibly with a stat) only for names that would raise the result.
    if (auto index = indexOfSegmentName(e->d_name); index && *index > highest && isRegularFile(d, *e)) {
      highest = *index;
    }
  }
  ::closedir(d);
  return highest;
}

nlohmann::ordered_json CheckpointSidecar::toJson() const {
  namespace key = segment_format::sidecar_key;
  nlohmann::ordered_json j;
  // Keys come as string_view and are turned into strings for the ordered JSON, which keeps them in
  // insertion order.
  const auto set = [&j](std::string_view k, const auto& value) { j[std::string(k)] = value; };
  set(key::kSchemaVersion, segment_format::kSidecarSchemaVersion);
  set(key::kSegmentIndex, segmentIndex);
  set(key::kFramesWritten, framesWritten);
  set(key::kByteOffset, byteOffset());
  set(key::kWallTimeMsAtCheckpoint, wallTimeMsAtCheckpoint);
  set(key::kAudioTimeMsAtCheckpoint, audioTimeMsAtCheckpoint);
  set(key::kCheckpointAtUtc, checkpointAtUtc);
  return j;
}

int64_t checkpointAudioTimeMs(int64_t frames, double canonicalRate) {
  // A NaN rate fails the first test, and a rate at or above about 9.2e18 would not fit in int64;
  // both give 0.
  if (!(canonicalRate >= 1.0) || canonicalRate >= 9.2e18) return 0;
  // Example: 100000 frames at 48000 Hz gives 2 * 1000 + 4000 * 1000 / 48000 = 2000 + 83 = 2083 ms.
  const auto rate = static_cast<int64_t>(canonicalRate);
  // Split so that frames * 1000 cannot overflow; same as truncating division.
  return frames / rate * 1000 + frames % rate * 1000 / rate;
}

std::string formatUtcIso8601Ms(int64_t epochMs) {
  int64_t secs = epochMs / 1000;
  int64_t ms = epochMs % 1000;
  // C++ division truncates toward zero, so a negative remainder is moved into the previous second:
  // -1 ms becomes 1969-12-31T23:59:59.999Z.
  if (ms < 0) {
    ms += 1000;
    secs -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

size_t writeFully(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < len) {
    // Each pass writes only the part that is still unwritten.
    const ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done;
    }
    if (n == 0) {
      // A write that makes no progress would loop forever, so it is turned into an I/O error.
      errno = EIO;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

std::optional<std::string> writeCheckpointSidecarFile(const std::string& segmentPath,
                                                      const CheckpointSidecar& sidecar) {
  // In the working directory the segment path both locates the files and names them in any error.
  return writeCheckpointSidecarAt(AT_FDCWD, segmentPath, segmentPath, sidecar);
}

std::optional<std::string> writeCheckpointSidecarAt(int dirFd, const std::string& segmentName,
                                                    const std::string& shownSegmentPath,
                                                    const CheckpointSidecar& sidecar) {
  const std::string finalName = checkpointPathFor(segmentName);
  const std::string tmpName = checkpointTempPathFor(segmentName);
  const std::string finalPath = checkpointPathFor(shownSegmentPath);
  const std::string tmpPath = checkpointTempPathFor(shownSegmentPath);
  // Two-space indentation and a final newline.
  const std::string bytes = sidecar.toJson().dump(2) + "\n";

  // O_NOFOLLOW refuses a link at the temporary name, and O_TRUNC clears a temporary file left by
  // an earlier failed attempt.
  const int fd = ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + tmpPath + ": " + errnoText(errno);
  const size_t written = writeFully(fd, bytes.data(), bytes.size());
  // Saved at once, because close below can overwrite errno.
  const int writeErr = errno;
  // A close can report a delayed write error (quota, network file system).
  const bool closed = ::close(fd) == 0;
  const int closeErr = errno;
  if (written != bytes.size() || !closed) {
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    // The write's error is reported if the write fell short; otherwise the error is close's.
    return "cannot write " + tmpPath + ": " + errnoText(written != bytes.size() ? writeErr : closeErr);
  }
  // The rename replaces any existing sidecar in one step, so it is either the old contents or the
  // new.
  if (::renameat(dirFd, tmpName.c_str(), dirFd, finalName.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirFd, tmpName.c_str(), 0);
    return "cannot rename " + tmpPath + " to " + finalPath + ": " + errnoText(err);
  }
  return std::nullopt;
}

}  // namespace helper
