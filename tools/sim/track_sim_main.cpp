// pyx-track-sim: simulates one racing session and writes it to both feeds at
// once. The main thread runs the simulation; one thread takes the signals
// (SIGUSR1 toggles the Kafka side, SIGINT and SIGTERM stop), one reads
// commands from standard input: "pause", "resume", and for fault harnesses
// "inject-archive PATH" and "inject-envelope PATH", answered on standard
// error once served.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sim/archive_writer.h"
#include "sim/race_generator.h"
#include "sim/rdkafka_producer.h"
#include "sim/sim_clock.h"
#include "sim/sim_control.h"
#include "sim/sim_options.h"
#include "sim/sim_runner.h"
#include "sim/stamp_log.h"

namespace {

using namespace pyx::sim;

// Lines from several threads, each whole and flushed at once so a script
// reading the output sees it as it happens.
class Console {
 public:
  void out(std::string_view line) { write(std::cout, line); }
  void err(std::string_view line) { write(std::cerr, line); }

 private:
  // The lock spans both the write and the flush, so lines from different threads never interleave.
  void write(std::ostream& stream, std::string_view line) {
    const std::lock_guard guard(lock_);
    stream << line << '\n';
    stream.flush();
  }
  std::mutex lock_;
};

// The longest either helper thread waits before it rechecks done.
constexpr int kPollMs = 200;

// A timeout or interruption makes sigtimedwait return -1. That matches no case, so the loop just
// rechecks done.
void takeSignals(const sigset_t& signals, SimControl& control, const std::atomic<bool>& done) {
  const timespec wait{0, kPollMs * 1'000'000L};
  while (!done) {
    const int signal = sigtimedwait(&signals, nullptr, &wait);
    if (signal == SIGUSR1) {
      control.toggleKafkaPaused();
    } else if (signal == SIGINT || signal == SIGTERM) {
      control.requestStop();
    }
  }
}

// Strips spaces, tabs and carriage returns, so CRLF input works. An all-blank line gives an empty
// view.
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kCommands = "commands: pause, resume, inject-archive PATH, inject-envelope PATH";

// "pause" and "resume" must match whole after trimming. The answer to a queued injection comes
// later from the runner.
void takeCommand(std::string_view command, SimControl& control, Console& console) {
  if (command == "pause") {
    control.setKafkaPaused(true);
    return;
  }
  if (command == "resume") {
    control.setKafkaPaused(false);
    return;
  }
  // Prefix match on the command word. "inject-archive" alone leaves an empty path and gets "needs
  // a file". "inject-archives x" breaks out of the loop and gets "unknown command".
  for (const auto& [word, target] : {std::pair{std::string_view("inject-archive"), Injection::Target::archive},
                                     std::pair{std::string_view("inject-envelope"), Injection::Target::envelope}}) {
    if (!command.starts_with(word)) continue;
    const std::string_view rest = command.substr(word.size());
    if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') break;  // a longer unknown word
    const std::string_view path = trimmed(rest);
    if (path.empty()) {
      console.err("inject failed: " + std::string(word) + " needs a file");
    } else if (!control.requestInjection(Injection{.target = target, .path = std::string(path)})) {
      console.err("inject failed: " + std::string(path) + ": too many injections waiting");
    }
    return;
  }
  console.err("unknown command \"" + std::string(command) + "\"; " + std::string(kCommands));
}

void readCommands(SimControl& control, Console& console, const std::atomic<bool>& done) {
  // Longer lines are no command (a path is at most this long); they are
  // dropped rather than buffered.
  constexpr std::size_t kMaxLine = 4096;
  std::string line;
  bool overlong = false;
  char buffer[512];
  while (!done) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    // The timeout lets the thread notice done within kPollMs even when no input comes.
    const int ready = ::poll(&input, 1, kPollMs);
    // A poll failure other than EINTR ends the thread; the run goes on without commands.
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of input: the run goes on without commands
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c != '\n') {
        // Characters past kMaxLine are dropped and the line is marked. It is reported as a whole
        // once its newline arrives.
        if (line.size() < kMaxLine) {
          line += c;
        } else {
          overlong = true;
        }
        continue;
      }
      // A last line with no newline before end of input is never taken.
      const std::string_view command = trimmed(line);
      if (overlong) {
        console.err("ignored an overlong input line; " + std::string(kCommands));
      } else if (!command.empty()) {
        takeCommand(command, control, console);
      }
      line.clear();
      overlong = false;
    }
  }
}

std::string describe(const SimOptions& o, const RaceGenerator& generator) {
  std::string text = "pyx-track-sim: seed " + std::to_string(o.race.seed) + ", " +
                     std::to_string(generator.field().cars.size()) + " cars at " +
                     generator.field().track.name + ", ";
  if (generator.settings().laps) {
    text += std::to_string(*generator.settings().laps) + " laps";
  } else {
    // parseSimOptions guarantees laps or a duration, so durationMs is set whenever laps is not.
    text += std::to_string(*generator.settings().durationMs / 1000) + " s";
  }
  char speed[32] = "max";
  // to_chars leaves one byte for the terminator and writes the shortest form, such as "2" or
  // "0.5". Speed 0 keeps "max".
  if (o.runner.speed > 0) *std::to_chars(speed, speed + sizeof speed - 1, o.runner.speed).ptr = '\0';
  text += ", speed " + std::string(speed);
  if (o.dir) text += "; archives in " + o.dir->string();
  if (o.brokers) text += "; kafka " + *o.brokers + " topic " + *o.topic;
  if (o.stampLog) text += "; stamp log " + o.stampLog->string();
  return text;
}

// undelivered is what flush left unsent; the other Kafka counts come from the producer and the
// summary.
std::string summarize(const RunSummary& s, const EnvelopeProducer* kafka, std::int64_t undelivered) {
  std::string text = std::string(s.stopped ? "stopped" : "finished") + ": " + std::to_string(s.updates) +
                     " updates, " + std::to_string(s.records) + " records, " + std::to_string(s.archives) +
                     " archives";
  if (s.injected > 0) text += ", " + std::to_string(s.injected) + " injected";
  if (kafka != nullptr) {
    text += ", kafka " + std::to_string(kafka->delivered()) + " delivered";
    if (kafka->failed() > 0) text += ", " + std::to_string(kafka->failed()) + " failed";
    if (undelivered > 0) text += ", " + std::to_string(undelivered) + " undelivered";
    if (s.envelopesRefused > 0) text += ", " + std::to_string(s.envelopesRefused) + " refused";
    if (s.envelopesSkipped > 0) text += ", " + std::to_string(s.envelopesSkipped) + " skipped while paused";
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which outlives main's work.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Whole milliseconds, matching the feed's timestamp resolution used by --start.
  const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  auto options = parseSimOptions(args, now);
  if (!options) {
    // Usage errors exit with 2, failures after parsing with 1.
    std::cerr << "pyx-track-sim: " << options.error() << '\n' << kSimUsage;
    return 2;
  }
  if (options->help) {
    std::cout << kSimUsage;
    return 0;
  }

  // Blocked before any thread starts (librdkafka's included), so only the
  // signal thread ever takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int s : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, s);
  // Threads created later inherit this mask, so the signals stay pending for sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);  // a closed output pipe is an error, not a death

  Console console;
  // Each requested sink is opened before any thread starts. A failure returns 1 without a run.
  std::optional<UpdateArchiveWriter> archives;
  if (options->dir) {
    auto opened = UpdateArchiveWriter::open(*options->dir);
    if (!opened) {
      console.err("pyx-track-sim: " + opened.error());
      return 1;
    }
    archives.emplace(std::move(*opened));
  }
  std::unique_ptr<RdKafkaProducer> kafka;
  if (options->brokers) {
    auto created = RdKafkaProducer::create(*options->brokers, *options->topic);
    if (!created) {
      console.err("pyx-track-sim: kafka: " + created.error());
      return 1;
    }
    kafka = std::move(*created);
  }
  std::optional<StampLog> stamps;
  if (options->stampLog) {
    auto opened = StampLog::open(*options->stampLog);
    if (!opened) {
      console.err("pyx-track-sim: stamp log: " + opened.error());
      return 1;
    }
    stamps.emplace(std::move(*opened));
  }

  RaceGenerator generator(options->race);
  // Kafka pause and resume lines go to standard output through the console.
  SimControl control([&console](std::string_view line) { console.out(line); });
  console.out(describe(*options, generator));

  std::atomic<bool> done = false;
  // std::thread copies its arguments, so the shared objects are passed through ref and cref.
  std::thread signalThread(takeSignals, std::cref(signals), std::ref(control), std::cref(done));
  std::thread inputThread(readCommands, std::ref(control), std::ref(console), std::cref(done));

  SystemSimClock clock;
  SimRunner runner(
      generator,
      SimSinks{.archives = archives ? &*archives : nullptr,
               .kafka = kafka.get(),
               .stamps = stamps ? &*stamps : nullptr},
      clock, control, options->runner, [&console](std::string_view line) { console.out(line); },
      [&console](std::string_view line) { console.err(line); });
  const auto result = runner.run();

  std::int64_t undelivered = 0;
  if (kafka) {
    // A stop asks for a quick end; a finished session waits a little longer
    // so the last envelopes reach the broker.
    const bool quick = !result || result->stopped;
    // flush returns how many envelopes are still undelivered when the timeout ends.
    undelivered = kafka->flush(quick ? std::chrono::seconds(2) : std::chrono::seconds(10));
    if (undelivered > 0) {
      // Pulls one last error so the reason for the undelivered envelopes is printed.
      if (auto error = kafka->poll()) console.err("kafka: " + *error);
    }
  }
  // Set only after the flush, so signals and commands are still handled while it runs. Both
  // threads notice within kPollMs.
  done = true;
  signalThread.join();
  inputThread.join();

  // A run error is printed only after the threads are joined, and ends with exit code 1.
  if (!result) {
    console.err("pyx-track-sim: " + result.error());
    return 1;
  }
  console.out(summarize(*result, kafka.get(), undelivered));
  return 0;
}
