// Waiting for the stream to move again after an injection.
#include "faults/flow_waits.h"

#include <chrono>

namespace pyx::faults {
std::optional<double> flowsAgain(FaultStack& stack, const Counters& from) {
  return secondsUntil(
      [&] {
        const Counters c = stack.counters();
        // All three must hold at once, and the comparisons are strict, so a snapshot taken just
        // before the call gives false until new traffic has both left the bridge and reached the
        // subscriber.
        return c.connected && c.published > from.published && c.timingReceived > from.timingReceived;
      },
      kRecoveryPatience);
}

std::optional<double> recordsFlowAgain(FaultStack& stack, const Counters& from) {
  return secondsUntil(
      [&] {
        const Counters c = stack.counters();
        return c.accepted > from.accepted && c.timingReceived > from.timingReceived;
      },
      kRecoveryPatience);
}

std::optional<double> activeAndFlowing(FaultStack& stack, const std::string& source) {
  const auto start = std::chrono::steady_clock::now();
  // The first wait only needs the source to switch; the second takes a fresh snapshot after the
  // switch, so records accepted before it cannot satisfy it. The seconds run from before both
  // waits, and each wait has its own kRecoveryPatience, so the total may reach twice that.
  if (!secondsUntil([&] { return stack.counters().activeSource == source; }, kRecoveryPatience)) return std::nullopt;
  if (!recordsFlowAgain(stack, stack.counters())) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace pyx::faults
