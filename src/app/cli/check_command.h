// `pyx-bridge check [--config-dir DIR] [--state-dir DIR]`: the configuration
// the bridge would start with, and each server it would use tried once, for
// an operator before a race. Runs its own event loop on the calling thread.
#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace pyx {

// Writes one line per server to `out` ("broker: ok (...)" or what failed
// and the setting to look at). Returns 0 when every check passed, 1 when
// one failed, 2 for bad usage and 78 (EX_CONFIG), with the problems on
// `err`, for a configuration the bridge would refuse.
int runCheckCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace pyx
