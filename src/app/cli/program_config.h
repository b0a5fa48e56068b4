// The folders and the configuration a long-running command of the program
// starts from: the bridge itself and `check`. Folders named on the command
// line win over the XDG defaults; a configuration with mistakes is refused
// with every mistake on standard error and exit status 78 (EX_CONFIG), so a
// service manager sees a broken setup instead of a bridge running on
// defaults. Main thread, before anything else runs.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>

#include "app/config/app_dirs.h"
#include "app/config/bridge_config.h"
#include "app/log_sink.h"

namespace pyx {

// What the program exits with when its configuration is wrong (sysexits.h).
inline constexpr int kExitConfig = 78;

// The folders: each given one, else its XDG default. The reason when a
// default is needed and cannot be found (no usable HOME).
std::expected<AppDirs, std::string> programDirs(const std::optional<std::filesystem::path>& configDir,
                                                const std::optional<std::filesystem::path>& stateDir);

// The configuration in `dirs`, or none after writing one line per problem
// to `err` ("pyx-bridge: configuration error: ...").
std::optional<BridgeConfig> loadProgramConfig(const AppDirs& dirs, Publishing publishing, const LogSink& log,
                                              std::ostream& err);

}  // namespace pyx
