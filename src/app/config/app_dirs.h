// Where the program keeps its settings: the configuration directory (the
// secrets file) and the state directory (the runtime overrides). The
// defaults follow the XDG base-directory conventions; the command line may
// name others. Pure; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pyx {

struct AppDirs {
  std::filesystem::path configDir;
  std::filesystem::path stateDir;
};

// Looks up one environment variable; absent when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment, with the password database as the last resort
// for the home directory.
EnvLookup processEnvironment();

// $XDG_CONFIG_HOME/pyx-bridge (else $HOME/.config/pyx-bridge) and
// $XDG_STATE_HOME/pyx-bridge (else $HOME/.local/state/pyx-bridge). An empty
// or relative XDG variable is ignored, as the conventions require. Fails
// when a fallback needs the home directory and HOME is unset, empty or
// relative.
std::expected<AppDirs, std::string> defaultAppDirs(const EnvLookup& env);

}  // namespace pyx
