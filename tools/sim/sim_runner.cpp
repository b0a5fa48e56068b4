// The pacing loop.
#include "sim/sim_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/envelope.h"
#include "sim/update_document.h"

namespace pyx::sim {
namespace {

// The whole of a regular file up to `limit` bytes, or why not.
std::expected<std::string, std::string> readInjectedFile(const std::filesystem::path& path, std::size_t limit) {
  // Formats the path with the text for `code`, which the callers capture before close can change
  // errno.
  const auto failed = [&path](int code) { return std::unexpected(path.string() + ": " + std::strerror(code)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int code = errno;
    ::close(fd);
    return failed(code);
  }
  // Only regular files are read, since st_size sizes the buffer and is meaningful only for them.
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + ": not a regular file");
  }
  // Checked against fstat's size before any byte is read, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    ::close(fd);
    return std::unexpected(path.string() + ": larger than " + std::to_string(limit) + " bytes");
  }
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return failed(code);
    }
    if (n == 0) break;  // shrank while being read: what is there counts
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank and read hit end of file early, the string is cut to the bytes actually
  // read.
  bytes.resize(done);
  return bytes;
}

}  // namespace

SimRunner::SimRunner(RaceGenerator& generator, SimSinks sinks, SimClock& clock, SimControl& control,
                     RunnerOptions options, LineSink info, LineSink errors)
    : generator_(generator),
      sinks_(sinks),
      clock_(clock),
      control_(control),
      options_(options),
      info_(std::move(info)),
      errors_(std::move(errors)) {}

// begin is taken once and every deadline is measured from it. A stop is checked before each
// update, so the update in hand is finished. When the generator runs out, the summary returns with
// stopped still false.
std::expected<RunSummary, std::string> SimRunner::run() {
  const auto begin = clock_.now();
  while (!control_.stopRequested()) {
    // Injections are also served here, so they are handled even at speed 0, where there is no
    // wait.
    serveInjections();
    std::optional<SimUpdate> update = generator_.next();
    if (!update) return summary_;
    // Example: an update at 90000 ms at speed 2 is due 45 s after begin.
    if (options_.speed > 0) {
      // Paced from the start, not from the previous update, so slow writes
      // are caught up instead of adding up.
      const auto due =
          begin +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double, std::milli>(static_cast<double>(update->atMs) / options_.speed));
      // A stop during the wait drops this update unwritten and ends the loop with stopped set.
      if (!waitUntil(due)) break;
    }

    // One stamp for every record of the update, taken after the wait. The stamp log is written
    // before any feed gets the update.
    const std::int64_t sentMicros = clock_.wallMicros();
    if (sinks_.stamps != nullptr) {
      if (auto written = sinks_.stamps->write(sentMicros, update->records); !written) {
        return std::unexpected("stamp log: " + written.error());
      }
    }
    // Kafka errors are only reported and never end the run, unlike archive and stamp-log failures.
    if (sinks_.kafka != nullptr) sendEnvelopes(*update);
    if (sinks_.archives != nullptr) {
      auto written = sinks_.archives->write(encodeUpdateDocument(update->records));
      if (!written) return std::unexpected("update archive: " + written.error());
      ++summary_.archives;
    }

    ++summary_.updates;
    summary_.records += static_cast<std::int64_t>(update->records.size());
    summary_.lastAtMs = update->atMs;
    // With progressEvery 500, a line follows updates 500, 1000, 1500 and so on.
    if (options_.progressEvery > 0 && summary_.updates % options_.progressEvery == 0) info_(progressLine());
  }
  summary_.stopped = true;
  return summary_;
}

// sleepUntil also returns true early when an injection is waiting. The loop serves it and checks
// the clock again until the deadline has truly passed.
bool SimRunner::waitUntil(std::chrono::steady_clock::time_point due) {
  // An injection cuts a wait short; it is served, and the wait goes on.
  while (due > clock_.now()) {
    if (!clock_.sleepUntil(due, control_)) return false;
    serveInjections();
  }
  return true;
}

void SimRunner::serveInjections() {
  while (std::optional<Injection> injection = control_.takeInjection()) inject(*injection);
}

// Every injection gets exactly one answer line on errors_, success or failure.
void SimRunner::inject(const Injection& injection) {
  const bool archive = injection.target == Injection::Target::archive;
  const std::string path = injection.path.string();
  // Checked before reading, so a harness learns of a missing sink at once.
  if (archive && sinks_.archives == nullptr) {
    errors_("inject failed: " + path + ": no archive folder (--dir)");
    return;
  }
  if (!archive && sinks_.kafka == nullptr) {
    errors_("inject failed: " + path + ": no Kafka side (--brokers and --topic)");
    return;
  }
  auto bytes = readInjectedFile(injection.path, kMaxInjectionBytes);
  if (!bytes) {
    errors_("inject failed: " + bytes.error());
    return;
  }
  if (archive) {
    // Same sequence as the generated archives: the ones after it count on.
    auto written = sinks_.archives->writeArchive(*bytes);
    if (!written) {
      errors_("inject failed: " + written.error());
      return;
    }
    ++summary_.injected;
    // lastVersion, read right after the write, is the number this injected archive took.
    errors_("injected archive " + std::to_string(sinks_.archives->lastVersion()));
    return;
  }
  // Sent even while the Kafka side is paused: an injection is asked for.
  if (auto sent = sinks_.kafka->send(*bytes); !sent) {
    errors_("inject failed: " + path + ": " + sent.error());
    return;
  }
  ++summary_.injected;
  errors_("injected envelope (" + std::to_string(bytes->size()) + " bytes)");
}

// When paused, every record of the update counts as skipped and none is encoded.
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
  // poll runs after every update, paused or not, and any error it returns goes through
  // reportKafka.
  reportKafka(sinks_.kafka->poll());
}

// Prints an error only when its text differs from the last one printed, so a broker outage
// repeating one message gives one line.
void SimRunner::reportKafka(std::optional<std::string> error) {
  if (!error || *error == lastKafkaError_) return;
  errors_("kafka: " + *error);
  lastKafkaError_ = std::move(*error);
}

// Example: lastAtMs 3725000 gives 3725 s, shown as "01:02:05".
std::string SimRunner::progressLine() const {
  const std::int64_t seconds = summary_.lastAtMs / 1000;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  std::string line = "progress: " + std::to_string(summary_.updates) + " updates, " + clock +
                     " into the session, leader " + std::to_string(generator_.leaderLaps());
  // When the generator reports a total, the lap count reads like "leader 3/10 laps".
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
