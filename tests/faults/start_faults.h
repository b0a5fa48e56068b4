// The fault matrix's rows about the bridge's start: a session that begins
// after the bridge started (the feed's folder empty at its start), the
// broker down when the bridge starts and up later, and SIGKILL mid-race
// followed by a restart. Used by fault_matrix_main.cpp on the harness thread.
#pragma once

#include "faults/fault_stack.h"
#include "faults/network_faults.h"

namespace pyx::faults {

// The first row of a stack made with sessionAfterBridge: counts every
// stamped message from the session's first, and checks that the broker
// holds every retained topic's current value.
FaultRow sessionBeginsAfterBridge(FaultStack& stack, const FaultPlan& plan);

// The bridge restarted while the broker is down, the broker back 10 s later:
// nothing lost, and every retained topic current at the broker.
FaultRow brokerDownAtBridgeStart(FaultStack& stack, const FaultPlan& plan);

// SIGKILL mid-race, then a restart: what the dead process had taken but the
// broker had not confirmed must come again from the Kafka side, which needs
// offsets committed only after the broker confirmed.
FaultRow sigkillMidRace(FaultStack& stack, const FaultPlan& plan);

}  // namespace pyx::faults
