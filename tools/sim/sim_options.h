// The command line of pyx-track-sim, parsed and checked into the settings of
// one run. Called once by the program's main; pure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sim/race_settings.h"
#include "sim/sim_runner.h"
#include "core/feed/records.h"

namespace pyx::sim {

extern const std::string_view kSimUsage;

struct SimOptions {
  RaceSettings race;
  RunnerOptions runner;
  std::optional<std::filesystem::path> dir;
  std::optional<std::string> brokers;
  std::optional<std::string> topic;
  std::optional<std::filesystem::path> stampLog;
  bool help = false;
};

// `args` are the words after the program name. Without --start the session
// starts at `now`, so at real-time speed its timestamps follow the clock. A
// usage error gives its one-line description.
std::expected<SimOptions, std::string> parseSimOptions(std::span<const std::string_view> args, Instant now);

}  // namespace pyx::sim
