// Start-up rows of the fault matrix. Each counts its stamped messages at the
// subscriber like every row; those that end with the broker's retained
// state read it with a fresh subscriber, as a dashboard opened late would.
#include "faults/start_faults.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include "faults/flow_waits.h"
#include "faults/row_meter.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;

}  // namespace

FaultRow sessionBeginsAfterBridge(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "session begins after the bridge");
  meter.countFromFirstStamp();
  meter.checkRetainedAtEnd();
  // The stack waited for the first timing message: the injection is the
  // session's start, and it survived when the stream goes on.
  meter.injected(stack.bridgeAlive(), recordsFlowAgain(stack, stack.counters()));
  std::this_thread::sleep_for(plan.shortForm ? 10s : 60s);
  meter.note("folder empty at the bridge's start; every message from the session's first counted");
  return meter.finish();
}

FaultRow brokerDownAtBridgeStart(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "broker down at the bridge's start");
  meter.checkRetainedAtEnd();
  for (int i = 0; i < (plan.shortForm ? 1 : 3); ++i) {
    // Stopped while the broker is up, the old process leaves nothing behind.
    stack.stopBridge(SIGTERM);
    stack.stopBroker();
    stack.startBridge();
    std::this_thread::sleep_for(10s);
    stack.startBroker();
    const Counters up = stack.counters();
    meter.injected(stack.bridgeAlive(), flowsAgain(stack, up));
    std::this_thread::sleep_for(3s);
  }
  meter.note("bridge restarted with the broker down, broker up 10 s later; retained state read by a fresh subscriber");
  return meter.finish();
}

FaultRow sigkillMidRace(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "SIGKILL mid-race, restart");
  for (int i = 0; i < (plan.shortForm ? 1 : 3); ++i) {
    stack.stopBridge(SIGKILL);
    stack.startBridge();
    const Counters restarted = stack.counters();
    const auto flowing = flowsAgain(stack, restarted);
    // The Kafka side comes back once the group lets the new process in.
    const auto primary = flowing ? activeAndFlowing(stack, "primary") : std::nullopt;
    meter.injected(stack.bridgeAlive() && primary.has_value(),
                   primary ? std::optional(*flowing + *primary) : std::nullopt);
  }
  meter.note("needs the Kafka side to commit offsets only after the broker confirmed");
  return meter.finish();
}

}  // namespace pyx::faults
