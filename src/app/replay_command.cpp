// The replay command: the bridge's own engine and polling source, fed from a
// folder instead of a feed server, publishing to standard output.
#include "app/replay_command.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "adapters/local_directory_transport.h"
#include "timing/bridge_engine.h"
#include "timing/console_publisher.h"
#include "timing/ftp_polling_source.h"
#include "timing/swiss_timing_parser.h"
#include "timing/task.h"
#include "timing/topic_mapper.h"

namespace pyx {
namespace {

// Zone name handed to the timing parser for the feed's times.
constexpr std::string_view kFeedZone = "Europe/Brussels";
// Name under which the polling source is created.
constexpr std::string_view kSourceName = "Swiss Timing FTP";
constexpr auto kTickInterval = std::chrono::seconds(1);

// The command line's settings, with the defaults used when a flag is absent. `directory` stays
// empty until the first argument that is not a flag, and a run needs it.
struct Options {
  std::optional<std::string> directory;
  std::string session = "Prologue Session 1";
  std::string root = "pyx/zelt";
  double intervalSeconds = 0.25;
  bool live = false;
};

constexpr std::string_view kUsage =
    "usage: pyx-bridge replay DIR [--session NAME] [--root TOPIC] [--interval S] [--live]\n"
    "Replays DIR's update archives in version order, then follows new ones as\n"
    "they appear (every S seconds, default 0.25); --live follows only archives\n"
    "added from now on. Stops on Ctrl-C or SIGTERM.\n";

// Accepts only text that is one whole finite, non-negative number: "0.5" gives 0.5 and "0" is
// allowed. "0.5s" fails because the end is not reached, "inf" and "nan" fail on isfinite, "-1"
// fails on the sign, and empty text fails in from_chars.
std::optional<double> parseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Flags may come in any order around the folder. A flag that takes a value always takes the next
// argument, so "--session --live" names the session "--live". Each refusal writes its reason and
// the usage to `err` and yields nothing.
std::optional<Options> parseOptions(std::span<const std::string_view> args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a == "--session" || a == "--root" || a == "--interval") {
      if (i + 1 == args.size()) {
        err << "pyx-bridge replay: " << a << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      const auto value = args[++i];
      if (a == "--interval") {
        const auto seconds = parseSeconds(value);
        if (!seconds) {
          err << "pyx-bridge replay: --interval needs a number of seconds, not " << value << "\n" << kUsage;
          return std::nullopt;
        }
        o.intervalSeconds = *seconds;
      } else {
        (a == "--session" ? o.session : o.root) = std::string(value);
      }
    } else if (a == "--live") {
      o.live = true;
    } else if (a.starts_with("--")) {
      err << "pyx-bridge replay: unknown option " << a << "\n" << kUsage;
      return std::nullopt;
    } else if (!o.directory) {
      o.directory = std::string(a);
    } else {
      // A second argument that is not a flag is refused, not taken as another folder.
      err << "pyx-bridge replay: one folder only\n" << kUsage;
      return std::nullopt;
    }
  }
  // Without a folder only the usage is printed.
  if (!o.directory) {
    err << kUsage;
    return std::nullopt;
  }
  return o;
}

// Text for a stored failure: the what() of a std::exception, or "unknown error" for a null pointer
// or any other thrown type.
std::string describe(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// Exit codes: 2 when the arguments are refused, 1 when the folder is not there or the run ended
// with an error, 0 otherwise.
int runReplayCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  const auto options = parseOptions(args, err);
  if (!options) return 2;
  // A folder that vanishes later is reported on every poll; one that is not
  // there at all is almost surely a typing error.
  std::error_code ec;
  // The error code keeps the check from throwing. The message is the system's reason when there is
  // one, or "not a folder".
  if (!std::filesystem::is_directory(*options->directory, ec)) {
    err << "pyx-bridge replay: " << *options->directory << ": "
        << (ec ? ec.message() : std::string("not a folder")) << '\n';
    return 1;
  }

  asio::io_context io;
  const auto executor = io.get_executor();
  // Writes and flushes each line at once, so output shows as it is published. `out` is captured by
  // reference, which holds because io.run() returns before this function does.
  auto publisher = std::make_shared<ConsolePublisher>([&out](const std::string& line) {
    out << line << '\n';
    out.flush();
  });
  // The folder stands in for the feed server. Poll failures go to `err` as they happen.
  auto source = std::make_shared<FtpPollingSource>(
      executor, std::string(kSourceName), std::make_shared<LocalDirectoryTransport>(*options->directory),
      std::make_shared<const SwissTimingParser>(kFeedZone), options->intervalSeconds, options->live,
      [&err](std::exception_ptr error) {
        err << "poll failed: " << describe(error) << '\n';
        err.flush();
      });
  source->setPollInterval(options->intervalSeconds);  // applies the lower bound
  // Without a primary feed the backup is active from the start, so nothing
  // waits out a grace period.
  auto engine = std::make_shared<BridgeEngine>(TopicMapper(options->root, options->session), publisher, 0.0,
                                               FailoverTimings{}, ActiveSource::backup);

  // The engine runs with an empty primary and the folder source as backup, ticking every
  // kTickInterval.
  Task run = Task::spawn(executor, [engine, source]() -> asio::awaitable<void> {
    const std::shared_ptr<FeedSource> noPrimary;
    const std::shared_ptr<FeedSource> backup = source;
    co_await engine->run(noPrimary, backup, kTickInterval);
  });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // signals.cancel() below also calls this handler, with an error, and only a real signal cancels
  // the run.
  signals.async_wait([run](const boost::system::error_code& error, int) mutable {
    if (!error) run.cancel();
  });
  // The loop ends by itself once the run and the polling it started have
  // ended and nothing waits for a signal any more.
  Task::spawn(executor, [run, source, &signals]() -> asio::awaitable<void> {
    // Waits for the run however it ended: finished, failed or cancelled.
    co_await run.join();
    source->stop();
    // Drops the pending signal wait, which is the last work holding io.run() open.
    signals.cancel();
  });
  // Blocks until the loop has no work left.
  io.run();
  out.flush();

  // A run that ended by failure is reported after the loop has stopped.
  if (const auto error = run.error()) {
    err << "pyx-bridge replay: " << describe(error) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace pyx
