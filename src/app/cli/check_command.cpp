// The check command: the configuration loaded as the bridge loads it, then
// the broker, Kafka (when the feed mode uses it) and the feed server tried
// side by side.
#include "app/cli/check_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/check/broker_check.h"
#include "app/check/check_run.h"
#include "app/check/feed_check.h"
#include "app/check/kafka_check.h"
#include "app/cli/program_config.h"

namespace pyx {
namespace {

constexpr std::string_view kUsage =
    "usage: pyx-bridge check [--config-dir DIR] [--state-dir DIR]\n"
    "Loads the configuration as the bridge would (exit status 78 with every\n"
    "mistake named when it would refuse it), then tries the MQTT broker, the\n"
    "Kafka broker when the feed mode uses it, and the feed server once each, in\n"
    "about 15 s. One line per server; exit status 0 when all of them passed.\n";

}  // namespace

// Help wins wherever it appears; any word other than the two folder flags is refused with exit 2,
// and a flag given twice keeps its last value.
int runCheckCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  std::optional<std::filesystem::path> configDir;
  std::optional<std::filesystem::path> stateDir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      out << kUsage;
      return 0;
    }
    if (a != "--config-dir" && a != "--state-dir") {
      err << "pyx-bridge check: unknown argument " << a << '\n' << kUsage;
      return 2;
    }
    if (i + 1 == args.size()) {
      err << "pyx-bridge check: " << a << " needs a value\n" << kUsage;
      return 2;
    }
    (a == "--config-dir" ? configDir : stateDir) = std::filesystem::path(args[++i]);
  }
  // Defaults are looked up only for a folder not named here; when one cannot be found the command
  // exits 1, not 78, because no configuration was read yet.
  const auto dirs = programDirs(configDir, stateDir);
  if (!dirs) {
    err << "pyx-bridge: " << dirs.error() << '\n';
    return 1;
  }
  // Warnings of the loader (a secrets file others can read) matter here too.
  const LogSink log = [&err](std::string_view line) { err << splitPriority(line).text << '\n'; };
  // Loaded for publishing to the broker, as the bridge loads it; a refused configuration has
  // already had each problem written to err.
  const std::optional<BridgeConfig> config = loadProgramConfig(*dirs, Publishing::broker, log, err);
  if (!config) return kExitConfig;

  std::vector<NamedCheck> checks;
  // Each check gets its own copy of the configuration, so the lambdas do not depend on where
  // `config` lives while the loop runs.
  checks.push_back({"broker", [config = *config] { return checkBroker(config); }});
  if (config->kafkaUsed()) checks.push_back({"kafka", [config = *config] { return checkKafka(config); }});
  checks.push_back({"feed", [config = *config, state = dirs->stateDir] { return checkFeed(config, state); }});

  asio::io_context io;
  std::vector<CheckResult> results;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // runChecks takes the list by value; `checks` is kept for the names printed below.
        std::vector<NamedCheck> all = checks;
        results = co_await runChecks(std::move(all));
      },
      asio::detached);
  // Returns once the coroutine and everything it started have finished.
  io.run();

  // If the coroutine never assigned `results`, it stays empty and the size test makes the run
  // count as failed, since at least two checks are always queued.
  bool allPassed = results.size() == checks.size();
  for (std::size_t i = 0; i < results.size(); ++i) {
    out << checkLine(checks[i].name, results[i]) << '\n';
    allPassed = allPassed && results[i].ok;
  }
  out.flush();
  return allPassed ? 0 : 1;
}

}  // namespace pyx
