// Writes one log line to standard error: the program's log sink and the
// Kafka client's default sink both do. Any thread.
#pragma once

#include <string>

namespace pyx {

// Appends the newline and writes the line in one write(), so lines from
// different threads never interleave. A failing standard error is ignored:
// there is nowhere else to report it.
void writeStderrLine(std::string line);

}  // namespace pyx
