// Builds the backup feed's transport for a feed mode: the FTP, SFTP or
// local-folder transport, set up from that mode's settings. Used by the
// bridge factory for every start and by the replay command for its SOURCE.
// Loop thread only (the transports it makes are).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "app/config/bridge_config.h"
#include "core/bridge/poller.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

// What a transport is made of; only the settings of `mode` are read.
struct FeedTransportSettings {
  FeedMode mode = FeedMode::localDirectory;
  FtpLanSettings ftp;
  SftpSettings sftp;
  std::filesystem::path localPath;
  // How long a silent feed server is waited for.
  double idleSeconds = 10;
  // Where the SFTP transport records the host keys it has seen.
  std::filesystem::path knownHostsFile;
  // The poll step's memory budget: no archive larger than it is downloaded
  // whole.
  std::size_t pollMemoryBytes = Poller::kDefaultMemoryBytes;
};

// The settings of a bridge start; the known_hosts file is in `stateDir`.
FeedTransportSettings feedTransportSettings(const BridgeConfig& config, const std::filesystem::path& stateDir);

// Throws std::invalid_argument when the SFTP transport refuses its settings
// (a malformed pinned fingerprint, neither known_hosts nor a pin).
std::shared_ptr<VersionedFeedTransport> makeFeedTransport(const FeedTransportSettings& settings);

}  // namespace pyx
