// pyx-fault-matrix: runs the real bridge against the real peers over a
// simulated race, injects each fault several times and prints one row per
// fault, its loss counted at a subscriber against the simulator's stamp
// log. Exits 1 when a row lost messages or an injection was not survived,
// 2 on a usage error. scripts/faults builds and runs it; ctest runs the
// short form as faults.short.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faults/fault_stack.h"
#include "faults/input_faults.h"
#include "faults/network_faults.h"
#include "faults/restart_faults.h"
#include "faults/start_faults.h"

namespace {

using namespace pyx::faults;

// The text for --help and for usage errors; --list itself is not described in it.
constexpr std::string_view kUsage =
    "usage: pyx-fault-matrix [--short] [--only NAME[,NAME...]] [--list]\n"
    "Runs pyx-bridge against mosquitto (TLS), a mock Kafka cluster, vsftpd and sshd on loopback\n"
    "with a simulated race, injects every fault and prints one row per fault.\n"
    "  --short   fewer repetitions, and only the rows marked short in --list (for CI)\n"
    "  --only    run these faults alone (names from --list)\n"
    "Needs root (the FTP and SFTP servers, mount namespaces).\n";

// The stacks scenarios run on: each kind is started once and shared by its
// scenarios in the order below.
enum class StackKind { ftpLan, lateSession, sftpInternet };

// lateSession uses the same FTP feed as ftpLan but starts the simulator after the bridge. The
// return after the switch is reached only by a value outside the enumerators.
StackOptions optionsFor(StackKind kind) {
  switch (kind) {
    case StackKind::ftpLan: return {.backup = BackupFeed::ftpLan};
    case StackKind::lateSession: return {.backup = BackupFeed::ftpLan, .sessionAfterBridge = true};
    case StackKind::sftpInternet: return {.backup = BackupFeed::sftpInternet};
  }
  return {};
}

// `inShortForm` decides whether --short keeps the scenario. `run` returns the rows it measured,
// one or several.
struct Scenario {
  std::string name;
  StackKind stack;
  bool inShortForm;
  std::function<std::vector<FaultRow>(FaultStack&, const FaultPlan&)> run;
};

std::vector<Scenario> scenarios() {
  // Wraps a one-row fault function into the vector-returning shape of `run`; only "input" returns
  // several rows directly.
  const auto one = [](FaultRow (*f)(FaultStack&, const FaultPlan&)) {
    return [f](FaultStack& stack, const FaultPlan& plan) { return std::vector<FaultRow>{f(stack, plan)}; };
  };
  return {
      {"broker-restart", StackKind::ftpLan, true, one(brokerRestarted)},
      {"broker-cuts", StackKind::ftpLan, true, one(brokerCuts)},
      {"broker-unreachable", StackKind::ftpLan, true, one(brokerUnreachable)},
      {"broker-away-long", StackKind::ftpLan, false, one(brokerAwayForARace)},
      {"kafka-failover", StackKind::ftpLan, true, one(kafkaSilentAndBack)},
      {"kafka-silent", StackKind::ftpLan, true, one(kafkaSilentBriefly)},
      {"ftp-freeze", StackKind::ftpLan, true, one(ftpFrozenMidTransfer)},
      {"input", StackKind::ftpLan, true,
       [](FaultStack& stack, const FaultPlan& plan) { return runInputFaults(stack, plan.shortForm); }},
      {"sigterm-burst", StackKind::ftpLan, true, one(sigtermDuringBurst)},
      {"sigkill", StackKind::ftpLan, true, one(sigkillMidRace)},
      {"commands-across-restarts", StackKind::ftpLan, true, one(commandsAcrossRestarts)},
      {"restart-kafka-frozen", StackKind::ftpLan, true, one(restartWithKafkaFrozen)},
      {"session-after-bridge", StackKind::lateSession, true, one(sessionBeginsAfterBridge)},
      {"broker-down-at-start", StackKind::lateSession, true, one(brokerDownAtBridgeStart)},
      {"sftp-host-key", StackKind::sftpInternet, true, one(sftpHostKeyChanged)},
  };
}

// A row fails on any loss, on zero injections or on an injection not survived. An error row from
// errorRow has `injected` 0, so it always fails.
bool failed(const FaultRow& row) { return row.lost > 0 || row.injected == 0 || row.survived < row.injected; }

void printHeader() {
  // The column widths here must match those in printRow, or the table no longer lines up.
  std::printf("%-34s %8s %8s %8s %6s %6s %9s %9s %8s %10s  %s\n", "fault", "injected", "survived", "stamped", "lost",
              "dup", "accepted", "published", "dropped*", "recovery s", "note");
  std::fflush(stdout);
}

void printRow(const FaultRow& row) {
  std::printf("%-34s %8d %8d %8lld %6lld %6lld %9lld %9lld %8lld %10.1f  %s%s\n", row.fault.c_str(), row.injected,
              row.survived, static_cast<long long>(row.stamped), static_cast<long long>(row.lost),
              static_cast<long long>(row.duplicates), static_cast<long long>(row.accepted),
              static_cast<long long>(row.published), static_cast<long long>(row.droppedByDesign),
              row.recoverySeconds, failed(row) ? "FAILED " : "", row.note.c_str());
  std::fflush(stdout);
}

// Used when a scenario throws: every count stays zero and the note carries the exception text.
FaultRow errorRow(const std::string& name, const std::string& what) {
  FaultRow row;
  row.fault = name;
  row.note = "error: " + what;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  FaultPlan plan;
  std::vector<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--short") {
      plan.shortForm = true;
    } else if (arg == "--only" && i + 1 < argc) {
      std::string list = argv[++i];
      // Splits on commas and skips empty pieces. For "a,,b", comma 1 gives "a", comma 2 gives
      // nothing, and the clamped end 4 gives "b". Then start 5 exceeds the size 4 and the loop
      // ends.
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        if (comma > start) only.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
    } else if (arg == "--list") {
      for (const Scenario& s : scenarios()) std::cout << s.name << (s.inShortForm ? "" : "  (full matrix only)") << '\n';
      return 0;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "pyx-fault-matrix: unknown argument " << arg << '\n' << kUsage;
      return 2;
    }
  }
  std::vector<Scenario> chosen;
  for (Scenario& s : scenarios()) {
    const bool named = std::find(only.begin(), only.end(), s.name) != only.end();
    // A name given with --only runs even if it is full-matrix only. Without --only, --short keeps
    // only the rows marked short.
    if (named || (only.empty() && (s.inShortForm || !plan.shortForm))) chosen.push_back(std::move(s));
  }
  // Any name that matched no scenario is a usage error, and nothing runs.
  for (const std::string& name : only) {
    if (std::none_of(chosen.begin(), chosen.end(), [&](const Scenario& s) { return s.name == name; })) {
      std::cerr << "pyx-fault-matrix: no fault named " << name << " (see --list)\n";
      return 2;
    }
  }

  std::vector<FaultRow> rows;
  printHeader();
  // Each kind's stack is built lazily on its first chosen scenario, so unused kinds never start.
  // It is destroyed when the loop moves to the next kind.
  for (const StackKind kind : {StackKind::ftpLan, StackKind::lateSession, StackKind::sftpInternet}) {
    std::unique_ptr<FaultStack> stack;
    for (const Scenario& s : chosen) {
      if (s.stack != kind) continue;
      try {
        if (!stack) stack = std::make_unique<FaultStack>(optionsFor(kind));
        for (const FaultRow& row : s.run(*stack, plan)) {
          printRow(row);
          rows.push_back(row);
        }
        // A scenario that left the bridge down would fail every later one.
        if (!stack->bridgeAlive()) {
          std::cerr << "pyx-fault-matrix: the bridge stopped during " << s.name << "; its log:\n"
                    << stack->bridgeLog() << '\n';
          // The bridge is restarted on the same stack, so the next scenario still finds it
          // running.
          stack->startBridge();
        }
      } catch (const std::exception& e) {
        // An exception becomes a failing row and drops the stack, so the next scenario builds a
        // fresh one; the remaining scenarios still run.
        rows.push_back(errorRow(s.name, e.what()));
        printRow(rows.back());
        if (stack) std::cerr << "pyx-fault-matrix: the bridge's log:\n" << stack->bridgeLog() << '\n';
        stack.reset();  // the next scenario starts from a fresh stack
      }
    }
  }
  std::printf("stamped: messages the simulator stamped during the row; lost: of those, never seen by the "
              "subscriber (a retained topic counts when its latest value arrived); dup: seen more than once\n"
              "accepted, published, dropped*: the bridge's own counters, for context; * refused or given up by the "
              "broker client's rules, or written at QoS 0 on a link that died unconfirmed (sent again)\n");
  // Exits 1 if any row, error rows included, failed, and 0 otherwise.
  const bool ok = std::none_of(rows.begin(), rows.end(), failed);
  std::printf("%s\n", ok ? "every fault survived, nothing lost" : "FAILED: a fault lost messages or was not survived");
  return ok ? 0 : 1;
}
