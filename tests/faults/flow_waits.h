// The waits every fault row ends an injection with: until the bridge and the
// subscriber show the stream moving again. Each gives the seconds it took,
// or nothing after a generous patience (the injection was not survived);
// none asserts a duration. Harness thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "faults/fault_stack.h"

namespace pyx::faults {

// How long a recovery may take before the injection counts as not survived.
inline constexpr std::chrono::seconds kRecoveryPatience{180};

// Until the bridge is connected, has handed over something new and the
// subscriber got something new, counted from `from`.
std::optional<double> flowsAgain(FaultStack& stack, const Counters& from);

// Until the bridge has accepted new records and the subscriber got new
// timing messages, counted from `from`.
std::optional<double> recordsFlowAgain(FaultStack& stack, const Counters& from);

// Until the active feed is `source` ("primary" or "backup") and its records
// reach the subscriber.
std::optional<double> activeAndFlowing(FaultStack& stack, const std::string& source);

}  // namespace pyx::faults
