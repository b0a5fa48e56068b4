// The SFTP transport: session race, listing and grouped downloads, with
// every libssh call on the worker threads.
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
#include "sftp/ssh_session.h"
#include "archive/update_archive.h"
#include "core/base/worker_call.h"
#include "core/base/sleep.h"

namespace pyx {

// The threads libssh's blocking calls run on. Two, so that a second
// candidate's handshake or the polite close of an old session need not wait
// for a slow one. Shared with connection attempts, which may outlive the
// transport; the jobs themselves never hold it, so the pool is always
// joined from the loop, never from one of its own threads.
struct SshWorkers {
  asio::thread_pool pool{2};
};

// The session in use, and how many of its jobs are on a worker right now.
struct SftpConnection {
  std::shared_ptr<SshSession> session;
  int jobs = 0;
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

// Runs `job` on the connection's session on a worker, counting it as in
// flight meanwhile.
template <class R>
asio::awaitable<R> runOnSession(std::shared_ptr<SshWorkers> workers, BootClock::duration idleLimit,
                                std::shared_ptr<SftpConnection> connection, std::string what,
                                std::function<R(SshSession&, JobProgress&)> job) {
  std::shared_ptr<SshSession> session = connection->session;
  std::function<void()> interrupt = [session] { session->interrupt(); };
  std::function<R(JobProgress&)> bound = [session, job = std::move(job)](JobProgress& progress) {
    return job(*session, progress);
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
  connection->session->interrupt();
  if (connection_ == connection) connection_.reset();
}

asio::awaitable<std::shared_ptr<SftpConnection>> SftpTransport::session() {
  if (connection_) co_return connection_;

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
  std::shared_ptr<SshSession> session = co_await connector.connect(std::move(attempt));

  auto connection = std::make_shared<SftpConnection>();
  connection->session = std::move(session);
  connection_ = connection;
  co_return connection;
}

asio::awaitable<std::vector<std::string>> SftpTransport::listNames() {
  std::shared_ptr<SftpConnection> connection = co_await session();

  using Names = std::vector<std::string>;
  std::function<Names(SshSession&, JobProgress&)> job = [path = config_.changesPath](SshSession& session,
                                                                                      JobProgress& progress) {
    Names found;
    std::size_t entries = 0;
    session.listDirectory(path, progress, [&](std::string_view name) {
      if (++entries > kMaxListingEntries) {
        throw ArchiveFolderError::tooLarge("listing of " + path + " has more than " +
                                           std::to_string(kMaxListingEntries) + " entries");
      }
      if (name.size() > kMaxNameBytes) return;
      if (updateArchiveVersion(name)) found.emplace_back(name);
    });
    return found;
  };
  std::string what = "listing " + config_.changesPath;

  Names found;
  std::exception_ptr failure;
  try {
    found = co_await runOnSession(workers_, idleLimit_, connection, std::move(what), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    dropIfBroken(connection, failure);
    std::rethrow_exception(failure);
  }
  co_return found;
}

asio::awaitable<std::vector<ArchiveFolder::FetchedDocument>> SftpTransport::fetchDocuments(
    std::vector<ListedArchive> archives) {
  std::shared_ptr<SftpConnection> connection = co_await session();
  std::vector<std::string> paths;
  std::vector<std::int64_t> versions;
  for (const ListedArchive& archive : archives) {
    paths.push_back(config_.changesPath + "/" + archive.name);
    versions.push_back(archive.version);
  }

  using Fetched = std::vector<FetchedDocument>;
  std::function<Fetched(SshSession&, JobProgress&)> job = [paths, versions](SshSession& session,
                                                                             JobProgress& progress) {
    std::vector<FileRead> reads = session.readFiles(paths, kMaxArchiveFileBytes, progress);
    Fetched fetched;
    fetched.reserve(reads.size());
    for (FileRead& read : reads) {
      FetchedDocument& f = fetched.emplace_back();
      f.version = versions.at(read.index);
      std::expected<std::string, ArchiveFolderError> document;
      if (read.status == FileRead::Status::tooLarge) {
        document = std::unexpected(ArchiveFolderError::tooLarge(f.version, read.error));
      } else if (!read.ok()) {
        document = std::unexpected(ArchiveFolderError::unreadable(f.version, read.error));
      } else {
        // Unpacking stays off the loop too: it inflates and checks up to an
        // archive's worth of data.
        document = documentOf(f.version, read.bytes);
        progress.answered();
      }
      if (document) {
        f.document = std::move(*document);
      } else {
        f.document = std::unexpected(std::make_exception_ptr(std::move(document.error())));
      }
    }
    return fetched;
  };
  std::string what = "downloading from " + config_.changesPath;

  Fetched fetched;
  std::exception_ptr failure;
  try {
    fetched = co_await runOnSession(workers_, idleLimit_, connection, std::move(what), std::move(job));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    dropIfBroken(connection, failure);
    std::rethrow_exception(failure);
  }
  co_return fetched;
}

asio::awaitable<void> SftpTransport::disconnect() {
  std::shared_ptr<SftpConnection> connection = std::exchange(connection_, nullptr);
  if (!connection) co_return;
  std::shared_ptr<SshSession> session = connection->session;
  if (connection->jobs > 0) {
    // A request is waiting on the session: it fails now, and the session is
    // freed when that request lets go of it.
    session->interrupt();
    co_return;
  }
  std::function<void()> interrupt = [session] { session->interrupt(); };
  std::function<void(JobProgress&)> job = [session](JobProgress&) { session->close(); };
  std::string what = "closing the session to " + session->server();
  try {
    co_await runOnWorker(workers_->pool.get_executor(), idleLimit_, std::move(interrupt), std::move(job),
                         std::move(what));
  } catch (...) {
    // Closing is a courtesy to the server; the session is gone either way.
  }
}

}  // namespace pyx
