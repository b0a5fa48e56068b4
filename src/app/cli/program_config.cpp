// Folders and configuration for the program's commands.
#include "app/cli/program_config.h"

namespace pyx {

// The XDG defaults, and so HOME, are consulted only when a folder is missing; a folder given here
// always replaces its default.
std::expected<AppDirs, std::string> programDirs(const std::optional<std::filesystem::path>& configDir,
                                                const std::optional<std::filesystem::path>& stateDir) {
  AppDirs dirs;
  if (!configDir || !stateDir) {
    auto defaults = defaultAppDirs(processEnvironment());
    // The lookup's reason is kept and followed by the way around it.
    if (!defaults) return std::unexpected(defaults.error() + " (name the folders with --config-dir and --state-dir)");
    dirs = *defaults;
  }
  if (configDir) dirs.configDir = *configDir;
  if (stateDir) dirs.stateDir = *stateDir;
  return dirs;
}

std::optional<BridgeConfig> loadProgramConfig(const AppDirs& dirs, Publishing publishing, const LogSink& log,
                                              std::ostream& err) {
  // On failure every problem gets its own line, flushed so that all of them are out before the
  // caller exits with 78.
  auto config = BridgeConfig::load(dirs.configDir, dirs.stateDir, publishing, log);
  if (config) return *std::move(config);
  for (const std::string& problem : config.error().problems) err << "pyx-bridge: configuration error: " << problem << '\n';
  err.flush();
  return std::nullopt;
}

}  // namespace pyx
