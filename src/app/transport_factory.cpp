// The transport of each feed mode.
#include "app/transport_factory.h"

#include <algorithm>
#include <utility>

#include "archive/local_directory_transport.h"
#include "core/base/sleep.h"
#include "ftp/ftp_plain_transport.h"
#include "sftp/sftp_transport.h"

namespace pyx {

// Every mode's settings are copied whatever the mode is, and the known_hosts path is always set
// under stateDir, so switching mode needs no rebuild of these settings.
FeedTransportSettings feedTransportSettings(const BridgeConfig& config, const std::filesystem::path& stateDir) {
  FeedTransportSettings settings;
  settings.mode = config.feedMode;
  settings.ftp = config.ftpLan;
  settings.sftp = config.sftp;
  settings.localPath = config.localPath;
  settings.idleSeconds = config.feedTimeoutSeconds;
  settings.knownHostsFile = stateDir / "known_hosts";
  settings.pollMemoryBytes = static_cast<std::size_t>(config.pollMemoryBytes);
  return settings;
}

std::shared_ptr<VersionedFeedTransport> makeFeedTransport(const FeedTransportSettings& settings) {
  switch (settings.mode) {
    case FeedMode::plainFtpLan: {
      const FtpLanSettings& s = settings.ftp;
      FtpPlainTransport::Config ftp{s.candidates, s.username, s.password, s.changesPath, s.useEthernetOnly,
                                    s.attemptTimeoutSeconds, s.staggerMs};
      // The FTP limits come from the feed timeout, and then the archive cap is lowered to the poll
      // memory budget; for example, a cap of 100 MB with a budget of 50 MB becomes 50 MB.
      auto limits = FtpPlainTransport::Limits::forFeedTimeout(durationFromSeconds(settings.idleSeconds));
      // The FTP transport unpacks what it downloads itself; an archive that
      // could never fit the step's budget is cut off rather than held whole.
      limits.maxArchiveBytes = std::min(limits.maxArchiveBytes, settings.pollMemoryBytes);
      return std::make_shared<FtpPlainTransport>(std::move(ftp), limits);
    }
    case FeedMode::sftpInternet: {
      const SftpSettings& s = settings.sftp;
      SftpTransport::Config sftp;
      sftp.candidates = s.candidates;
      sftp.username = s.username;
      sftp.password = s.password;
      sftp.changesPath = s.changesPath;
      sftp.attemptTimeoutSeconds = s.attemptTimeoutSeconds;
      sftp.staggerMs = s.staggerMs;
      // A pinned key and the known_hosts file are both passed on; the SFTP constructor decides
      // which applies and throws on settings it refuses.
      sftp.knownHostsFile = settings.knownHostsFile;
      sftp.pinnedFingerprint = s.hostKey;
      sftp.idleLimitSeconds = settings.idleSeconds;
      return std::make_shared<SftpTransport>(std::move(sftp));
    }
    // Breaks out so that the final return builds the local-folder transport, which also serves any
    // value outside the listed modes.
    case FeedMode::localDirectory:
      break;
  }
  return std::make_shared<LocalDirectoryTransport>(settings.localPath);
}

}  // namespace pyx
