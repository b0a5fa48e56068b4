// The fault matrix's network and process faults: the broker restarted, its
// link cut or dead, the Kafka side silent and back, the FTP server frozen,
// the SFTP server's host key changed, and SIGTERM during a burst. Each runs one
// fault several times against a running stack and measures one row. Used by
// fault_matrix_main.cpp on the harness thread.
#pragma once

#include <vector>

#include "faults/fault_stack.h"

namespace pyx::faults {

// How many times, and how long: the full matrix or its short form for CI.
struct FaultPlan {
  bool shortForm = false;
  int repeats(int full) const { return shortForm ? 2 : full; }
};

// The broker unreachable (every connection refused) for a long stretch of
// the race: everything the bridge took meanwhile waits in its outbox and
// reaches the subscriber once the link is back; the note gives the
// bridge's memory against the outbox bound.
FaultRow brokerAwayForARace(FaultStack& stack, const FaultPlan& plan);

FaultRow brokerRestarted(FaultStack& stack, const FaultPlan& plan);
// Five cuts of 3 s: every connection reset, new ones closed at once.
FaultRow brokerCuts(FaultStack& stack, const FaultPlan& plan);
// 20 s of a dead path: bytes swallowed, nothing reset.
FaultRow brokerUnreachable(FaultStack& stack, const FaultPlan& plan);
// Silent until the bridge fails over, back until it returns.
FaultRow kafkaSilentAndBack(FaultStack& stack, const FaultPlan& plan);
// Silent for 8 s, whatever the bridge does meanwhile.
FaultRow kafkaSilentBriefly(FaultStack& stack, const FaultPlan& plan);
FaultRow ftpFrozenMidTransfer(FaultStack& stack, const FaultPlan& plan);
FaultRow sigtermDuringBurst(FaultStack& stack, const FaultPlan& plan);
// Needs a stack whose backup feed is SFTP.
FaultRow sftpHostKeyChanged(FaultStack& stack, const FaultPlan& plan);

}  // namespace pyx::faults
