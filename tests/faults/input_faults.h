// The fault matrix's input faults: bad update archives (malformed, above the
// size limit, ZIP bombs), bad Kafka envelopes (wrong types, huge strings,
// deep nesting), bibs holding MQTT wildcards, a burst of control commands
// some of them malformed, and a state folder that is read-only or full while
// a command writes an override. Each runs through a live FaultStack and
// gives one row; the matrix's main calls runInputFaults.
#pragma once

#include <vector>

#include "faults/fault_stack.h"

namespace pyx::faults {

// Runs every input fault against `stack` (a plain-FTP stack with Kafka),
// once per variant in the short form and more often otherwise. Leaves the
// stack running with Kafka active; afterwards the bridge runs in a mount
// namespace of its own.
std::vector<FaultRow> runInputFaults(FaultStack& stack, bool shortForm);

}  // namespace pyx::faults
