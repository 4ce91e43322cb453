#include "tests/bin/kelvaro_real/real_sessions.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "segment_format/segment_format.h"
#include "tests/support/process.h"
#include "tests/support/sim_world.h"
#include "tests/support/temp_dir.h"

namespace kelvarotest::real {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Every device hears or plays noise of its own, so that any stretch of a
// segment's samples is found in one place of a timeline only.
json noise(double amplitude, int seed) { return {{"type", "noise"}, {"amplitude", amplitude}, {"seed", seed}}; }
json mic() {
  json d = testsupport::builtInMic();
  d["signal"] = noise(0.1, 11);
  return d;
}
json speakers() { return testsupport::outputDevice("Speakers", "MacBook Pro Speakers", {{"signal", noise(0.3, 22)}}); }
json headphones() {
  return testsupport::outputDevice("Headphones", "External Headphones",
                                   {{"data_source", "hdpn"}, {"signal", noise(0.3, 33)}});
}
// A headset the default input may switch to, hearing noise of its own.
json headset() {
  return {{"uid", "Headset"},    {"name", "Bluetooth Headset"}, {"transport", "blue"},     {"nominal_rate", 24000},
          {"input_channels", 1}, {"output_channels", 2},        {"signal", noise(0.1, 44)}};
}
// The mic hears the speakers' echo too, as a laptop's does; `extra` devices
// come after the built-in ones, so that none of them is a fallback default.
json world(json events, json extra = json::array()) {
  json devices = json::array({mic(), speakers(), headphones()});
  for (auto& d : extra) devices.push_back(std::move(d));
  json w = testsupport::worldWithBuiltInDefaults(std::move(devices), std::move(events));
  w["audio"]["echo"] = {{"delay_ms", 40}, {"gain", 0.3}, {"inputs", {"Mic"}}};
  return w;
}
json at(std::int64_t ms, const std::string& action, json fields) { return testsupport::worldEvent(ms, action, fields); }

struct HostStep {
  std::int64_t at_ms = 0;
  std::string command;  // "pause", "resume", "stop" or "kill"
};

struct Plan {
  std::string name;
  bool mic = true;
  bool system = true;
  std::uint32_t rate = 24000;
  json scenario;
  std::vector<HostStep> steps;  // in time order
  // Killed this long after the system's second segment opens (a device
  // switch), when set.
  std::optional<std::int64_t> kill_after_switch_ms;
  std::optional<std::uint32_t> segment_seconds;  // the helper's default when unset
  std::string switched_source = "system";        // whose second segment the kill waits for
  std::int64_t switch_at_ms = 0;                 // the kill waits for a segment opened after this
};

constexpr std::uint64_t kDefaultSeed = 1;

// The seed every drawn time of the plans comes from: VR_REAL_RECORDING_SEED
// when set, so that a recording run can be drawn again; nothing when that
// is not a number.
std::optional<std::uint64_t> recording_seed() {
  const char* text = std::getenv("VR_REAL_RECORDING_SEED");
  if (text == nullptr || *text == '\0') return kDefaultSeed;
  std::uint64_t seed = 0;
  const auto end = text + std::strlen(text);
  const auto [at, error] = std::from_chars(text, end, seed);
  if (error != std::errc{} || at != end) return std::nullopt;
  return seed;
}

// How many plans each seed draws (the cache variable VR_REAL_DRAWN_PLANS: see tests/CMakeLists.txt).
constexpr std::size_t kDrawnPlans = VR_REAL_DRAWN_PLANS;
constexpr std::array<std::uint32_t, 8> kCanonicalRates{8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// One whole plan drawn from `gen`: the rate, the sources, the segment
// length, the pauses (some during a device change), the device changes,
// stalls, drift and jitter, and how the session ends. Every draw is made
// whatever the earlier ones gave, so that a plan's shape does not steer
// how many numbers the next one takes.
// The shape of a drawn plan that every seed's plans hold in the same
// shares, so that any seed records each kind: which sources, the rate, and
// how it ends.
enum class Ending { Stopped, Killed, KilledPaused, KilledAfterSwitch };
struct Shape {
  bool mic = true, system = true;
  std::uint32_t rate = 24000;
  Ending ending = Ending::Stopped;
};

std::vector<Shape> drawn_shapes(std::uint64_t seed) {
  std::seed_seq seeds{seed, std::uint64_t{0}};
  std::mt19937_64 gen(seeds);
  std::vector<std::pair<bool, bool>> sources(kDrawnPlans, {true, true});
  for (std::size_t i = 0; i < kDrawnPlans / 6; ++i) {
    sources[i] = {true, false};
    sources[kDrawnPlans / 6 + i] = {false, true};
  }
  std::vector<Ending> endings(kDrawnPlans, Ending::Stopped);
  for (std::size_t i = 0; i < kDrawnPlans / 8; ++i) {
    endings[i] = Ending::Killed;
    endings[kDrawnPlans / 8 + i] = Ending::KilledPaused;
    endings[2 * kDrawnPlans / 8 + i] = Ending::KilledAfterSwitch;
  }
  std::shuffle(sources.begin(), sources.end(), gen);
  std::shuffle(endings.begin(), endings.end(), gen);
  std::vector<Shape> out(kDrawnPlans);
  for (std::size_t i = 0; i < kDrawnPlans; ++i) {
    out[i] = {sources[i].first, sources[i].second, kCanonicalRates[i % kCanonicalRates.size()], endings[i]};
  }
  std::shuffle(out.begin(), out.end(), gen);
  return out;
}

Plan drawn_plan(std::mt19937_64& gen, std::size_t number, const Shape& shape) {
  const auto between = [&gen](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
  };
  const auto chance = [&gen](double p) { return std::bernoulli_distribution(p)(gen); };
  // Log-uniform: as many 30-300 ms pauses as 0.3-3 s ones.
  const auto log_between = [&gen](double lo, double hi) {
    return static_cast<std::int64_t>(std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(gen)));
  };
  Plan plan;
  char name[16];
  std::snprintf(name, sizeof name, "drawn-%02zu", number);
  plan.name = name;
  plan.rate = shape.rate;
  plan.mic = shape.mic;
  plan.system = shape.system;
  // Only a backstop past 30 s: segments rotate when full.
  static constexpr std::array<std::uint32_t, 3> kSegmentSeconds{1, 5, 30};
  plan.segment_seconds = kSegmentSeconds[static_cast<std::size_t>(between(0, kSegmentSeconds.size() - 1))];
  // Some run past two full segments where a full one is short enough to.
  const bool past_two_full = chance(0.4) && plan.rate >= 44100;

  // The recording: up to 8 pauses, each after at least 400 ms of audio.
  const auto pause_count = between(0, 8);
  std::int64_t t = between(1000, 3000);
  struct Span {
    std::int64_t start, end;
  };
  std::vector<Span> pauses;
  for (std::int64_t i = 0; i < pause_count; ++i) {
    const auto length = chance(0.15) ? between(3000, 8500) : log_between(30, 3000);
    pauses.push_back({t, t + length});
    t += length + between(400, 2500);
  }
  std::int64_t end = std::max<std::int64_t>(t + between(500, 3000), 6000);
  const std::int64_t full_ms = static_cast<std::int64_t>(segment_format::kFramesPerSegment) * 1000 / plan.rate;
  std::int64_t paused_ms = 0;
  for (const auto& p : pauses) paused_ms += p.end - p.start;
  const auto extra_ms = between(1000, 3000);
  if (past_two_full) end = std::max(end, 2 * full_ms + paused_ms + extra_ms);

  // The devices: drift on the mic and the speakers, jitter on their stamps.
  json mic_device = mic();
  json speakers_device = speakers();
  json headphones_device = headphones();
  json headset_device = headset();
  static constexpr std::array<std::uint32_t, 4> kHeadsetRates{16000, 24000, 44100, 48000};
  headset_device["nominal_rate"] = kHeadsetRates[static_cast<std::size_t>(between(0, kHeadsetRates.size() - 1))];
  for (json* d : {&mic_device, &speakers_device, &headphones_device}) {
    const auto ppm = between(-300, 300);
    if (chance(0.5)) (*d)["actual_rate"] = (*d)["nominal_rate"].get<double>() * (1 + static_cast<double>(ppm) * 1e-6);
    if (chance(0.4)) (*d)["timestamp_jitter_ms"] = static_cast<double>(between(1, 20)) / 10;
    if (chance(0.3)) (*d)["buffer_frames"] = std::array<int, 3>{256, 480, 1024}[between(0, 2)];
  }

  // Device changes at random instants, some inside a pause.
  const auto instant = [&] {
    if (!pauses.empty() && chance(0.3)) {
      const auto& p = pauses[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(pauses.size()) - 1))];
      return between(p.start, p.end);
    }
    return between(500, end - 500);
  };
  json events = json::array();
  json extra = json::array();
  bool output_switched = false, input_switched = false;
  std::int64_t first_output_switch = INT64_MAX, first_input_switch = INT64_MAX;
  const auto changes = between(0, 4);
  const bool switch_for_kill = shape.ending == Ending::KilledAfterSwitch;
  for (std::int64_t i = 0; i < changes + (switch_for_kill ? 1 : 0); ++i) {
    const auto at_ms = instant();
    const auto drawn_change = between(0, 5);
    // The kill after a switch needs a switch of a source it records.
    const auto change = i < changes ? drawn_change : plan.system ? 0 : 1;
    switch (change) {
      case 0:
        events.push_back(at(at_ms, "set_default_output", {{"device", "Headphones"}}));
        if (chance(0.5))
          events.push_back(at(at_ms + between(500, 4000), "set_default_output", {{"device", "Speakers"}}));
        output_switched = true;
        first_output_switch = std::min(first_output_switch, at_ms);
        break;
      case 1:
        if (!input_switched) extra.push_back(headset_device);
        events.push_back(at(at_ms, "set_default_input", {{"device", "Headset"}}));
        input_switched = true;
        first_input_switch = std::min(first_input_switch, at_ms);
        break;
      case 2:
        events.push_back(at(at_ms, "remove_device", {{"device", "Mic"}}));
        events.push_back(at(at_ms + between(200, 1500), "add_device", {{"device", mic_device}}));
        break;
      case 3:
        events.push_back(at(at_ms, "set_nominal_rate", {{"device", "Speakers"}, {"rate", 44100}}));
        events.push_back(
            at(at_ms + between(1000, 4000), "set_nominal_rate", {{"device", "Speakers"}, {"rate", 48000}}));
        break;
      default: {
        static constexpr std::array<const char*, 3> kStalled{"Mic", "Speakers", "Headphones"};
        events.push_back(at(
            at_ms, "stall",
            {{"device", kStalled[static_cast<std::size_t>(between(0, 2))]}, {"duration_ms", log_between(50, 2500)}}));
      }
    }
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const json& a, const json& b) { return a["at_ms"].get<double>() < b["at_ms"].get<double>(); });
  json devices = json::array({mic_device, speakers_device, headphones_device});
  json w = testsupport::worldWithBuiltInDefaults(std::move(devices), std::move(events));
  w["audio"]["echo"] = {{"delay_ms", 40}, {"gain", 0.3}, {"inputs", {"Mic"}}};
  for (auto& d : extra) w["audio"]["devices"].push_back(std::move(d));
  plan.scenario = std::move(w);

  // How it ends: stopped, or killed at random, while paused, or just after
  // a switch.
  std::optional<std::int64_t> kill_ms;
  const bool after_switch = shape.ending == Ending::KilledAfterSwitch;
  const auto random_kill = between(end / 3, end);
  if (shape.ending == Ending::Killed || (shape.ending == Ending::KilledPaused && pauses.empty())) kill_ms = random_kill;
  if (shape.ending == Ending::KilledPaused && !pauses.empty()) {
    // Killed in one of its pauses: the recording never resumes.
    const auto& in = pauses[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(pauses.size()) - 1))];
    kill_ms = between(in.start + 10, std::max(in.start + 20, in.end));
  }
  const auto kill_after_switch = between(0, 600);
  for (const auto& p : pauses) {
    if (kill_ms && p.start >= *kill_ms) break;
    plan.steps.push_back({p.start, "pause"});
    if (kill_ms && p.end >= *kill_ms) break;
    plan.steps.push_back({p.end, "resume"});
  }
  plan.steps.push_back({kill_ms.value_or(end), kill_ms ? "kill" : "stop"});
  if (after_switch) {
    plan.switched_source = output_switched && plan.system ? "system" : "mic";
    plan.kill_after_switch_ms = kill_after_switch;
    plan.switch_at_ms = plan.switched_source == "system" ? first_output_switch : first_input_switch;
  }
  return plan;
}

std::vector<Plan> plans(std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  const auto between = [&gen](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(gen);
  };
  std::vector<Plan> out;
  // More than two full segments at 24 kHz: each source rotates at 30 s and
  // 60 s on its own.
  out.push_back({"long", true, true, 24000, world(json::array()), {{63000, "stop"}}, {}, {}, "system"});
  // Rotations every 15 s at 48 kHz, between two pauses.
  out.push_back({"rate48",
                 true,
                 true,
                 48000,
                 world(json::array()),
                 {{5000, "pause"}, {6200, "resume"}, {11000, "pause"}, {11800, "resume"}, {19000, "stop"}},
                 {},
                 {},
                 "system"});
  // Rotations every 7.5 s at 96 kHz; the speakers stall for 2 s: silence.
  out.push_back({"rate96",
                 true,
                 true,
                 96000,
                 world(json::array({at(6000, "stall", {{"device", "Speakers"}, {"duration_ms", 2000}})})),
                 {{17000, "stop"}},
                 {},
                 {},
                 "system"});
  // An output switch rotates the system source alone.
  out.push_back({"switch",
                 true,
                 true,
                 24000,
                 world(json::array({at(4000, "set_default_output", {{"device", "Headphones"}})})),
                 {{9000, "pause"}, {10000, "resume"}, {14000, "stop"}},
                 {},
                 {},
                 "system"});
  // The mic unplugged and back rotates the mic alone.
  out.push_back({"reconnect",
                 true,
                 true,
                 24000,
                 world(json::array(
                     {at(4000, "remove_device", {{"device", "Mic"}}), at(5000, "add_device", {{"device", mic()}})})),
                 {{13000, "stop"}},
                 {},
                 {},
                 "system"});
  // One source: the mic, stalled for 2 s, with a pause.
  out.push_back({"mic-only",
                 true,
                 false,
                 24000,
                 world(json::array({at(3000, "stall", {{"device", "Mic"}, {"duration_ms", 2000}})})),
                 {{7000, "pause"}, {8000, "resume"}, {12000, "stop"}},
                 {},
                 {},
                 "system"});
  // The other source alone, at 48 kHz, with a pause.
  out.push_back({"system-only",
                 false,
                 true,
                 48000,
                 world(json::array()),
                 {{4000, "pause"}, {5000, "resume"}, {10000, "stop"}},
                 {},
                 {},
                 "system"});
  // Killed just after an output switch.
  out.push_back({"kill-switch",
                 true,
                 true,
                 24000,
                 world(json::array({at(between(3000, 4500), "set_default_output", {{"device", "Headphones"}})})),
                 {{12000, "kill"}},
                 between(0, 600),
                 {},
                 "system"});
  // Killed at a random instant after a pause.
  out.push_back({"kill-random",
                 true,
                 true,
                 24000,
                 world(json::array()),
                 {{3000, "pause"}, {4000, "resume"}, {between(5000, 11000), "kill"}},
                 {},
                 {},
                 "system"});
  // Rates that are no multiple of the timeline's, each with a pause.
  out.push_back({"rate16",
                 true,
                 true,
                 16000,
                 world(json::array()),
                 {{4000, "pause"}, {5000, "resume"}, {10000, "stop"}},
                 {},
                 {},
                 "system"});
  out.push_back({"rate44",
                 true,
                 true,
                 44100,
                 world(json::array()),
                 {{4000, "pause"}, {5000, "resume"}, {11000, "stop"}},
                 {},
                 {},
                 "system"});
  // The default input switches to a headset at 24 kHz: the mic rotates alone
  // onto it, then both pause.
  out.push_back({"headset44",
                 true,
                 true,
                 44100,
                 world(json::array({at(3500, "set_default_input", {{"device", "Headset"}})}), json::array({headset()})),
                 {{7000, "pause"}, {8000, "resume"}, {12000, "stop"}},
                 {},
                 {},
                 "system"});
  // The mic unplugged and back at 96 kHz, then a pause.
  out.push_back({"unplug96",
                 true,
                 true,
                 96000,
                 world(json::array(
                     {at(3000, "remove_device", {{"device", "Mic"}}), at(4000, "add_device", {{"device", mic()}})})),
                 {{6500, "pause"}, {7500, "resume"}, {11000, "stop"}},
                 {},
                 {},
                 "system"});
  // The speakers' own rate changes and changes back: the system source
  // rotates alone twice while the mic records on.
  out.push_back({"output-rate",
                 true,
                 true,
                 24000,
                 world(json::array({at(3500, "set_nominal_rate", {{"device", "Speakers"}, {"rate", 44100}}),
                                    at(8000, "set_nominal_rate", {{"device", "Speakers"}, {"rate", 48000}})})),
                 {{12000, "stop"}},
                 {},
                 {},
                 "system"});
  // The default output switches while both sources are paused.
  out.push_back({"switch-paused",
                 true,
                 true,
                 24000,
                 world(json::array({at(4500, "set_default_output", {{"device", "Headphones"}})})),
                 {{4000, "pause"}, {5500, "resume"}, {10000, "stop"}},
                 {},
                 {},
                 "system"});
  // Whole plans drawn from the seed, each from a generator of its own so
  // that one plan's draws leave the others as they are.
  const auto shapes = drawn_shapes(seed);
  for (std::size_t i = 1; i <= kDrawnPlans; ++i) {
    std::seed_seq seeds{seed, static_cast<std::uint64_t>(i)};
    std::mt19937_64 drawn(seeds);
    out.push_back(drawn_plan(drawn, i, shapes[i - 1]));
  }
  return out;
}

std::int64_t wall_utc_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The host's side of one recording: it drives the helper by the plan and
// keeps the manifest and the journal as a host does.
class Host {
 public:
  explicit Host(const fs::path& dir) : dir_(dir), created_(Clock::now()) {}

  void journal(const std::string& type, json fields = json::object()) {
    json line = {
        {"schema_version", 1},
        {"monotonic_ms", std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - created_).count()},
        {"wall_utc_ms", wall_utc_ms()},
        {"type", type}};
    line.update(fields);
    journal_ += line.dump() + "\n";
  }

  // Keeps what the host keeps of one helper event.
  void seen(const json& e) {
    const std::string type = e.value("type", "");
    if (type == "segment_closed") {
      manifest_ += e.dump() + "\n";
      if (e.value("source", "") == recorded_source_) recorded_ms_ += e.value("duration_ms", std::int64_t{0});
    } else if (type == "output_device_detected") {
      journal("output_device_detected", {{"device_class", e["device_class"]}, {"echo_risk", e["echo_risk"]}});
    } else if (type == "pause_fence_complete") {
      journal("pause_epoch_started", {{"epoch", ++epoch_}, {"logical_time_ms", recorded_ms_}});
    } else if (type == "resume_fence_complete") {
      journal("pause_epoch_ended", {{"epoch", epoch_}});
    }
  }

  void recorded_source(const std::string& source) { recorded_source_ = source; }
  void write() const {
    testsupport::writeFile(dir_ / "session" / "manifest.jsonl", manifest_);
    testsupport::writeFile(dir_ / "session" / "journal.jsonl", journal_);
  }

 private:
  fs::path dir_;
  Clock::time_point created_;
  std::string manifest_, journal_;
  std::string recorded_source_ = "mic";
  std::int64_t recorded_ms_ = 0;
  std::uint64_t epoch_ = 0;
};

json steps_json(const Plan& plan) {
  json out = json::array();
  for (const auto& s : plan.steps) out.push_back({{"at_ms", s.at_ms}, {"command", s.command}});
  return out;
}

// Records one plan into `dir`; empty on success.
std::string record(const Plan& plan, std::uint64_t seed, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  testsupport::writeFile(dir / "world.json", plan.scenario.dump());
  Host host(dir);
  host.recorded_source(plan.mic ? "mic" : "system");
  host.journal("session_created",
               {{"session_id", plan.name}, {"mic_requested", plan.mic}, {"system_requested", plan.system}});
  testsupport::RunOptions o;
  o.args = {"--mode",           "capture",
            "--session-dir",    (dir / "session").string(),
            "--include-mic",    plan.mic ? "true" : "false",
            "--include-system", plan.system ? "true" : "false",
            "--canonical-rate", std::to_string(plan.rate)};
  if (plan.segment_seconds) {
    o.args.push_back("--segment-seconds");
    o.args.push_back(std::to_string(*plan.segment_seconds));
  }
  o.env["VORLANTHEA_SIM_SCENARIO"] = (dir / "world.json").string();
  o.unsetEnv.push_back("VORLANTHEA_ROUTE_TRACE");
  testsupport::Child child(VR_TASMERIG_PATH, o);
  host.journal("helper_started", {{"pid", child.pid()}});
  const auto start = Clock::now();
  std::size_t read = 0;
  std::optional<Clock::time_point> kill_at;
  const auto take = [&] {
    const auto& lines = child.linesSoFar();
    for (; read < lines.size(); ++read) {
      const auto e = json::parse(lines[read], nullptr, false);
      if (!e.is_object()) continue;
      host.seen(e);
      if (plan.kill_after_switch_ms && !kill_at && e.value("type", "") == "segment_opened" &&
          e.value("source", "") == plan.switched_source && e.value("index", 0) >= 2 &&
          Clock::now() >= start + std::chrono::milliseconds(plan.switch_at_ms)) {
        kill_at = Clock::now() + std::chrono::milliseconds(*plan.kill_after_switch_ms);
      }
    }
  };
  std::string info;
  testsupport::RunResult end;
  std::size_t step = 0;
  for (bool ended = false; !ended;) {
    (void)child.readErrLine(std::chrono::milliseconds(5));
    take();
    const auto now = Clock::now();
    const bool kill_now = kill_at && now >= *kill_at;
    if (!kill_now && (step >= plan.steps.size() || now < start + std::chrono::milliseconds(plan.steps[step].at_ms))) {
      continue;
    }
    const std::string command = kill_now ? "kill" : plan.steps[step++].command;
    if (command == "kill") {
      info = "killed " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count()) +
             " ms after its start";
      child.sendSignal(SIGKILL);
      end = child.wait(std::chrono::seconds(10), false);
      take();
      if (end.termSignal != SIGKILL) return plan.name + ": the kill did not end the helper";
      ended = true;
    } else if (command == "stop") {
      child.writeStdin(json{{"type", "stop"}, {"request_id", "stop"}}.dump() + "\n");
      end = child.wait(std::chrono::seconds(30));
      take();
      if (end.exitCode != 0) return plan.name + ": the helper exited " + std::to_string(end.exitCode);
      host.journal("helper_exited", {{"code", 0}});
      info = "stopped";
      ended = true;
    } else {
      // Both sources pause and resume together, as a host asks.
      child.writeStdin(
          json{{"type", command}, {"request_id", command + std::to_string(step)}, {"source", "all"}}.dump() + "\n");
    }
  }
  host.write();
  std::string events;
  for (const auto& line : child.linesSoFar()) events += line + "\n";
  testsupport::writeFile(dir / "events.jsonl", events);
  json about = {{"name", plan.name},
                {"mic", plan.mic},
                {"system", plan.system},
                {"rate", plan.rate},
                {"killed", info != "stopped"},
                {"end", info},
                {"seed", seed},
                {"world", plan.scenario},
                {"steps", steps_json(plan)},
                {"segment_seconds", plan.segment_seconds.value_or(30)}};
  testsupport::writeFile(dir / "about.json", about.dump(2) + "\n");

  // kelvaro on an intact copy: the placement every damaged copy is held to.
  fs::copy(dir / "session", dir / "intact", fs::copy_options::recursive);
  testsupport::RunOptions k;
  k.args = {(dir / "intact").string()};
  k.unsetEnv.push_back("VORLANTHEA_FFMPEG");
  k.timeoutSeconds = 300;
  const auto r = testsupport::runProgram(VR_KELVARO_PATH, k);
  testsupport::writeFile(dir / "intact.json", json{{"exit", r.exitCode}, {"err", r.err}}.dump() + "\n");
  return {};
}

std::vector<json> json_lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

fs::path recordings_dir() { return fs::path(VR_REAL_RECORDINGS_DIR); }

const std::vector<std::string>& recording_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    // The names are the same whatever the seed draws.
    for (const auto& p : plans(kDefaultSeed)) out.push_back(p.name);
    return out;
  }();
  return names;
}

std::string ensure_recordings(bool fresh) {
  const fs::path root = recordings_dir();
  const fs::path done = root / "complete";
  if (!fresh && fs::exists(done)) return {};
  const auto seed = recording_seed();
  if (!seed) return std::string("VR_REAL_RECORDING_SEED is not a number: ") + std::getenv("VR_REAL_RECORDING_SEED");
  fs::remove_all(root);
  fs::create_directories(root);
  const auto all = plans(*seed);
  std::vector<std::string> errors(all.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < all.size(); ++i) {
    threads.emplace_back([&, i] {
      try {
        errors[i] = record(all[i], *seed, root / all[i].name);
      } catch (const std::exception& e) {
        errors[i] = all[i].name + ": " + e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::string failed;
  for (const auto& e : errors) {
    if (!e.empty()) failed += e + "\n";
  }
  if (failed.empty()) testsupport::writeFile(done, "");
  return failed;
}

std::int64_t Recording::paused_before_ns(std::int64_t host_ns) const {
  std::int64_t sum = 0;
  for (const auto& p : pauses) {
    if (p.end_ns <= host_ns) sum += p.end_ns - p.start_ns;
  }
  return sum;
}

Recording load_recording(const std::string& name) {
  Recording r;
  r.name = name;
  r.dir = recordings_dir() / name;
  const json about = json::parse(testsupport::readFile(r.dir / "about.json"));
  if (about["mic"].get<bool>()) r.sources.push_back("mic");
  if (about["system"].get<bool>()) r.sources.push_back("system");
  r.rate = about["rate"].get<std::uint32_t>();
  r.killed = about["killed"].get<bool>();
  for (const auto& d : about["world"]["audio"]["devices"]) {
    // The simulated devices deliver 512 frames at a time unless told otherwise.
    const double frames = d.value("buffer_frames", 512.0);
    r.buffer_ms = std::max(r.buffer_ms, frames * 1000.0 / d.value("nominal_rate", 48000.0));
  }
  r.events = json_lines(testsupport::readFile(r.dir / "events.jsonl"));
  r.manifest_text = testsupport::readFile(r.session() / "manifest.jsonl");
  r.journal_text = testsupport::readFile(r.session() / "journal.jsonl");
  const json intact = json::parse(testsupport::readFile(r.dir / "intact.json"));
  r.intact_exit = intact["exit"].get<int>();
  r.intact_err = intact["err"].get<std::string>();

  std::map<std::pair<std::string, std::uint64_t>, std::pair<json, std::size_t>> records;
  std::size_t line = 0;
  for (const auto& e : json_lines(r.manifest_text)) {
    records[{e["source"].get<std::string>(), e["index"].get<std::uint64_t>()}] = {e, line++};
  }
  std::map<std::pair<std::string, std::uint64_t>, std::size_t> opened_after;
  // The helper opens the segments after a pause before its resume fence
  // completes: a segment counts the pauses whose fence completed before it.
  std::size_t pauses = 0;
  for (const auto& e : r.events) {
    if (e.value("type", "") == "pause_fence_complete") ++pauses;
    if (e.value("type", "") == "segment_opened") {
      opened_after[{e["source"].get<std::string>(), e["index"].get<std::uint64_t>()}] = pauses;
    }
  }
  for (const auto& source : r.sources) {
    const fs::path dir = r.session() / source;
    if (!fs::exists(dir)) continue;
    std::vector<std::uint64_t> indices;
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.path().extension() == ".caf") indices.push_back(std::stoull(f.path().stem().string()));
    }
    std::sort(indices.begin(), indices.end());
    for (const auto index : indices) {
      Segment s;
      s.source = source;
      s.index = index;
      const auto file = dir / segment_format::file_name(index);
      const auto size = fs::file_size(file);
      s.file_frames = size > segment_format::kHeaderBytes ? (size - segment_format::kHeaderBytes) / 2 : 0;
      if (const auto it = records.find({source, index}); it != records.end()) {
        s.record = it->second.first;
        s.record_line = it->second.second;
      }
      s.pauses_before = opened_after[{source, index}];
      const auto sidecar = fs::path(file).replace_extension("checkpoint");
      if (fs::exists(sidecar)) {
        auto j = json::parse(testsupport::readFile(sidecar), nullptr, false);
        if (j.is_object()) s.checkpoint = j;
      }
      r.segments[source].push_back(std::move(s));
    }
  }

  // Pauses: between the records closed before a pause's fence and those
  // closed after the resume's.
  std::int64_t last_end = 0;
  bool resumed = false;
  for (const auto& e : r.events) {
    const std::string type = e.value("type", "");
    if (type == "segment_closed") {
      const auto start = e["host_time_start_ns"].get<std::int64_t>();
      const auto end = e["host_time_end_ns"].get<std::int64_t>();
      if (resumed) r.pauses.back().end_ns = std::min(r.pauses.back().end_ns, start);
      last_end = std::max(last_end, end);
    } else if (type == "pause_fence_complete") {
      resumed = false;
      r.pauses.push_back({last_end, INT64_MAX, r.pauses.size() + 1});
    } else if (type == "resume_fence_complete") {
      resumed = true;
    }
  }
  // A pause the recording never resumed from holds nothing after it.
  std::erase_if(r.pauses, [](const Pause& p) { return p.end_ns == INT64_MAX; });
  return r;
}

// The fixture: every recording anew, once per test run.
TEST(KelvaroRealRecordings, Record) {
  const auto failed = ensure_recordings(true);
  ASSERT_TRUE(failed.empty()) << failed;
}

std::optional<std::int64_t> utc_ms(const std::string& text) {
  std::tm tm{};
  int millis = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &millis) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + millis;
}

}  // namespace kelvarotest::real
