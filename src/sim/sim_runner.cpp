// The pacing loop.
#include "sim/sim_runner.h"

#include <cstdio>
#include <utility>

#include "sim/envelope.h"
#include "sim/update_document.h"

namespace pyx::sim {

// The generator, clock and control are taken by reference, so the caller keeps them alive for as
// long as the runner is used.
SimRunner::SimRunner(RaceGenerator& generator, SimSinks sinks, SimClock& clock, SimControl& control,
                     RunnerOptions options, LineSink info, LineSink errors)
    : generator_(generator),
      sinks_(sinks),
      clock_(clock),
      control_(control),
      options_(options),
      info_(std::move(info)),
      errors_(std::move(errors)) {}

// Ends in one of three ways: the generator runs dry, which returns the summary with stopped left
// as it was; a stop request or an interrupted sleep, which sets stopped; or a failed stamp or
// archive write, which returns only the error text and no summary.
std::expected<RunSummary, std::string> SimRunner::run() {
  const auto begin = clock_.now();
  while (!control_.stopRequested()) {
    std::optional<SimUpdate> update = generator_.next();
    if (!update) return summary_;
    // A speed of zero or below sends updates as fast as they come. For example, atMs 6000 at speed
    // 2 is due 3000 ms after begin.
    if (options_.speed > 0) {
      // Paced from the start, not from the previous update, so slow writes
      // are caught up instead of adding up.
      const auto due =
          begin +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double, std::milli>(static_cast<double>(update->atMs) / options_.speed));
      // An interrupted sleep leaves this update unsent and counts as a stop.
      if (due > clock_.now() && !clock_.sleepUntil(due, control_)) break;
    }

    // One wall-clock stamp is shared by every record of the update.
    const std::int64_t sentMicros = clock_.wallMicros();
    if (sinks_.stamps != nullptr) {
      if (auto written = sinks_.stamps->write(sentMicros, update->records); !written) {
        return std::unexpected("stamp log: " + written.error());
      }
    }
    // Kafka failures are counted and reported but never end the run.
    if (sinks_.kafka != nullptr) sendEnvelopes(*update);
    if (sinks_.archives != nullptr) {
      auto written = sinks_.archives->write(encodeUpdateDocument(update->records));
      if (!written) return std::unexpected("update archive: " + written.error());
      ++summary_.archives;
    }

    ++summary_.updates;
    summary_.records += static_cast<std::int64_t>(update->records.size());
    summary_.lastAtMs = update->atMs;
    if (options_.progressEvery > 0 && summary_.updates % options_.progressEvery == 0) info_(progressLine());
  }
  summary_.stopped = true;
  return summary_;
}

// While Kafka is paused the whole update is counted as skipped, and the client is still polled so
// its delivery reports keep flowing.
void SimRunner::sendEnvelopes(const SimUpdate& update) {
  const auto count = static_cast<std::int64_t>(update.records.size());
  if (control_.kafkaPaused()) {
    summary_.envelopesSkipped += count;
  } else {
    for (const TimingRecord& record : update.records) {
      if (auto sent = sinks_.kafka->send(encodeEnvelope(record)); sent) {
        ++summary_.envelopesQueued;
      } else {
        ++summary_.envelopesRefused;
        reportKafka(std::move(sent.error()));
      }
    }
  }
  reportKafka(sinks_.kafka->poll());
}

// Only a change of error is reported, so A, A, B, A logs A, B, A.
void SimRunner::reportKafka(std::optional<std::string> error) {
  if (!error || *error == lastKafkaError_) return;
  errors_("kafka: " + *error);
  lastKafkaError_ = std::move(*error);
}

std::string SimRunner::progressLine() const {
  // The session clock comes from lastAtMs. For example, 3723000 ms is 3723 s, shown as 01:02:03.
  const std::int64_t seconds = summary_.lastAtMs / 1000;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  std::string line = "progress: " + std::to_string(summary_.updates) + " updates, " + clock +
                     " into the session, leader " + std::to_string(generator_.leaderLaps());
  // When the generator knows no total, the "/N" part is left out.
  if (const auto total = generator_.totalLaps()) line += "/" + std::to_string(*total);
  line += " laps, " + std::to_string(summary_.records) + " records";
  if (sinks_.kafka != nullptr) {
    line += ", kafka " + std::to_string(sinks_.kafka->delivered()) + " delivered";
    if (summary_.envelopesSkipped > 0) {
      line += " (" + std::to_string(summary_.envelopesSkipped) + " skipped while paused)";
    }
  }
  return line;
}

}  // namespace pyx::sim
