// Whether a file server is part-way through sending a file, read from /proc:
// the fault matrix freezes the FTP server at that moment, so that the freeze
// lands in the middle of a download rather than between polls. Harness
// thread only; needs to read other users' /proc entries (root).
#pragma once

#include <sys/types.h>

#include <string_view>

namespace pyx::faults {

// True when `server` or a process below it holds a file named `fileName`
// open and has read some of it but not all: a server that reads as it sends
// (no sendfile) is then in the middle of sending it.
bool sendingPartway(pid_t server, std::string_view fileName);

}  // namespace pyx::faults
