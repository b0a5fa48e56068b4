// The fault matrix's rows about restarts of the bridge from a command: one
// while the Kafka broker hangs (the status page and signals must keep
// answering), and a steady stream of commands across two restarts and a
// cut of the broker path (every command answered once). Used by
// fault_matrix_main.cpp on the harness thread.
#pragma once

#include "faults/fault_stack.h"
#include "faults/network_faults.h"

namespace pyx::faults {

// With the Kafka broker frozen: a `restart` command, /healthz probed every
// 100 ms through it, then SIGTERM, which must end the program within 10 s;
// the broker thawed and the bridge started again.
FaultRow restartWithKafkaFrozen(FaultStack& stack, const FaultPlan& plan);

// A command every half second for 30 s, two of them `restart`, and the
// broker path cut for 3 s in between: exactly one acknowledgement for each,
// those sent while the bridge was cut off aside (at most one).
FaultRow commandsAcrossRestarts(FaultStack& stack, const FaultPlan& plan);

}  // namespace pyx::faults
