// The bridge as a long-running program.
#include "app/cli/bridge_command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "app/app_model.h"
#include "app/cli/program_config.h"
#include "app/config/bridge_config.h"
#include "app/bridge_factory.h"
#include "app/device/linux_platform.h"
#include "app/log_sink.h"
#include "app/device/monitor_reporting.h"
#include "app/config/override_store.h"
#include "app/service_notify.h"
#include "app/status/status_server.h"
#include "core/base/task.h"

namespace pyx {
namespace {

constexpr std::string_view kUsage =
    "usage: pyx-bridge [--config-dir DIR] [--state-dir DIR] [--console] [--status-listen ADDR:PORT|off]\n"
    "Runs the bridge: reads Secrets.plist in the configuration folder and the\n"
    "runtime overrides in the state folder (defaults: $XDG_CONFIG_HOME/pyx-bridge\n"
    "and $XDG_STATE_HOME/pyx-bridge), bridges the timing feeds to the MQTT broker,\n"
    "and serves the status page. --console prints every message on standard\n"
    "output instead of publishing it. Stops on Ctrl-C or SIGTERM; SIGHUP reads\n"
    "the configuration files again and restarts the bridge with them.\n";

// A stop that has not finished within this time ends the program all the
// same: a supervisor waiting for it would kill it anyway, without the log.
constexpr auto kShutdownLimit = std::chrono::seconds(10);

struct Options {
  std::optional<std::filesystem::path> configDir;
  std::optional<std::filesystem::path> stateDir;
  bool console = false;
  std::optional<std::optional<ListenAddress>> statusListen;
};

std::optional<Options> parseOptions(std::span<const std::string_view> args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a == "--console") {
      o.console = true;
      continue;
    }
    if (a != "--config-dir" && a != "--state-dir" && a != "--status-listen") {
      err << "pyx-bridge: unknown argument " << a << "\n" << kUsage;
      return std::nullopt;
    }
    if (i + 1 == args.size()) {
      err << "pyx-bridge: " << a << " needs a value\n" << kUsage;
      return std::nullopt;
    }
    const auto value = args[++i];
    if (a == "--config-dir") {
      o.configDir = std::filesystem::path(value);
    } else if (a == "--state-dir") {
      o.stateDir = std::filesystem::path(value);
    } else {
      o.statusListen = parseStatusListen(value);
      if (!o.statusListen) {
        err << "pyx-bridge: --status-listen needs HOST:PORT, [IPV6]:PORT or off, not " << value << "\n";
        return std::nullopt;
      }
    }
  }
  return o;
}

// The state folder holds the overrides and the SFTP host keys: only its
// owner needs it, and nobody else should read where the bridge connects.
std::optional<std::string> makeStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::create_directories(dir, ec)) {
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  }
  if (ec) return dir.string() + ": " + ec.message();
  return std::nullopt;
}

}  // namespace

int runBridgeCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return 0;
  }
  const auto options = parseOptions(args, err);
  if (!options) return 2;

  const auto found = programDirs(options->configDir, options->stateDir);
  if (!found) {
    err << "pyx-bridge: " << found.error() << '\n';
    return 1;
  }
  const AppDirs dirs = *found;
  if (const auto failure = makeStateDir(dirs.stateDir)) {
    err << "pyx-bridge: " << *failure << '\n';
    return 1;
  }

  const LogSink log = systemLogSink();
  const Publishing publishing = options->console ? Publishing::console : Publishing::broker;
  std::optional<BridgeConfig> loaded = loadProgramConfig(dirs, publishing, log, err);
  if (!loaded) return kExitConfig;
  BridgeConfig config = *std::move(loaded);
  if (options->statusListen) config.statusListen = *options->statusListen;

  asio::io_context io;
  const asio::any_io_executor loop = io.get_executor();

  BridgeFactorySettings parts;
  parts.stateDir = dirs.stateDir;
  parts.device = monitorReporting(loop, makeLinuxPlatform({}, log), log);
  if (options->console) {
    parts.console = [&out](const std::string& line) {
      out << line << '\n';
      out.flush();
    };
  }
  auto overrides = std::make_shared<OverrideStore>(dirs.stateDir / OverrideStore::kFileName, log);
  // The level an operator stored last (set_log_level) holds from the launch on.
  const SettingsMap stored = overrides->all();
  if (const auto level = stored.find("log_level"); level != stored.end()) {
    if (const std::optional<LogPriority> least = logPriorityNamed(level->second)) setLogLevel(*least);
  }
  AppModel::Options modelOptions;
  // A restart reads the stored settings again, so a setting command takes
  // effect at the restart it triggers; the status address stays as the
  // command line set it, since the status server is not rebuilt.
  modelOptions.reload = [dirs, statusListen = options->statusListen, publishing,
                         log]() -> std::expected<BridgeConfig, std::string> {
    auto reloaded = BridgeConfig::load(dirs.configDir, dirs.stateDir, publishing, log);
    if (!reloaded) return std::unexpected(reloaded.error().joined());
    if (statusListen) reloaded->statusListen = *statusListen;
    return *std::move(reloaded);
  };
  modelOptions.checkOverrides = [dirs, publishing, log](const SettingsMap& changes) {
    return BridgeConfig::refusalAfter(dirs.configDir, dirs.stateDir, changes, publishing, log);
  };
  modelOptions.backupPositionFile = dirs.stateDir / "backup-position";
  const std::shared_ptr<AppModel> model = AppModel::make(
      loop, config, realBridgeFactory(loop, std::move(parts), log), overrides, log, std::move(modelOptions));

  std::unique_ptr<StatusServer> statusServer;
  if (config.statusListen) {
    auto server = StatusServer::listen(loop, *config.statusListen, *model, log, {}, config.statusHosts);
    if (!server) {
      // The page is for people; the bridge itself must run without it.
      log(logError("PYXAPP status page not served: " + server.error()));
    } else {
      statusServer = std::move(*server);
    }
  }

  if (config.autoStart) {
    asio::post(loop, [model] { model->start(); });
  } else {
    log("PYXAPP auto start is off: waiting for the start button");
  }
  // Posted after the start, so a supervisor hears of it once the bridge is
  // up and the status page answers.
  asio::post(loop, [] { notifyServiceManager(ServiceState::ready); });
  const Task watchdogPings = keepServiceWatchdogFed(loop);

  // SIGHUP: the operator edited the files. A file edited into a mistake
  // leaves the running configuration in force (the model logs why).
  asio::signal_set reloadSignals(io, SIGHUP);
  std::function<void(const boost::system::error_code&, int)> onReload;
  onReload = [&](const boost::system::error_code& error, int) {
    if (error) return;
    log(logNotice("PYXAPP reloading the configuration on SIGHUP"));
    notifyServiceManager(ServiceState::reloading);
    model->reload();
    asio::post(loop, [] { notifyServiceManager(ServiceState::ready); });
    reloadSignals.async_wait(onReload);
  };
  reloadSignals.async_wait(onReload);

  // The first signal stops the bridge cleanly; a second one, or a stop that
  // hangs, ends the loop at once.
  bool clean = false;
  bool stopping = false;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  asio::steady_timer watchdog(io);
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& error, int signal) {
    if (error) return;
    if (stopping) {
      log(logNotice("PYXAPP second signal: stopping now"));
      io.stop();
      return;
    }
    stopping = true;
    log(logNotice("PYXAPP stopping on " + std::string(signal == SIGINT ? "SIGINT" : "SIGTERM")));
    notifyServiceManager(ServiceState::stopping);
    reloadSignals.cancel();
    signals.async_wait(onSignal);
    watchdog.expires_after(kShutdownLimit);
    watchdog.async_wait([&](const boost::system::error_code& e) {
      if (e) return;
      log(logWarning("PYXAPP stop did not finish in time"));
      io.stop();
    });
    Task::spawn(loop, [&, model]() -> asio::awaitable<void> {
      if (statusServer) statusServer->stop();
      co_await model->shutdown();
      log(logNotice("PYXAPP stopped"));
      clean = true;
      // Whatever still waits on the loop (a library's timer) belongs to
      // components that are gone.
      io.stop();
    });
  };
  signals.async_wait(onSignal);

  io.run();
  statusServer.reset();
  out.flush();
  return clean ? 0 : 1;
}

}  // namespace pyx
