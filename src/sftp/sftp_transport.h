// The backup feed's transport over SFTP, for a feed server on the internet:
// the protocol part of an archive folder. Lists the change folder and
// downloads archives with the requests of each stage in flight together
// over one channel, so a poll costs a few round trips however many archives
// it fetches and however long the folder is; looks for the next archives
// by name, which costs one round trip when none is there yet. The version
// map and the batch logic are the archive folder's. The application builds
// one when the feed mode asks for SFTP; the polling source is its only
// caller, and the control path may call disconnect() in between.
//
// Thread rule: every operation runs on the loop, one at a time (disconnect()
// may come while another waits for the network). libssh's blocking calls run
// on the transport's own worker threads; the loop never waits on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/boot_clock.h"
#include "core/base/happy_eyeballs_connector.h"
#include "archive/archive_folder.h"
#include "sftp/sftp_link.h"

namespace pyx {

struct SftpConnection;
struct SshWorkers;
struct SftpStreamed;

class SftpTransport final : public ArchiveFolder {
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
    // Where the SFTP stream comes from instead of an SSH session to the
    // candidates: an in-memory server in tests. Its link's calls run on the
    // transport's workers like the session's.
    std::function<asio::awaitable<std::shared_ptr<SftpLink>>()> openLink;

    // One server, with the default attempt time-out and stagger.
    static Config forServer(std::string host, std::uint16_t port, std::string username, std::string password,
                            std::string changesPath, std::filesystem::path knownHostsFile);
  };

  // A listing longer than this is refused: a feed folder holds a few
  // thousand archives at most.
  static constexpr std::size_t kMaxListingEntries = 100000;
  // An update archive is a few hundred kilobytes; larger files are refused,
  // by their size before reading and by what arrives while reading.
  static constexpr std::size_t kMaxArchiveFileBytes = std::size_t{64} << 20;
  // Files being opened or read at once on the one channel: enough for the
  // archives of several polls of a fast race in one round trip.
  static constexpr std::size_t kTransfersAtOnce = 32;
  // Archive bytes gathered at once, and the bytes after which a batch
  // starts no new transfers; the poller asks for the rest at its next step.
  static constexpr std::size_t kBatchBytes = std::size_t{64} << 20;

  // Throws std::invalid_argument for a pinned fingerprint that is not one,
  // when there is neither a known_hosts file nor a pin, or for an idle limit
  // that is not a positive number.
  explicit SftpTransport(Config config);
  ~SftpTransport() override;
  SftpTransport(const SftpTransport&) = delete;
  SftpTransport& operator=(const SftpTransport&) = delete;

  // Closes the SFTP channel and the session; the next operation connects
  // again. A request still waiting on the session fails at once. Never
  // fails; does nothing when not connected.
  asio::awaitable<void> disconnect() override;

  // True while a session is held.
  bool connected() const { return connection_ != nullptr; }

 protected:
  // Lists the change folder, connecting first when needed: two round trips
  // once the folder's length is known. More than kMaxListingEntries entries
  // is ArchiveFolderError::tooLarge.
  asio::awaitable<std::vector<std::string>> listNames() override;
  // Reads the archives together on the one channel and unpacks them on the
  // worker; each is handed on as soon as it is in. A failed or oversized
  // file is that archive's ArchiveFolderError; a lost session is thrown.
  // Files are gathered no more than the budget at once (by the sizes the
  // server reports), and one whose archive and document exceed the whole
  // budget is refused.
  asio::awaitable<void> fetchEach(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                  FetchedSink sink) override;
  asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) override;
  // The same, asking for the folder's modification time with the archives:
  // changed when nothing was found and that time moved since the last look.
  bool fetchesByName() const override { return true; }
  asio::awaitable<bool> fetchByName(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                   FetchedSink sink) override;
  std::string folderName() const override { return config_.changesPath; }
  std::size_t transfersAtOnce() const override { return kTransfersAtOnce; }
  std::size_t batchBytes() const override { return kBatchBytes; }

 private:
  asio::awaitable<std::shared_ptr<SftpConnection>> session();
  asio::awaitable<std::shared_ptr<SftpLink>> openSshLink();
  asio::awaitable<SftpStreamed> stream(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                       FetchedSink sink, bool statFolder);
  void dropIfBroken(const std::shared_ptr<SftpConnection>& connection, const std::exception_ptr& failure);

  Config config_;
  BootClock::duration idleLimit_;
  std::shared_ptr<SshWorkers> workers_;
  std::shared_ptr<SftpConnection> connection_;
  // The folder's modification time at the last listing or look by name.
  std::optional<std::uint32_t> folderModified_;
};

}  // namespace pyx
