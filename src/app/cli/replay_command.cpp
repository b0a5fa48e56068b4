// The replay command: the bridge's own engine and polling source, fed from a
// folder instead of a feed server, publishing to standard output.
#include "app/cli/replay_command.h"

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
#include <vector>
#include <cstdlib>
#include <expected>

#include "app/config/app_dirs.h"
#include "app/cli/feed_url.h"
#include "app/transport_factory.h"
#include "core/publish/console_publisher.h"
#include "core/base/error_text.h"
#include "core/base/sleep.h"
#include "core/base/task.h"
#include "core/bridge/pipeline.h"
#include "core/publish/topic_tree.h"

namespace pyx {
namespace {

// Tick passed to the pipeline's run loop.
constexpr auto kTickInterval = std::chrono::seconds(1);

// Defaults: a 10 s timeout for a silent server and a 0.25 s poll interval.
struct Options {
  std::optional<std::string> directory;  // a folder, or an ftp:// or sftp:// address
  std::optional<std::string> stateDir;
  std::optional<std::string> hostKey;
  bool ethernetOnly = false;
  double timeoutSeconds = 10;
  std::string session = "Prologue Session 1";
  std::string root{kTimingRoot};
  double intervalSeconds = 0.25;
  bool live = false;
};

constexpr std::string_view kUsage =
    "usage: pyx-bridge replay SOURCE [--session NAME] [--root TOPIC] [--interval S] [--live]\n"
    "                         [--state-dir DIR] [--host-key SHA256:...] [--ethernet-only] [--timeout S]\n"
    "SOURCE is a folder, ftp://USER@HOST[:PORT]/PATH or sftp://USER@HOST[:PORT]/PATH\n"
    "(PATH relative to the login folder; //PATH is absolute); the password comes\n"
    "from the environment variable PYX_FEED_PASSWORD. Replays the update archives\n"
    "in version order, then follows new ones as they appear (every S seconds,\n"
    "default 0.25); --live follows only archives added from now on. --state-dir\n"
    "holds the SFTP known_hosts file, --host-key pins the server's key,\n"
    "--ethernet-only binds FTP connections to the wired interface, --timeout sets\n"
    "how long a silent server is waited for (default 10). Stops on Ctrl-C or SIGTERM.\n";

// Accepts only a whole, finite, non-negative decimal: "1.5" passes, while "1s", "-1" and "inf" do
// not, and 0 is allowed.
std::optional<double> parseSeconds(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// Value flags take the next word. --live and --ethernet-only stand alone. The first bare word is
// the source, and a second one is refused.
std::optional<Options> parseOptions(std::span<const std::string_view> args, std::ostream& err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto a = args[i];
    if (a == "--session" || a == "--root" || a == "--interval" || a == "--state-dir" || a == "--host-key" ||
        a == "--timeout") {
      if (i + 1 == args.size()) {
        err << "pyx-bridge replay: " << a << " needs a value\n" << kUsage;
        return std::nullopt;
      }
      const auto value = args[++i];
      if (a == "--interval" || a == "--timeout") {
        const auto seconds = parseSeconds(value);
        // A timeout must be above zero. An interval of 0 is accepted here and raised to the poll
        // source's lower bound by setPollInterval below.
        if (!seconds || (a == "--timeout" && *seconds <= 0)) {
          err << "pyx-bridge replay: " << a << " needs a number of seconds, not " << value << "\n" << kUsage;
          return std::nullopt;
        }
        (a == "--interval" ? o.intervalSeconds : o.timeoutSeconds) = *seconds;
      } else if (a == "--state-dir") {
        o.stateDir = std::string(value);
      } else if (a == "--host-key") {
        o.hostKey = std::string(value);
      } else {
        (a == "--session" ? o.session : o.root) = std::string(value);
      }
    } else if (a == "--live") {
      o.live = true;
    } else if (a == "--ethernet-only") {
      o.ethernetOnly = true;
    } else if (a.starts_with("--")) {
      err << "pyx-bridge replay: unknown option " << a << "\n" << kUsage;
      return std::nullopt;
    } else if (!o.directory) {
      o.directory = std::string(a);
    } else {
      err << "pyx-bridge replay: one source only\n" << kUsage;
      return std::nullopt;
    }
  }
  if (!o.directory) {
    err << kUsage;
    return std::nullopt;
  }
  return o;
}

// The transport for SOURCE: a local folder, or an FTP or SFTP server.
std::expected<std::shared_ptr<VersionedFeedTransport>, std::string> replayTransport(const Options& o) {
  const std::string& source = *o.directory;
  if (!looksLikeFeedUrl(source)) {
    // A folder that vanishes later is reported on every poll; one that is not
    // there at all is almost surely a typing error.
    std::error_code ec;
    if (!std::filesystem::is_directory(source, ec)) {
      return std::unexpected(source + ": " + (ec ? ec.message() : std::string("not a folder")));
    }
    FeedTransportSettings settings;
    settings.localPath = source;
    return makeFeedTransport(settings);
  }
  auto url = parseFeedUrl(source);
  if (!url) return std::unexpected(source + ": " + url.error());
  // Only an unset variable is refused; an empty password is passed on as given.
  const char* password = std::getenv("PYX_FEED_PASSWORD");
  if (password == nullptr) return std::unexpected(std::string("set PYX_FEED_PASSWORD to the feed server's password"));

  FeedTransportSettings settings;
  // The idle timeout applies to server sources only; a folder transport keeps the defaults of its
  // settings.
  settings.idleSeconds = o.timeoutSeconds;
  // The URL's host and port are the only connection candidate.
  const std::vector<ConnectionCandidate> server{ConnectionCandidate{url->host, url->port}};
  if (url->scheme == FeedUrl::Scheme::ftp) {
    settings.mode = FeedMode::plainFtpLan;
    settings.ftp = FtpLanSettings{.candidates = server,
                                  .username = url->user,
                                  .password = password,
                                  .changesPath = url->path,
                                  .useEthernetOnly = o.ethernetOnly};
    return makeFeedTransport(settings);
  }
  // The state folder is needed only for SFTP, where it holds known_hosts. It is created first so
  // that the file can be written there.
  std::filesystem::path stateDir;
  if (o.stateDir) {
    stateDir = *o.stateDir;
  } else {
    auto dirs = defaultAppDirs(processEnvironment());
    if (!dirs) return std::unexpected(dirs.error());
    stateDir = dirs->stateDir;
  }
  std::error_code ec;
  std::filesystem::create_directories(stateDir, ec);
  if (ec) return std::unexpected(stateDir.string() + ": " + ec.message());
  settings.mode = FeedMode::sftpInternet;
  settings.sftp = SftpSettings{.candidates = server,
                               .username = url->user,
                               .password = password,
                               .changesPath = url->path,
                               .hostKey = o.hostKey};
  settings.knownHostsFile = stateDir / "known_hosts";
  // An exception thrown while building the SFTP transport becomes the error text instead of
  // leaving the command.
  try {
    return makeFeedTransport(settings);
  } catch (const std::exception& e) {
    return std::unexpected(errorText(e));
  }
}

}  // namespace

int runReplayCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    out << kUsage;
    return 0;
  }
  const auto options = parseOptions(args, err);
  if (!options) return 2;
  // The loop outlives everything below that registers with it: the
  // transport's sockets are closed in its destructor.
  asio::io_context io;
  auto transport = replayTransport(*options);
  if (!transport) {
    err << "pyx-bridge replay: " << transport.error() << '\n';
    return 1;
  }

  const auto executor = io.get_executor();
  // Each line is flushed at once, so a pipe sees messages as they are published.
  auto publisher = std::make_shared<ConsolePublisher>([&out](const std::string& line) {
    out << line << '\n';
    out.flush();
  });
  PipelineSettings settings;
  settings.topicRoot = options->root;
  settings.session = options->session;
  settings.pollIntervalSeconds = options->intervalSeconds;
  settings.startFromLatest = options->live;
  // A server that stays down fails every step the same way: say it once.
  settings.onBackupError = [&err, last = std::string()](std::exception_ptr error) mutable {
    std::string text = errorText(error);
    if (text == last) return;
    err << "poll failed: " << text << '\n';
    err.flush();
    last = std::move(text);
  };
  // Without a primary feed the backup is active from the start, so nothing
  // waits out a grace period.
  const Pipeline pipeline = assemblePipeline(executor, settings, *transport, nullptr, publisher);
  // The polling source, kept so that it can be stopped after the run ends.
  const std::shared_ptr<FtpPollingSource> source = pipeline.backup;
  source->setPollInterval(options->intervalSeconds);  // applies the lower bound

  // The coroutine holds its own copy of the pipeline, so nothing it uses depends on this stack
  // frame.
  Task run = Task::spawn(executor, [pipeline]() -> asio::awaitable<void> { co_await pipeline.run(kTickInterval); });

  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A real SIGINT or SIGTERM cancels the run; the operation_aborted that signals.cancel() causes
  // below leaves it alone.
  signals.async_wait([run](const boost::system::error_code& error, int) mutable {
    if (!error) run.cancel();
  });
  // The loop ends by itself once the run and the polling it started have
  // ended and nothing waits for a signal any more.
  Task::spawn(executor, [run, source, &signals]() -> asio::awaitable<void> {
    co_await run.join();
    source->stop();
    signals.cancel();
  });
  io.run();
  out.flush();

  // Any error the run ended with is reported and gives exit status 1.
  if (const auto error = run.error()) {
    err << "pyx-bridge replay: " << errorText(error) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace pyx
