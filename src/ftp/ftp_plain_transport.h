// The backup feed over plain FTP on the track LAN: the protocol part of an
// archive folder. Lists the change directory with NLST, weighs archives with
// SIZE against the poll step's memory budget and downloads those that fit
// with RETR over passive data connections; the version map, the
// batch logic and reading the archives are the archive folder's. Keeps a
// pool of up to four logged-in control connections, as many as the server
// accepts, so a batch downloads over several at once; can keep every
// connection on the wired Ethernet interface.
//
// Runs on the loop thread. One operation at a time touches the pool and the
// version map; an operation waiting for the network lets another in (the
// control path's disconnect() during a poll step), and the downloads of one
// batch run as parallel tasks, one per pooled control.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ftp/ethernet_binding.h"
#include "ftp/ftp_control.h"
#include "core/base/boot_clock.h"
#include "core/base/happy_eyeballs_connector.h"
#include "archive/archive_folder.h"

namespace pyx {

// The update archives a listing names, in listing order: (version, last
// path component). Lines are split at LF, CR, VT, FF, NEL, U+2028 and
// U+2029 and trimmed; names are kept byte for byte, so a name that is not
// valid UTF-8 can still be fetched.
std::vector<std::pair<std::int64_t, std::string>> listedUpdateArchives(std::string_view listing);

class FtpPlainTransport final : public ArchiveFolder {
 public:
  using FtpError = pyx::FtpError;

  struct Config {
    std::vector<ConnectionCandidate> candidates;  // raced for each new control connection
    std::string username;
    std::string password;
    std::string changesPath;  // the directory of the update archives, no trailing "/"
    bool useEthernetOnly = false;
    double attemptTimeoutSeconds = 4.0;
    std::int64_t staggerMs = 250;

    // One server, with the default attempt timeout and stagger.
    static Config forServer(std::string host, std::uint16_t port, std::string username, std::string password,
                            std::string changesPath, bool useEthernetOnly);
  };

  // How long the server may stay silent, how long each whole exchange may
  // take, and how much it may send. A server that trickles keeps every
  // silence short; only the deadlines of whole exchanges stop it holding
  // the feed.
  struct Limits {
    BootClock::duration idle = std::chrono::seconds(10);      // silence
    BootClock::duration reply = std::chrono::seconds(10);     // one reply, all its lines
    BootClock::duration listing = std::chrono::seconds(10);   // PASV, NLST, its data, the final reply
    BootClock::duration download = std::chrono::seconds(42);  // PASV, RETR, the archive, the final reply
    std::size_t maxListingBytes = std::size_t{4} << 20;
    std::size_t maxArchiveBytes = std::size_t{64} << 20;

    // The slowest rate at which a whole archive must still arrive: 2 MiB/s
    // (about 17 Mbit/s), what a 100 Mbit/s track LAN keeps up with the
    // pool's four transfers at once and other traffic on the link, with
    // room to spare.
    static constexpr std::size_t kSlowestBytesPerSecond = std::size_t{2} << 20;

    // All of them from the feed timeout (the feed_timeout setting, 10 s by
    // default). A reply or a listing is a few short lines and a small
    // transfer: the feed timeout is as long as the feed may be held up, so
    // it bounds each whole. A download carries up to maxArchiveBytes: the
    // feed timeout for its replies plus what the largest archive takes at
    // the slowest rate (64 MiB at 2 MiB/s: 32 s, so 42 s by default). A
    // server slower than that cannot serve the largest archive within the
    // step anyway, and every archive behind it would wait.
    static Limits forFeedTimeout(BootClock::duration feedTimeout);
  };

  static constexpr std::size_t kMaxPool = 4;

  // `sysfsNetRoot` is where the wired interface is looked up when
  // useEthernetOnly is set.
  explicit FtpPlainTransport(Config config);
  FtpPlainTransport(Config config, Limits limits, std::filesystem::path sysfsNetRoot = kSysClassNet);
  ~FtpPlainTransport() override;

  // Closes every pooled control and its data connection without a word to
  // the server and empties the pool; the next operation connects again.
  // Exchanges under way on those controls end at once with
  // FtpError::cancelled; an operation still logging in fails the same way
  // when its login ends (within the attempt timeout) and never uses that
  // session. Never fails.
  asio::awaitable<void> disconnect() override;

  // Logged-in controls in the pool, and logins completed so far.
  std::size_t poolSize() const { return pool_.size(); }
  std::size_t loginCount() const { return loginCount_; }

  // The job lists each control gets: jobs dealt in rotation over
  // `controls` controls; trailing controls without jobs are left out.
  template <class Job>
  static std::vector<std::vector<Job>> deal(const std::vector<Job>& jobs, std::size_t controls) {
    if (controls == 0) return {};
    std::vector<std::vector<Job>> dealt(std::min(controls, jobs.size()));
    for (std::size_t i = 0; i < jobs.size(); ++i) dealt[i % controls].push_back(jobs[i]);
    return dealt;
  }

 protected:
  // NLST of the change directory. An empty listing is checked against the
  // directory itself, so a missing directory is directoryNotFound, not "no
  // versions".
  asio::awaitable<std::vector<std::string>> listNames() override;
  // Asks every archive's SIZE, then downloads in parallel those that fit
  // fetchLimits() together, admitted in version order (the rest are over
  // budget, crowded when they only did not fit beside lower versions;
  // archives of unknown size share what is left); deals them over up to
  // four controls (the i-th to control i mod pool size) and unpacks each
  // with the room less what the others took. Outcomes come in the order the
  // controls finished. Throws when no control can be opened, and when
  // nothing arrived and a download stalled (FtpError timeout or deadline)
  // or was cancelled: then the lowest such version's error.
  asio::awaitable<std::vector<FetchedDocument>> fetchDocuments(std::vector<ListedArchive> archives) override;
  std::string folderName() const override { return config_.changesPath; }
  // A batch goes out all at once, dealt over the pool; no byte budget.
  std::size_t transfersAtOnce() const override { return SIZE_MAX; }
  std::size_t batchBytes() const override { return SIZE_MAX; }

 private:
  using ControlPtr = std::shared_ptr<FtpControl>;

  void closePool();
  // After a control went silent or overran a deadline: every control of
  // the pool is closed, so the next operation logs in afresh.
  void retireSilentPool();
  // Drops controls that are no longer open, then opens new ones until the
  // pool holds min(wanted, kMaxPool, what the server accepts). A refused
  // login fails the operation only when the pool is empty; otherwise the
  // pool stays at the size the server allowed until it is closed. A
  // disconnect() meanwhile fails it with FtpError::cancelled.
  asio::awaitable<void> fillPool(std::size_t wanted);
  // What races for a new control: connect and log in to one candidate.
  HappyEyeballsConnector<std::unique_ptr<FtpControl>>::Attempt loginAttempt() const;

  Config config_;
  Limits limits_;
  FtpControl::Settings controlSettings_;
  std::vector<ControlPtr> pool_;
  std::size_t poolLimit_ = kMaxPool;  // lowered when the server refuses another session
  std::size_t loginCount_ = 0;
  std::uint64_t disconnects_ = 0;  // so that a login under way can tell it came too late
};

}  // namespace pyx
