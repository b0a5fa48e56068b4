// Feed check: one step after another, each failure mapped to the settings
// of the feed mode that decide it.
#include "app/check/feed_check.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "app/device/tcp_probe.h"
#include "app/transport_factory.h"
#include "core/base/error_text.h"
#include "core/base/happy_eyeballs_connector.h"
#include "core/feed/feed_zone.h"
#include "core/feed/swiss_timing_parser.h"

namespace pyx {
namespace {

// Each step of a silent server is given up after this (or the feed's own
// time-out when shorter): three steps stay near the check's 15 s.
constexpr double kStepLimitSeconds = 5;

// The keys that decide each step, by feed mode.
struct FeedKeys {
  std::vector<std::string> server;
  std::vector<std::string> login;
  std::vector<std::string> hostKey;
  std::vector<std::string> folder;
};

FeedKeys keysOf(FeedMode mode) {
  switch (mode) {
    case FeedMode::plainFtpLan:
      return {{"FTP_LAN_HOST", "FTP_LAN_PORT"}, {"FTP_LAN_USERNAME", "FTP_LAN_PASSWORD"}, {}, {"FTP_LAN_CHANGES_PATH"}};
    case FeedMode::sftpInternet:
      return {{"SFTP_HOST", "SFTP_PORT"}, {"SFTP_USERNAME", "SFTP_PASSWORD"}, {"SFTP_HOST_KEY"}, {"SFTP_SESSION_PATH"}};
    case FeedMode::localDirectory:
      break;
  }
  return {{}, {}, {}, {"LOCAL_CHANGES_PATH"}};
}

// Why no logged-in connection was made: the transports report the login
// step in the server's own words, which is all there is to go by.
std::vector<std::string> connectSettings(std::string_view error, const FeedKeys& keys) {
  const auto has = [&](std::string_view text) { return error.find(text) != std::string_view::npos; };
  if (has("reply 530") || has("refused the login")) return keys.login;
  if (has("host key")) return keys.hostKey;
  return keys.server;
}

// "1 record", "3 records".
std::string counted(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

}  // namespace

asio::awaitable<CheckResult> checkFeed(BridgeConfig config, std::filesystem::path stateDir) {
  const FeedKeys keys = keysOf(config.feedMode);
  const bool local = config.feedMode == FeedMode::localDirectory;
  // In the local mode the folder is all there is to say where.
  const std::string where = local ? "" : config.feedHost + ":" + std::to_string(config.feedPort) + ", ";
  const std::string folder = local                                        ? config.localPath
                             : config.feedMode == FeedMode::plainFtpLan ? config.ftpLan.changesPath
                                                                          : config.sftp.changesPath;
  if (!local) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::string host = config.feedHost;
    const auto limit = std::chrono::milliseconds(static_cast<int>(kStepLimitSeconds * 1000));
    const bool reached = co_await probe(executor, std::move(host), config.feedPort, limit);
    if (!reached) {
      co_return CheckResult::failed(
          "cannot open a TCP connection to " + config.feedHost + ":" + std::to_string(config.feedPort), keys.server);
    }
  }

  FeedTransportSettings settings = feedTransportSettings(config, stateDir);
  settings.idleSeconds = std::min(settings.idleSeconds, kStepLimitSeconds);
  std::shared_ptr<VersionedFeedTransport> transport;
  try {
    transport = makeFeedTransport(settings);
  } catch (const std::exception& error) {
    co_return CheckResult::failed(error.what(), keys.hostKey);
  }

  std::optional<CheckResult> outcome;
  std::vector<std::int64_t> versions;
  try {
    versions = co_await transport->listedVersions();
  } catch (const ConnectError& error) {
    outcome = CheckResult::failed(error.what(), connectSettings(error.what(), keys));
  } catch (...) {
    outcome = CheckResult::failed("listing " + folder + " failed: " + errorText(std::current_exception()), keys.folder);
  }
  if (!outcome && versions.empty()) {
    outcome = CheckResult::passed(where + "folder " + folder + " holds no update archive yet");
  }
  if (!outcome) {
    const std::int64_t latest = versions.back();
    std::optional<std::string> document;
    try {
      document = co_await transport->updateXML(latest);
    } catch (...) {
      // A broken archive is the feed's fault, not a setting's.
      outcome = CheckResult::failed("the newest archive cannot be read: " + errorText(std::current_exception()), {});
    }
    if (document) {
      const SwissTimingParser parser(kFeedZone);
      const auto records = parser.parse(*document);
      if (!records) {
        outcome = CheckResult::failed("update " + std::to_string(latest) + " does not decode: " +
                                          records.error().description(),
                                      {});
      } else {
        outcome = CheckResult::passed(where + counted(versions.size(), "update archive") + " in " + folder +
                                      ", update " + std::to_string(latest) + " read and decoded (" +
                                      counted(records->size(), "record") + ")");
      }
    }
  }
  co_await transport->disconnect();
  co_return *outcome;
}

}  // namespace pyx
