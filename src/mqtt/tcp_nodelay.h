// Turns Nagle's algorithm off on this process's TCP connections to a given
// remote port. The MQTT client library offers no option for it and no access
// to its socket, so the broker client looks its connection up after each
// connect. Any thread.
#pragma once

#include <cstdint>

namespace pyx {

// Sets TCP_NODELAY on every open TCP socket of the process whose peer port
// is `port`; returns how many it set. Harmless on a socket that has it.
int disableNagleTowards(std::uint16_t port);

}  // namespace pyx
