#pragma once
// What the generated damage tests read of a kelvaro run: its warnings, which
// of them name a segment, and what it left beside the session.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "segment_format/segment_format.h"
#include "tests/bin/kelvaro/kelvaro_session.h"

namespace kelvarotest {

// A number from the environment; nothing when unset or empty.
inline std::optional<std::uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  return std::stoull(text);
}

// The seeds one of `shards` shards runs: seed `one_var` alone when set (in
// its shard, s % shards), else 1..`all_var` (default `defaults`), seed s in
// shard s % shards.
inline std::vector<std::uint64_t> shard_seeds(std::uint64_t shard, std::uint64_t shards, const char* one_var,
                                              const char* all_var, std::uint64_t defaults) {
  std::vector<std::uint64_t> seeds;
  if (const auto one = env_number(one_var)) {
    if (*one % shards == shard) seeds.push_back(*one);
    return seeds;
  }
  const std::uint64_t total = env_number(all_var).value_or(defaults);
  for (std::uint64_t seed = shard == 0 ? shards : shard; seed <= total; seed += shards) seeds.push_back(seed);
  return seeds;
}

// Fails the running test with a seed's failed checks and its report.
inline void report_seed_failures(const char* label, std::uint64_t seed, const std::vector<std::string>& failures,
                                 const std::string& report) {
  if (failures.empty()) return;
  std::string text;
  for (const auto& f : failures) text += "  " + f + "\n";
  ADD_FAILURE() << label << " seed " << seed << " failed:\n" << text << report;
}

// The draws of a seeded damage generator.
class Random {
 public:
  explicit Random(std::uint64_t seed) : gen_(seed) {}
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    return lo + static_cast<std::int64_t>(gen_() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  bool percent(int p) { return between(1, 100) <= p; }

 private:
  std::mt19937_64 gen_;
};

// The entries under `root` but outside `session`, recursively, with their sizes.
inline std::string outside_entries(const fs::path& root, const fs::path& session) {
  std::ostringstream out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == session) {
      it.disable_recursion_pending();
      continue;
    }
    out << it->path().string() << " " << (it->is_regular_file() ? static_cast<std::int64_t>(it->file_size()) : -1)
        << "\n";
  }
  return out.str();
}

// The texts on a run's "warnings=" line, less the plain resampling notes: a
// session at another rate has one for every segment read, and they name no damage.
inline std::vector<std::string> warning_texts(const testsupport::RunResult& r) {
  const std::string line = value_of(r, "warnings");
  std::vector<std::string> out;
  if (line.empty()) return out;
  const auto list = nlohmann::json::parse(line, nullptr, false);
  if (!list.is_array()) return {line};
  for (const auto& w : list) {
    if (!w.is_string()) continue;
    const auto text = w.get<std::string>();
    if (text.rfind("resampled_segment:", 0) != 0) out.push_back(text);
  }
  return out;
}

// Some warning names the segment: "<source> segment <k>", a range
// "<source> segments a-b" holding k, or its file's path.
inline bool named(const std::vector<std::string>& warnings, const std::string& source, std::uint64_t index,
                  const std::vector<std::uint64_t>& file_indices) {
  const std::regex one("\\b" + source + " segment (\\d+)(?!\\d)");
  const std::regex range("\\b" + source + " segments (\\d+)-(\\d+)");
  for (const auto& w : warnings) {
    for (auto it = std::sregex_iterator(w.begin(), w.end(), one); it != std::sregex_iterator(); ++it) {
      const auto n = std::stoull((*it)[1].str());
      if (n == index || std::find(file_indices.begin(), file_indices.end(), n) != file_indices.end()) return true;
    }
    for (auto it = std::sregex_iterator(w.begin(), w.end(), range); it != std::sregex_iterator(); ++it) {
      if (std::stoull((*it)[1].str()) <= index && index <= std::stoull((*it)[2].str())) return true;
    }
    for (const auto file : file_indices) {
      if (w.find(source + "/" + segment_format::file_name(file)) != std::string::npos) return true;
    }
  }
  return false;
}

// A checkpoint's UTC time as the helper writes it: "YYYY-MM-DDTHH:MM:SS.mmmZ".
inline std::string iso_utc(std::int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace kelvarotest
