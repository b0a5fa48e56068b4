// The program's main job: `pyx-bridge [--config-dir DIR] [--state-dir DIR]
// [--console] [--status-listen ADDR:PORT|off]`. Loads the settings, builds
// the application model over the real components, serves the status page,
// starts the bridge when auto start is on, restarts it with the files read
// again on SIGHUP, and stops it cleanly on SIGINT or SIGTERM; tells systemd
// when it is ready and keeps its watchdog fed. Runs the bridge's event loop
// on the calling thread.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace pyx {

// Returns the process's exit code: 0 after a clean stop, 2 for bad usage,
// 78 (EX_CONFIG) for a configuration with mistakes, 1 when the bridge could
// not be brought up or did not stop cleanly.
int runBridgeCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace pyx
