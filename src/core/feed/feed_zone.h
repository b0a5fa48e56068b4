// The zone of the feeds' timestamps: wall-clock times at the circuit. Both
// decoders read "dd.MM.yyyy HH:mm:ss.SSS" in it; the simulator writes in it.
#pragma once

#include <string_view>

namespace pyx {

inline constexpr std::string_view kFeedZone = "Europe/Brussels";

}  // namespace pyx
