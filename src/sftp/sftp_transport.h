// The backup feed's transport over SFTP, for a feed server on the internet:
// lists the change folder, maps update archives to versions and downloads
// them, several at a time over one channel. The application builds one when
// the feed mode asks for SFTP; the polling source is its only caller, and
// the control path may call disconnect() in between.
//
// Thread rule: every operation runs on the loop, one at a time (disconnect()
// may come while another waits for the network). libssh's blocking calls run
// on the transport's own worker threads; the loop never waits on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/boot_clock.h"
#include "core/base/happy_eyeballs_connector.h"
#include "core/bridge/versioned_feed_transport.h"

namespace pyx {

struct SftpConnection;
struct SshWorkers;

class SftpTransport final : public VersionedFeedTransport {
 public:
  struct Config {
    std::vector<ConnectionCandidate> candidates;  // SSH servers to race
    std::string username;
    std::string password;
    std::string changesPath;  // remote folder of the update archives, no trailing "/"
    double attemptTimeoutSeconds =
        5.0;                       // per connection attempt; whole seconds of it bound libssh's handshake
    std::int64_t staggerMs = 250;  // between the starts of successive attempts
    // Host keys seen on first contact are recorded here and checked at every
    // later contact; a changed key is refused. Lives in the state directory.
    std::filesystem::path knownHostsFile;
    // "SHA256:..." as `ssh-keygen -lf` prints it: only that host key is
    // accepted, whatever known_hosts holds.
    std::optional<std::string> pinnedFingerprint;
    // Longest wait for any answer from the server; a request left without
    // one fails, and the session is dropped so the next call connects anew.
    double idleLimitSeconds = 10.0;

    // One server, with the default attempt time-out and stagger.
    static Config forServer(std::string host, std::uint16_t port, std::string username, std::string password,
                            std::string changesPath, std::filesystem::path knownHostsFile);
  };

  // Why an operation failed, besides the SSH layer's own errors (SshError,
  // HostKeyError inside ConnectError, IdleTimeoutError). what() is the whole
  // description.
  class TransportError : public std::runtime_error {
   public:
    enum class Kind {
      versionNotFound,  // the listing does not show the version, even freshly made
      emptyArchive,     // the archive holds no regular file
      badArchive,       // the archive cannot be opened or its entry not extracted
      tooLarge,         // a listing or an archive beyond the transport's limits
    };

    static TransportError versionNotFound(std::int64_t version);
    static TransportError emptyArchive(std::int64_t version, const std::string& path);
    static TransportError badArchive(std::int64_t version, const std::string& path, const std::string& why);
    static TransportError tooLarge(std::string what);

    Kind kind() const { return kind_; }
    // The version concerned, for the kinds that have one.
    std::optional<std::int64_t> version() const { return version_; }

   private:
    TransportError(Kind kind, std::optional<std::int64_t> version, const std::string& text)
        : std::runtime_error(text), kind_(kind), version_(version) {}

    Kind kind_;
    std::optional<std::int64_t> version_;
  };

  // A listing longer than this is refused: a feed folder holds a few
  // thousand archives at most.
  static constexpr std::size_t kMaxListingEntries = 100000;
  // An update archive is a few hundred kilobytes; larger files are refused,
  // by their size before reading and by what arrives while reading.
  static constexpr std::size_t kMaxArchiveFileBytes = std::size_t{64} << 20;
  // Transfers in flight at once on the one channel.
  static constexpr std::size_t kTransfersAtOnce = 6;
  // A batch stops starting new transfers once it holds this many document
  // bytes; the poller asks for the rest at its next step.
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

  // Throws std::invalid_argument for a pinned fingerprint that is not one,
  // when there is neither a known_hosts file nor a pin, or for an idle limit
  // that is not a positive number.
  explicit SftpTransport(Config config);
  ~SftpTransport() override;
  SftpTransport(const SftpTransport&) = delete;
  SftpTransport& operator=(const SftpTransport&) = delete;

  // Lists the change folder (connecting first when needed) and returns the
  // highest update version in it, or none. Every listing replaces the map
  // of versions to file names.
  asio::awaitable<std::optional<std::int64_t>> latestVersion() override;

  // The XML document of one version. A version the last listing did not
  // show is looked up in a fresh listing first; still missing, it is
  // TransportError::versionNotFound.
  asio::awaitable<std::string> updateXML(std::int64_t version) override;

  // The documents of the requested versions that could be fetched, in the
  // order they finished, in groups of at most kTransfersAtOnce at a time on
  // the one channel: a group starts when the previous one has ended. Failing
  // versions only shorten the result, except the first requested one: the
  // poller can use nothing of a batch without it, so its error is thrown.
  // Listing and connection errors are thrown too.
  asio::awaitable<std::vector<VersionedXml>> updateXMLBatch(std::vector<std::int64_t> versions) override;

  // Closes the SFTP channel and the session; the next operation connects
  // again. A request still waiting on the session fails at once. Never
  // fails; does nothing when not connected.
  asio::awaitable<void> disconnect();

  // True while a session is held.
  bool connected() const { return connection_ != nullptr; }

 private:
  struct Fetched;

  asio::awaitable<std::shared_ptr<SftpConnection>> session();
  asio::awaitable<std::vector<Fetched>> fetchGroup(std::shared_ptr<SftpConnection> connection,
                                                   std::vector<std::int64_t> versions);
  void dropIfBroken(const std::shared_ptr<SftpConnection>& connection, const std::exception_ptr& failure);
  std::string pathOf(const std::string& name) const;

  Config config_;
  BootClock::duration idleLimit_;
  std::shared_ptr<SshWorkers> workers_;
  std::shared_ptr<SftpConnection> connection_;
  std::map<std::int64_t, std::string> fileByVersion_;  // from the last listing
};

}  // namespace pyx
