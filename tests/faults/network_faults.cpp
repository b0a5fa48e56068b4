// Network and process faults of the fault matrix. Every scenario waits for
// outcomes with generous time-outs and measures how long recovery took; it
// never asserts a duration.
#include "faults/network_faults.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "faults/row_meter.h"
#include "support/zip_builder.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;

// How long a recovery may take before the injection counts as not survived.
constexpr auto kPatience = 180s;

// Until the bridge is connected, has handed over something new and the
// subscriber got something new, counted from `from`.
std::optional<double> flowsAgain(FaultStack& stack, const Counters& from) {
  return secondsUntil(
      [&] {
        const Counters c = stack.counters();
        return c.connected && c.published > from.published && c.timingReceived > from.timingReceived;
      },
      kPatience);
}

// Until the bridge has accepted new records and the subscriber got new
// timing messages, counted from `from`.
std::optional<double> recordsFlowAgain(FaultStack& stack, const Counters& from) {
  return secondsUntil(
      [&] {
        const Counters c = stack.counters();
        return c.accepted > from.accepted && c.timingReceived > from.timingReceived;
      },
      kPatience);
}

// Until the active feed is `source` and its records reach the subscriber.
std::optional<double> activeAndFlowing(FaultStack& stack, const std::string& source) {
  const auto start = std::chrono::steady_clock::now();
  if (!secondsUntil([&] { return stack.counters().activeSource == source; }, kPatience)) return std::nullopt;
  if (!recordsFlowAgain(stack, stack.counters())) return std::nullopt;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A valid update archive whose download lasts a few seconds: an empty
// document, then `padding` incompressible bytes stored in a second entry
// that the bridge never reads.
std::string bulkyArchive(std::size_t padding) {
  std::string noise(padding, '\0');
  std::mt19937_64 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  return test::buildZip({{"update.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FILE>\n</FILE>\n"},
                         {"padding.bin", noise, true}});
}

// Normal running between injections, so each one meets a live stream.
void flowFor(std::chrono::milliseconds span) { std::this_thread::sleep_for(span); }

}  // namespace

FaultRow brokerRestarted(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "broker restarted");
  for (int i = 0; i < plan.repeats(20); ++i) {
    stack.restartBroker();
    const Counters back = stack.counters();
    const auto recovery = flowsAgain(stack, back);
    meter.injected(stack.bridgeAlive(), recovery);
    flowFor(1500ms);
  }
  return meter.finish();
}

FaultRow brokerUnreachable(FaultStack& stack, const FaultPlan& plan) {
  const auto outage = plan.shortForm ? 5s : 30s;
  RowMeter meter(stack, "broker unreachable " + std::to_string(outage.count()) + " s");
  for (int i = 0; i < plan.repeats(1); ++i) {
    stack.blackholeBrokerLink();
    std::this_thread::sleep_for(outage);
    stack.restoreBrokerLink();
    const Counters back = stack.counters();
    const auto recovery = flowsAgain(stack, back);
    meter.injected(stack.bridgeAlive(), recovery);
    flowFor(1500ms);
  }
  meter.note("every packet dropped silently, new connections too; recovery from the link's return");
  return meter.finish();
}

FaultRow kafkaSilentAndBack(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "kafka silent and back");
  if (!activeAndFlowing(stack, "primary")) meter.note("primary not active at the start");
  double slowestToBackup = 0;
  double slowestToPrimary = 0;
  for (int i = 0; i < plan.repeats(10); ++i) {
    stack.pauseKafkaFeed();
    const auto toBackup = activeAndFlowing(stack, "backup");
    stack.resumeKafkaFeed();
    const auto toPrimary = toBackup ? activeAndFlowing(stack, "primary") : std::nullopt;
    if (toBackup) slowestToBackup = std::max(slowestToBackup, *toBackup);
    if (toPrimary) slowestToPrimary = std::max(slowestToPrimary, *toPrimary);
    meter.injected(stack.bridgeAlive() && toBackup.has_value(),
                   toPrimary ? std::optional(std::max(*toBackup, *toPrimary)) : std::nullopt);
  }
  char text[96];
  std::snprintf(text, sizeof text, "failover both ways: to backup %.1f s, back to primary %.1f s", slowestToBackup,
                slowestToPrimary);
  meter.note(text);
  return meter.finish();
}

FaultRow ftpFrozenMidTransfer(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "FTP frozen mid-download, resumed");
  // The archives only count while the backup is the active feed.
  stack.pauseKafkaFeed();
  stack.capFtpRate(true);
  if (!activeAndFlowing(stack, "backup")) meter.note("backup not active at the start");
  // Three seconds of download at the server's rate: the freeze lands in it.
  const std::string bulky = bulkyArchive(3 * FaultStack::kFtpBytesPerSecond);
  int midway = 0;
  // From one resume until the next download got under way: how long the
  // feed took to fetch whole archives again, not just a trickle.
  double slowestToNextDownload = 0;
  std::optional<std::chrono::steady_clock::time_point> resumed;
  for (int i = 0; i < plan.repeats(10); ++i) {
    const std::string name = stack.injectArchive(bulky);
    if (secondsUntil([&] { return stack.ftpSendingPartway(name); }, kPatience)) {
      ++midway;
      if (resumed) {
        slowestToNextDownload = std::max(
            slowestToNextDownload, std::chrono::duration<double>(std::chrono::steady_clock::now() - *resumed).count());
      }
    }
    stack.pauseFtp();
    std::this_thread::sleep_for(6s);
    stack.resumeFtp();
    resumed = std::chrono::steady_clock::now();
    const Counters back = stack.counters();
    const auto recovery = recordsFlowAgain(stack, back);
    meter.injected(stack.bridgeAlive(), recovery);
    flowFor(1s);
  }
  char text[160];
  std::snprintf(text, sizeof text,
                "%d of %d 6 s freezes caught the server sending a 24 MB archive; the next download began "
                "within %.1f s of a resume",
                midway, plan.repeats(10), slowestToNextDownload);
  meter.note(text);
  stack.capFtpRate(false);
  stack.resumeKafkaFeed();
  if (!activeAndFlowing(stack, "primary")) meter.note("primary did not return afterwards");
  return meter.finish();
}

FaultRow sigtermDuringBurst(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "SIGTERM during a burst");
  int unclean = 0;
  for (int i = 0; i < plan.repeats(5); ++i) {
    // Every retained message at once on top of the live stream.
    const Counters calm = stack.counters();
    stack.sendCommand(R"({"cmd":"resend_snapshot","id":"burst-)" + std::to_string(i) + R"("})");
    secondsUntil([&] { return stack.counters().engineMessages > calm.engineMessages + 20; }, 10s);
    const int status = stack.stopBridge(SIGTERM, 20s);
    const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean) ++unclean;
    stack.startBridge();
    const Counters restarted = stack.counters();
    const auto recovery = flowsAgain(stack, restarted);
    meter.injected(clean, recovery);
    flowFor(1500ms);
  }
  if (unclean > 0) meter.note(std::to_string(unclean) + " stops without exit status 0");
  // The status page closes as the stop begins: what the bridge hands over
  // while stopping reaches the subscriber but not the last scrape, and
  // would offset as many lost messages here.
  meter.note("recovery from the restart; lost is a lower bound: the last scrape misses what a stop still hands over");
  return meter.finish();
}

FaultRow sftpHostKeyChanged(FaultStack& stack, const FaultPlan& plan) {
  RowMeter meter(stack, "SFTP host key changed");
  int accepted = 0;
  for (int i = 0; i < plan.repeats(3); ++i) {
    const auto refusals = [&] { return occurrences(stack.bridgeLog(), "has changed"); };
    const std::size_t refusalsBefore = refusals();
    stack.replaceSftpHostKey();
    // Whatever the old session was busy with is done before the baseline.
    std::this_thread::sleep_for(1s);
    const Counters changed = stack.counters();
    const bool refused = secondsUntil([&] { return refusals() > refusalsBefore; }, 60s).has_value();
    // A few more polls against the wrong key.
    std::this_thread::sleep_for(3s);
    const Counters during = stack.counters();
    const bool nothingTaken =
        during.accepted == changed.accepted && during.timingReceived == changed.timingReceived;
    if (!nothingTaken) ++accepted;
    if (!refused) meter.note("no refusal in the log");
    stack.restoreSftpHostKey();
    const Counters back = stack.counters();
    const auto recovery = recordsFlowAgain(stack, back);
    meter.injected(stack.bridgeAlive() && refused && nothingTaken, recovery);
    flowFor(1s);
  }
  meter.note(accepted == 0 ? "changed key refused, nothing taken from it; recovery once the key is back"
                           : std::to_string(accepted) + " times data came from the unverified server");
  return meter.finish();
}

}  // namespace pyx::faults
