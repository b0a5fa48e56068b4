// Network and process faults of the fault matrix. Every scenario waits for
// outcomes with generous time-outs and measures how long recovery took; it
// never asserts a duration.
#include "faults/network_faults.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "faults/flow_waits.h"
#include "faults/row_meter.h"
#include "support/zip_builder.h"

namespace pyx::faults {
namespace {

using namespace std::chrono_literals;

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

// `times` outages of the bridge's link to the broker, each `cut` for `span`
// and then restored, followed by the wait until the stream flows again.
FaultRow linkOutages(FaultStack& stack, const std::string& fault, void (FaultStack::*cut)(), int times,
                     std::chrono::seconds span, const std::string& note) {
  RowMeter meter(stack, fault);
  for (int i = 0; i < times; ++i) {
    (stack.*cut)();
    std::this_thread::sleep_for(span);
    stack.restoreBrokerLink();
    const Counters back = stack.counters();
    const auto recovery = flowsAgain(stack, back);
    meter.injected(stack.bridgeAlive(), recovery);
    flowFor(1500ms);
  }
  meter.note(note);
  return meter.finish();
}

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

FaultRow brokerCuts(FaultStack& stack, const FaultPlan&) {
  return linkOutages(stack, "5 broker cuts of 3 s", &FaultStack::resetBrokerLink, 5, 3s,
                     "connections reset, new ones closed at once; recovery from the link's return");
}

FaultRow brokerUnreachable(FaultStack& stack, const FaultPlan& plan) {
  return linkOutages(stack, "dead path to the broker 20 s", &FaultStack::blackholeBrokerLink, plan.shortForm ? 1 : 2,
                     20s, "every byte swallowed, new connections too, nothing reset; recovery from the link's return");
}

namespace {

// The bridge's resident and peak memory in KiB, from /proc.
std::pair<long, long> memoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) peak = std::atol(line.c_str() + 6);
  }
  return {rss, peak};
}

}  // namespace

FaultRow brokerAwayForARace(FaultStack& stack, const FaultPlan& plan) {
  // At the stack's 10x, a minute is a ten-minute stretch of the race.
  const auto away = plan.shortForm ? 20s : 60s;
  RowMeter meter(stack, "broker away for " + std::to_string(away.count() * 10) + " s of race");
  const auto [rssBefore, peakBefore] = memoryKiB(stack.bridgePid());
  stack.resetBrokerLink();
  std::this_thread::sleep_for(away);
  const auto [rssAway, peakAway] = memoryKiB(stack.bridgePid());
  stack.restoreBrokerLink();
  const Counters back = stack.counters();
  meter.injected(stack.bridgeAlive(), flowsAgain(stack, back));
  char text[200];
  std::snprintf(text, sizeof text,
                "every connection refused; memory before %ld KiB (peak %ld), at the end of the outage %ld KiB "
                "(peak %ld), outbox bound 65536 KiB",
                rssBefore, peakBefore, rssAway, peakAway);
  meter.note(text);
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

FaultRow kafkaSilentBriefly(FaultStack& stack, const FaultPlan& plan) {
  constexpr auto silence = 8s;
  RowMeter meter(stack, "kafka silent " + std::to_string(silence.count()) + " s");
  if (!activeAndFlowing(stack, "primary")) meter.note("primary not active at the start");
  for (int i = 0; i < plan.repeats(5); ++i) {
    stack.pauseKafkaFeed();
    std::this_thread::sleep_for(silence);
    const bool failedOver = stack.counters().activeSource == "backup";
    stack.resumeKafkaFeed();
    const auto toPrimary = activeAndFlowing(stack, "primary");
    meter.injected(stack.bridgeAlive(), toPrimary);
    if (!failedOver) meter.note("no failover during a silence");
  }
  meter.note("recovery: until Kafka is the active feed again");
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
    if (secondsUntil([&] { return stack.ftpSendingPartway(name); }, kRecoveryPatience)) {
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
  meter.note("recovery from the restart");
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
