// The simulator's runner: pulls updates from the race generator, waits for
// each one's moment at the chosen speed, stamps it, and hands it to both
// feeds: its records as Kafka envelopes (unless the Kafka side is paused)
// and as one numbered update archive, plus the stamp log's lines. Between
// updates, and while waiting for the next one, it serves the injections the
// control holds: a file's bytes as the next archive or as one envelope. Runs
// on the program's main thread; the control may be changed from others.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/archive_writer.h"
#include "sim/envelope_producer.h"
#include "sim/race_generator.h"
#include "sim/sim_clock.h"
#include "sim/sim_control.h"
#include "sim/stamp_log.h"

namespace pyx::sim {

struct RunnerOptions {
  double speed = 1.0;                // simulated seconds per second; 0: as fast as possible
  std::int64_t progressEvery = 500;  // updates per progress line; 0: none
};

// Any of them may be missing; the runner writes to those present.
struct SimSinks {
  UpdateArchiveWriter* archives = nullptr;
  EnvelopeProducer* kafka = nullptr;
  StampLog* stamps = nullptr;
};

struct RunSummary {
  std::int64_t updates = 0;
  std::int64_t records = 0;
  std::int64_t archives = 0;
  std::int64_t envelopesQueued = 0;
  std::int64_t envelopesSkipped = 0;  // while the Kafka side was paused
  std::int64_t envelopesRefused = 0;  // the producer would not queue them
  std::int64_t injected = 0;          // injections written or queued
  std::int64_t lastAtMs = 0;          // simulated time of the last update
  bool stopped = false;               // a stop request ended the run early
};

class SimRunner {
 public:
  using LineSink = std::function<void(std::string_view)>;

  // Larger injected files are refused unread; the bridge's own limits are
  // far below, so a harness can still go past them.
  static constexpr std::size_t kMaxInjectionBytes = std::size_t{256} << 20;

  // `info` takes the progress lines, `errors` the Kafka trouble (one line
  // per distinct error in a row) and the answer to each injection:
  // "injected archive N", "injected envelope (B bytes)" or
  // "inject failed: ...". The references must outlive the runner.
  SimRunner(RaceGenerator& generator, SimSinks sinks, SimClock& clock, SimControl& control,
            RunnerOptions options, LineSink info, LineSink errors);

  // Runs the session to its end or until a stop request. An archive or
  // stamp-log write that fails ends the run with that error: continuing
  // would leave a hole in the version numbers or in the measurements.
  std::expected<RunSummary, std::string> run();

 private:
  // False when a stop request ended the wait.
  bool waitUntil(std::chrono::steady_clock::time_point due);
  void serveInjections();
  void inject(const Injection& injection);
  void sendEnvelopes(const SimUpdate& update);
  void reportKafka(std::optional<std::string> error);
  std::string progressLine() const;

  RaceGenerator& generator_;
  SimSinks sinks_;
  SimClock& clock_;
  SimControl& control_;
  RunnerOptions options_;
  LineSink info_;
  LineSink errors_;
  RunSummary summary_;
  std::string lastKafkaError_;
};

}  // namespace pyx::sim
