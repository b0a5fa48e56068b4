// The SFTP transport: session race, the SFTP stream's handshake, listing and
// streamed downloads, with every blocking call on the worker threads.
#include "sftp/sftp_transport.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sftp/known_hosts.h"
#include "sftp/sftp_client.h"
#include "sftp/sftp_fetch.h"
#include "sftp/sftp_listing.h"
#include "sftp/ssh_session.h"
#include "archive/update_archive.h"
#include "core/base/worker_call.h"
#include "core/base/sleep.h"

namespace pyx {

// The threads the blocking calls run on. Two, so that a second candidate's
// handshake or the polite close of an old session need not wait for a slow
// one. Shared with connection attempts, which may outlive the transport; the
// jobs themselves never hold it, so the pool is always joined from the loop,
// never from one of its own threads.
struct SshWorkers {
  asio::thread_pool pool{2};
};

// The session in use: its link, the SFTP request layer over it, how many of
// its jobs are on a worker right now, and fetches given up half-way whose
// answers and open files the next job clears away.
struct SftpConnection {
  std::shared_ptr<SftpLink> link;
  std::unique_ptr<SftpClient> client;
  int jobs = 0;
  std::vector<std::shared_ptr<SftpFetch>> abandoned;
  // Listing reads to send at once, from what the folder took last time.
  std::size_t listingReads = 4;
};

// What a streamed fetch saw besides the archives.
struct SftpStreamed {
  bool anyFound = false;  // some archive was there
  std::optional<std::uint32_t> folderModified;
};

namespace {

// File names longer than any file system keeps are not update archives; the
// cap keeps a hostile listing from filling memory with names.
constexpr std::size_t kMaxNameBytes = 4096;
// libssh multiplies its time-outs into milliseconds.
constexpr double kMaxLibsshSeconds = 1e6;

long wholeSeconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return static_cast<long>(std::min(seconds, kMaxLibsshSeconds));
}

// Connects one candidate: TCP on the loop, so the race can cancel it, then
// the SSH handshake and login on a worker.
asio::awaitable<std::shared_ptr<SshSession>> connectSession(std::shared_ptr<SshWorkers> workers,
                                                            SshLogin login, BootClock::duration idleLimit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(executor);
  const std::string service = std::to_string(login.port);
  const auto endpoints = co_await resolver.async_resolve(login.host, service, asio::use_awaitable);
  asio::ip::tcp::socket socket(executor);
  co_await asio::async_connect(socket, endpoints, asio::use_awaitable);
  // Each batch of requests is one write that must leave at once.
  socket.set_option(asio::ip::tcp::no_delay(true));

  auto session = std::make_shared<SshSession>(socket.release(), login);
  std::function<void()> interrupt = [session] { session->interrupt(); };
  std::function<void(JobProgress&)> job = [session, login](JobProgress& progress) {
    session->open(login, progress);
  };
  std::string what = "connecting to " + session->server();
  co_await runOnWorker(workers->pool.get_executor(), idleLimit, std::move(interrupt), std::move(job),
                       std::move(what));
  co_return session;
}

// Runs `job` with the connection's SFTP client on a worker, counting it as
// in flight meanwhile. Fetches given up before go first.
template <class R>
asio::awaitable<R> runOnSession(std::shared_ptr<SshWorkers> workers, BootClock::duration idleLimit,
                                std::shared_ptr<SftpConnection> connection, std::string what,
                                std::function<R(SftpClient&, JobProgress&)> job) {
  std::shared_ptr<SftpLink> link = connection->link;
  std::function<void()> interrupt = [link] { link->interrupt(); };
  std::function<R(JobProgress&)> bound = [connection, abandoned = std::exchange(connection->abandoned, {}),
                                          job = std::move(job)](JobProgress& progress) {
    for (const auto& fetch : abandoned) fetch->abandon(*connection->client);
    return job(*connection->client, progress);
  };
  ++connection->jobs;
  std::optional<R> result;
  std::exception_ptr failure;
  try {
    result.emplace(co_await computeOnWorker<R>(workers->pool.get_executor(), idleLimit, std::move(interrupt),
                                               std::move(bound), std::move(what)));
  } catch (...) {
    failure = std::current_exception();
  }
  --connection->jobs;
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

// Whether a failure leaves the session unusable: lost, silent past the idle
// limit, or interrupted because the caller was cancelled.
bool breaksSession(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const SshError& e) {
    return e.sessionLost();
  } catch (const IdleTimeoutError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (const boost::system::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// An archive's file as the archive folder takes it, unpacked (on the
// worker: it inflates and checks up to an archive's worth of data).
// Each archive has the whole budget to itself: not fitting it means it
// never will.
ArchiveFolder::FetchedDocument unpacked(std::int64_t version, FileFetched file, std::size_t budgetBytes,
                                        JobProgress& progress) {
  ArchiveFolder::FetchedDocument fetched;
  fetched.version = version;
  std::expected<std::string, ArchiveFolderError> document;
  switch (file.status) {
    case FileFetched::Status::ok:
      document = documentOf(version, file.bytes, ArchiveLimits{.roomBytes = budgetBytes});
      fetched.refused = !document && document.error().kind() == ArchiveFolderError::Kind::overBudget;
      progress.answered();
      break;
    case FileFetched::Status::tooLarge:
      document = std::unexpected(ArchiveFolderError::tooLarge(version, file.error));
      break;
    case FileFetched::Status::absent:
      fetched.absent = true;
      document = std::unexpected(ArchiveFolderError::unreadable(version, file.error));
      break;
    case FileFetched::Status::failed:
      document = std::unexpected(ArchiveFolderError::unreadable(version, file.error));
      break;
  }
  if (document) {
    fetched.document = std::move(*document);
  } else {
    fetched.document = std::unexpected(std::make_exception_ptr(std::move(document.error())));
  }
  return fetched;
}

}  // namespace

SftpTransport::Config SftpTransport::Config::forServer(std::string host, std::uint16_t port,
                                                       std::string username, std::string password,
                                                       std::string changesPath,
                                                       std::filesystem::path knownHostsFile) {
  Config config;
  config.candidates.push_back(ConnectionCandidate{std::move(host), port});
  config.username = std::move(username);
  config.password = std::move(password);
  config.changesPath = std::move(changesPath);
  config.knownHostsFile = std::move(knownHostsFile);
  return config;
}

SftpTransport::SftpTransport(Config config)
    : config_(std::move(config)),
      idleLimit_(durationFromSeconds(config_.idleLimitSeconds)),
      workers_(std::make_shared<SshWorkers>()) {
  if (config_.pinnedFingerprint) {
    auto pin = normalizeSha256Fingerprint(*config_.pinnedFingerprint);
    if (!pin) {
      throw std::invalid_argument("pinned host key fingerprint \"" + *config_.pinnedFingerprint +
                                  "\" is not a SHA256 fingerprint as ssh-keygen -lf prints it");
    }
    config_.pinnedFingerprint = std::move(pin);
  }
  if (config_.knownHostsFile.empty() && !config_.pinnedFingerprint) {
    // Without either, libssh would fall back to the home folder's file.
    throw std::invalid_argument("the SFTP transport needs a known_hosts file or a pinned host key fingerprint");
  }
  if (!(config_.idleLimitSeconds > 0)) throw std::invalid_argument("the SFTP idle limit must be positive");
}

SftpTransport::~SftpTransport() = default;

void SftpTransport::dropIfBroken(const std::shared_ptr<SftpConnection>& connection,
                                 const std::exception_ptr& failure) {
  if (!breaksSession(failure)) return;
  connection->link->interrupt();
  if (connection_ == connection) connection_.reset();
}

asio::awaitable<std::shared_ptr<SftpLink>> SftpTransport::openSshLink() {
  SshLogin base;
  base.username = config_.username;
  base.password = config_.password;
  base.hostKeys.knownHostsFile = config_.knownHostsFile;
  base.hostKeys.pinnedFingerprint = config_.pinnedFingerprint;
  base.connectTimeoutSeconds = wholeSeconds(config_.attemptTimeoutSeconds);
  // libssh's own wait limit stays behind the idle limit, which decides.
  base.requestTimeoutSeconds = wholeSeconds(std::ceil(config_.idleLimitSeconds)) + 1;

  const HappyEyeballsConnector<std::shared_ptr<SshSession>> connector(
      config_.candidates, config_.attemptTimeoutSeconds, config_.staggerMs);
  HappyEyeballsConnector<std::shared_ptr<SshSession>>::Attempt attempt =
      [workers = workers_, base, idleLimit = idleLimit_](ConnectionCandidate candidate) {
        SshLogin login = base;
        login.host = std::move(candidate.host);
        login.port = candidate.port;
        return connectSession(workers, std::move(login), idleLimit);
      };
  co_return co_await connector.connect(std::move(attempt));
}

asio::awaitable<std::shared_ptr<SftpConnection>> SftpTransport::session() {
  if (connection_) co_return connection_;

  std::shared_ptr<SftpLink> link;
  if (config_.openLink) {
    link = co_await config_.openLink();
  } else {
    link = co_await openSshLink();
  }
  auto connection = std::make_shared<SftpConnection>();
  connection->link = link;
  connection->client = std::make_unique<SftpClient>(*link);
  std::function<bool(SftpClient&, JobProgress&)> handshake = [](SftpClient& client, JobProgress& progress) {
    client.start(progress);
    return true;
  };
  std::exception_ptr failure;
  try {
    co_await runOnSession(workers_, idleLimit_, connection, "starting SFTP with " + link->server(),
                          std::move(handshake));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    link->interrupt();
    std::rethrow_exception(failure);
  }
  connection_ = connection;
  co_return connection;
}

asio::awaitable<std::vector<std::string>> SftpTransport::listNames() {
  std::shared_ptr<SftpConnection> connection = co_await session();

  struct Listed {
    std::vector<std::string> names;
    FolderListing listing;
  };
  std::function<Listed(SftpClient&, JobProgress&)> job = [path = config_.changesPath,
                                                          reads = connection->listingReads](
                                                             SftpClient& client, JobProgress& progress) {
    Listed listed;
    std::size_t entries = 0;
    listed.listing = listFolder(client, path, reads, progress, [&](std::string_view name) {
      if (++entries > kMaxListingEntries) {
        throw ArchiveFolderError::tooLarge("listing of " + path + " has more than " +
                                           std::to_string(kMaxListingEntries) + " entries");
      }
      if (name.size() > kMaxNameBytes) return;
      if (updateArchiveVersion(name)) listed.names.emplace_back(name);
    });
    // The folder's close goes out now rather than with the next request.
    client.flush();
    return listed;
  };
  std::string what = "listing " + config_.changesPath;

  Listed listed;
  std::exception_ptr failure;
  try {
    listed = co_await runOnSession(workers_, idleLimit_, connection, std::move(what), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    dropIfBroken(connection, failure);
    std::rethrow_exception(failure);
  }
  // One more for the end, one more for a folder that grew meanwhile.
  connection->listingReads = listed.listing.replies + 2;
  folderModified_ = listed.listing.modified;
  co_return std::move(listed.names);
}

asio::awaitable<SftpStreamed> SftpTransport::stream(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                                    FetchedSink sink, bool statFolder) {
  std::shared_ptr<SftpConnection> connection = co_await session();
  std::vector<std::string> paths;
  std::vector<std::int64_t> versions;
  for (const ListedArchive& archive : archives) {
    paths.push_back(config_.changesPath + "/" + archive.name);
    versions.push_back(archive.version);
  }
  FetchLimits limits;
  limits.filesAtOnce = kTransfersAtOnce;
  limits.maxFileBytes = kMaxArchiveFileBytes;
  limits.bytesAtOnce = std::min(kBatchBytes, budgetBytes);
  auto fetch = std::make_shared<SftpFetch>(std::move(paths), limits);
  if (statFolder) fetch->alsoStat(config_.changesPath);

  using Fetched = std::vector<FetchedDocument>;
  std::function<Fetched(SftpClient&, JobProgress&)> job = [fetch, versions, budgetBytes](SftpClient& client,
                                                                                         JobProgress& progress) {
    Fetched fetched;
    for (FileFetched& file : fetch->next(client, progress)) {
      const std::int64_t version = versions.at(file.index);
      fetched.push_back(unpacked(version, std::move(file), budgetBytes, progress));
    }
    return fetched;
  };

  SftpStreamed streamed;
  std::exception_ptr failure;
  try {
    for (;;) {
      Fetched fetched =
          co_await runOnSession(workers_, idleLimit_, connection, "downloading from " + config_.changesPath, job);
      if (fetched.empty()) break;
      for (FetchedDocument& f : fetched) {
        streamed.anyFound = streamed.anyFound || !f.absent;
        const bool more = co_await sink(std::move(f));
        if (!more) fetch->stopStarting();
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (breaksSession(failure)) {
      dropIfBroken(connection, failure);
    } else {
      // The session is fine (the sink gave up): its next job clears away
      // what this fetch left open.
      connection->abandoned.push_back(fetch);
    }
    std::rethrow_exception(failure);
  }
  streamed.folderModified = fetch->folderModified();
  co_return streamed;
}

asio::awaitable<void> SftpTransport::fetchEach(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                               FetchedSink sink) {
  co_await stream(std::move(archives), budgetBytes, std::move(sink), false);
}

asio::awaitable<std::vector<ArchiveFolder::FetchedDocument>> SftpTransport::fetchDocuments(
    std::vector<ListedArchive> archives) {
  std::vector<FetchedDocument> fetched;
  FetchedSink collect = [&fetched](FetchedDocument f) -> asio::awaitable<bool> {
    fetched.push_back(std::move(f));
    co_return true;
  };
  co_await stream(std::move(archives), fetchLimits().roomBytes, collect, false);
  co_return fetched;
}

asio::awaitable<bool> SftpTransport::fetchByName(std::vector<ListedArchive> archives, std::size_t budgetBytes,
                                                 FetchedSink sink) {
  const SftpStreamed streamed = co_await stream(std::move(archives), budgetBytes, std::move(sink), true);
  // A folder whose time moved while none of the expected names appeared
  // has something else going on (a numbering started again, files of
  // another name): only a listing tells. One that gives no time never
  // tells, so it is always listed when nothing was found.
  const bool changed =
      !streamed.anyFound && (!streamed.folderModified || streamed.folderModified != folderModified_);
  folderModified_ = streamed.folderModified;
  co_return changed;
}

asio::awaitable<void> SftpTransport::disconnect() {
  std::shared_ptr<SftpConnection> connection = std::exchange(connection_, nullptr);
  if (!connection) co_return;
  std::shared_ptr<SftpLink> link = connection->link;
  if (connection->jobs > 0) {
    // A request is waiting on the session: it fails now, and the session is
    // freed when that request lets go of it.
    link->interrupt();
    co_return;
  }
  std::function<void()> interrupt = [link] { link->interrupt(); };
  std::function<void(JobProgress&)> job = [link](JobProgress&) { link->close(); };
  std::string what = "closing the session to " + link->server();
  try {
    co_await runOnWorker(workers_->pool.get_executor(), idleLimit_, std::move(interrupt), std::move(job),
                         std::move(what));
  } catch (...) {
    // Closing is a courtesy to the server; the session is gone either way.
  }
}

}  // namespace pyx
