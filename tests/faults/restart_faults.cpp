// Restart rows of the fault matrix.
#include "faults/restart_faults.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "faults/flow_waits.h"
#include "faults/metrics_scrape.h"
#include "faults/row_meter.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Elapsed time from `from` to `to` in seconds, as a fraction.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The value of `"key":"…"` in a compact JSON object, or empty.
std::string member(const std::string& json, const std::string& key) {
  // Takes the first occurrence of the key, and the value runs to the next quote. For
  // {"id":"steady-3","ok":true} and key "id" that is steady-3. When no closing quote follows, find
  // gives npos, so substr takes the rest of the text.
  const std::string marker = "\"" + key + "\":\"";
  const std::size_t at = json.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t from = at + marker.size();
  return json.substr(from, json.find('"', from) - from);
}

}  // namespace

FaultRow restartWithKafkaFrozen(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "restart with the Kafka broker frozen");
  double slowestHealth = 0;
  double slowestExit = 0;
  int unanswered = 0;
  // One injection in the short form, three in the full one; `unanswered` keeps adding up across
  // them.
  for (int i = 0; i < (plan.shortForm ? 1 : 3); ++i) {
    stack.freezeKafkaBroker();
    // A second passes with the broker frozen before the restart command is sent.
    std::this_thread::sleep_for(1s);
    stack.sendCommand(R"({"cmd":"restart","id":"frozen-)" + std::to_string(i) + R"("})");
    // For 8 s, /healthz is probed with a 5 s limit and 100 ms between probes. A probe counts as
    // late when it gets no code or takes longer than 1.0 s.
    const Clock::time_point until = Clock::now() + 8s;
    while (Clock::now() < until) {
      const Clock::time_point asked = Clock::now();
      const std::optional<int> code = fetchStatusCode(stack.statusPort(), "/healthz", 5s);
      const double took = secondsBetween(asked, Clock::now());
      slowestHealth = std::max(slowestHealth, took);
      if (!code || took > 1.0) ++unanswered;
      std::this_thread::sleep_for(100ms);
    }
    const Clock::time_point signalled = Clock::now();
    // The stop waits up to 30 s, but the injection only counts as surviving when the exit is
    // status 0 within 10 s.
    const int status = stack.stopBridge(SIGTERM, 30s);
    const double exitTook = secondsBetween(signalled, Clock::now());
    slowestExit = std::max(slowestExit, exitTook);
    // The broker is thawed before the start, so the new process meets a live broker.
    stack.thawKafkaBroker();
    stack.startBridge();
    const Counters started = stack.counters();
    const auto flowing = flowsAgain(stack, started);
    const bool exitedInTime = WIFEXITED(status) && WEXITSTATUS(status) == 0 && exitTook <= 10.0;
    meter.injected(stack.bridgeAlive() && exitedInTime && unanswered == 0, flowing);
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "/healthz answered within %.2f s at worst during the restart (%d probes late or unanswered); "
                "SIGTERM ended it in %.1f s at worst",
                slowestHealth, unanswered, slowestExit);
  meter.note(text);
  return meter.finish();
}

FaultRow commandsAcrossRestarts(FaultStack& stack, const FaultPlan& plan) {
  (void)plan;
  RowMeter meter(stack, "a command every 0.5 s across restarts");
  // Acknowledgements already held are skipped, so only this row's answers are counted.
  const std::size_t baseline = stack.acknowledgements().size();
  // id -> sent while the bridge was cut off: from the cut until the bridge
  // is connected again after the path's return (its reconnection waits
  // out a back-off), and in the second after that, when the broker may
  // still be handing it to the old connection.
  std::map<std::string, bool> cutOff;
  bool cut = false;
  int lastCutOff = -1;
  const Clock::time_point start = Clock::now();
  // 60 commands at 0.5 s spacing, about 30 s. Numbers 16 and 32 are restarts; the link is cut at
  // 44 (22 s) and restored at 50 (25 s).
  for (int i = 0; i < 60; ++i) {
    // Sleeping until a fixed offset from `start` keeps the 500 ms spacing even when a send takes
    // time.
    std::this_thread::sleep_until(start + i * 500ms);
    if (i == 44) {
      stack.resetBrokerLink();
      cut = true;
    } else if (i == 50) {
      stack.restoreBrokerLink();
    }
    // Once connected after the restore, two more commands still count as cut off. Example:
    // connected seen at i=53 gives lastCutOff 55, so ids 44 to 55 are marked.
    if (cut && i > 50 && stack.counters().connected) {
      cut = false;
      lastCutOff = i + 2;
    }
    const std::string id = "steady-" + std::to_string(i);
    const bool restart = i == 16 || i == 32;
    stack.sendCommand(restart ? R"({"cmd":"restart","id":")" + id + R"("})"
                              : R"({"cmd":"set_poll_interval","id":")" + id + R"(","args":{"seconds":0.25}})");
    cutOff[id] = cut || i <= lastCutOff;
  }
  const Counters sent = stack.counters();
  // Waits up to 30 s for 60 new acknowledgements, then 3 s more so that late duplicates show up
  // too.
  secondsUntil([&] { return stack.acknowledgements().size() >= baseline + 60; }, 30s);
  std::this_thread::sleep_for(3s);
  std::map<std::string, int> answers;
  const std::vector<std::string> acks = stack.acknowledgements();
  for (std::size_t i = baseline; i < acks.size(); ++i) {
    // Only acknowledgements with "ok":true are counted, tallied by their id.
    if (acks[i].find("\"ok\":true") != std::string::npos) ++answers[member(acks[i], "id")];
  }
  int once = 0, missing = 0, twice = 0, cutAnswered = 0;
  // Answered twice counts for any id. Ids sent around the cut are never counted as missing; they
  // add to cutAnswered only when answered exactly once.
  for (const auto& [id, wasCut] : cutOff) {
    const int n = answers.contains(id) ? answers[id] : 0;
    if (n > 1) ++twice;
    if (wasCut) {
      cutAnswered += n == 1 ? 1 : 0;
    } else if (n == 1) {
      ++once;
    } else if (n == 0) {
      ++missing;
    }
  }
  const int cutCount = static_cast<int>(std::count_if(cutOff.begin(), cutOff.end(), [](const auto& e) { return e.second; }));
  // The row survives only when no command sent while connected went unanswered and none was
  // answered twice.
  meter.injected(stack.bridgeAlive() && missing == 0 && twice == 0, flowsAgain(stack, sent));
  meter.note(std::to_string(once) + " of " + std::to_string(60 - cutCount) +
             " commands sent while connected answered once, " + std::to_string(missing) + " unanswered, " +
             std::to_string(twice) + " answered twice; " + std::to_string(cutAnswered) + " of " +
             std::to_string(cutCount) + " sent around the cut answered");
  return meter.finish();
}

}  // namespace pyx::faults
