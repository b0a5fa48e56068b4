// Plain FTP transport: listing, parallel downloads, the pool of control
// connections.
#include "ftp/ftp_plain_transport.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/base/task.h"
#include "core/base/coroutine_frame_warning.h"


namespace pyx {
namespace {

using tcp = asio::ip::tcp;

struct DownloadJob {
  std::int64_t version = 0;
  std::string path;
};

// The kind of an FtpError; none for any other failure.
std::optional<FtpError::Kind> ftpErrorKind(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const FtpError& e) {
    return e.kind();
  } catch (...) {
  }
  return std::nullopt;
}

// The server stopped answering a control, or dragged an exchange past its
// deadline.
bool wentSilent(std::optional<FtpError::Kind> kind) {
  return kind == FtpError::Kind::timeout || kind == FtpError::Kind::deadline;
}

// A transfer the server held up or that was cut short, as opposed to an
// answer about the file (gone, unreadable, not an archive).
bool isStall(const std::exception_ptr& error) {
  const std::optional<FtpError::Kind> kind = ftpErrorKind(error);
  return wentSilent(kind) || kind == FtpError::Kind::cancelled;
}

bool isTrimmed(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Length of the line break starting at `i`, 0 when there is none.
std::size_t lineBreakAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = byte(i);
  if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0xC2 && byte(i + 1) == 0x85) return 2;                                            // NEL
  if (c == 0xE2 && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9)) return 3;  // LS, PS
  return 0;
}

// One batch child: its jobs in order on its own control. A failed job is
// kept as its error; the folder leaves it out of a batch.
asio::awaitable<void> downloadJobs(std::shared_ptr<FtpControl> control, std::vector<DownloadJob> jobs,
                                   std::shared_ptr<std::vector<ArchiveFolder::FetchedDocument>> results,
                                   FtpPlainTransport::Limits limits) {
  std::vector<ArchiveFolder::FetchedDocument> fetched;
  for (DownloadJob& job : jobs) {
    ArchiveFolder::FetchedDocument& f = fetched.emplace_back();
    f.version = job.version;
    try {
      FtpControl::DataRequest request =
          FtpControl::DataRequest::download(std::move(job.path), limits.maxArchiveBytes, limits.download);
      const std::string archive = co_await control->dataCommand(std::move(request));
      auto document = documentOf(job.version, archive);
      if (!document) throw std::move(document.error());
      f.document = std::move(*document);
    } catch (const FtpError& e) {
      // An archive above the size limit is so at every attempt: refused for
      // good, so that the updates after it are not held back by retries.
      f.document = std::unexpected(e.kind() == FtpError::Kind::tooLarge
                                       ? std::make_exception_ptr(ArchiveFolderError::tooLarge(job.version, e.what()))
                                       : std::current_exception());
    } catch (const std::exception&) {
      f.document = std::unexpected(std::current_exception());
    }
  }
  for (auto& item : fetched) results->push_back(std::move(item));
}

}  // namespace

std::vector<std::pair<std::int64_t, std::string>> listedUpdateArchives(std::string_view listing) {
  std::vector<std::pair<std::int64_t, std::string>> archives;
  const auto take = [&](std::string_view line) {
    line = trim(line);
    if (line.empty()) return;
    const std::string_view name = lastPathComponent(line);
    if (const auto version = updateArchiveVersion(name)) archives.emplace_back(*version, std::string(name));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < listing.size();) {
    if (const std::size_t breakLength = lineBreakAt(listing, i); breakLength > 0) {
      take(listing.substr(start, i - start));
      i += breakLength;
      start = i;
    } else {
      ++i;
    }
  }
  take(listing.substr(start));
  return archives;
}

FtpPlainTransport::Config FtpPlainTransport::Config::forServer(std::string host, std::uint16_t port,
                                                              std::string username, std::string password,
                                                              std::string changesPath, bool useEthernetOnly) {
  Config config;
  config.candidates.push_back(ConnectionCandidate{std::move(host), port});
  config.username = std::move(username);
  config.password = std::move(password);
  config.changesPath = std::move(changesPath);
  config.useEthernetOnly = useEthernetOnly;
  return config;
}

FtpPlainTransport::Limits FtpPlainTransport::Limits::forFeedTimeout(BootClock::duration feedTimeout) {
  Limits limits;
  limits.idle = feedTimeout;
  limits.reply = feedTimeout;
  limits.listing = feedTimeout;
  const auto transfer = std::chrono::duration_cast<BootClock::duration>(
      std::chrono::duration<double>(static_cast<double>(limits.maxArchiveBytes) / kSlowestBytesPerSecond));
  limits.download = feedTimeout + transfer;
  return limits;
}

FtpPlainTransport::FtpPlainTransport(Config config) : FtpPlainTransport(std::move(config), Limits{}) {}

FtpPlainTransport::FtpPlainTransport(Config config, Limits limits, std::filesystem::path sysfsNetRoot)
    : config_(std::move(config)), limits_(limits) {
  // Chosen once, here, so that control and data connections alike are
  // bound to the wired interface (looked up afresh for every connection:
  // the cable may be plugged in or out between two).
  std::function<void(tcp::socket&)> prepare;
  if (config_.useEthernetOnly) {
    prepare = [root = std::move(sysfsNetRoot)](tcp::socket& socket) { bindToWiredEthernet(socket, root); };
  }
  const BootClock::duration idle = limits_.idle;
  controlSettings_.connect = [prepare, idle](std::string host, std::uint16_t port) {
    return connectTcp(std::move(host), port, prepare, idle);
  };
  controlSettings_.idleLimit = idle;
  controlSettings_.replyLimit = limits_.reply;
}

FtpPlainTransport::~FtpPlainTransport() { closePool(); }

void FtpPlainTransport::closePool() {
  for (const ControlPtr& control : pool_) control->disconnect();
  pool_.clear();
  poolLimit_ = kMaxPool;
}

void FtpPlainTransport::retireSilentPool() {
  // The controls of a pool have lived through the same server: one that
  // went silent says the server lost its sessions (stopped and continued,
  // restarted behind a proxy, the link broken without a reset), and the
  // others would each be found so by a timeout of their own, one step
  // after another, holding the feed up for the idle limit every time.
  // Fresh logins cost a round trip or two.
  closePool();
}

asio::awaitable<void> FtpPlainTransport::disconnect() {
  ++disconnects_;
  closePool();
  co_return;
}

HappyEyeballsConnector<std::unique_ptr<FtpControl>>::Attempt FtpPlainTransport::loginAttempt() const {
  // Copies only: attempts that lose the race may outlive this transport.
  return [username = config_.username, password = config_.password,
          settings = controlSettings_](ConnectionCandidate candidate) {
    return FtpControl::connectAndLogin(std::move(candidate), username, password, settings);
  };
}

asio::awaitable<void> FtpPlainTransport::fillPool(std::size_t wanted) {
  // A control whose connection broke (timed out, closed) is replaced here,
  // at the next operation after the failure.
  std::erase_if(pool_, [](const ControlPtr& control) { return !control->opened(); });
  if (pool_.empty()) poolLimit_ = kMaxPool;  // the sessions that counted are gone
  const std::size_t target = std::min({wanted, kMaxPool, poolLimit_});
  const std::uint64_t disconnectsBefore = disconnects_;
  while (pool_.size() < target) {
    const HappyEyeballsConnector<std::unique_ptr<FtpControl>> connector(
        config_.candidates, config_.attemptTimeoutSeconds, config_.staggerMs);
    std::unique_ptr<FtpControl> control;
    std::exception_ptr failure;
    try {
      control = co_await connector.connect(loginAttempt());
    } catch (...) {
      failure = std::current_exception();
    }
    // A session opened while the operator asked for fresh ones is not
    // used: the operation ends as one cut short by the disconnect would.
    if (disconnects_ != disconnectsBefore) {
      if (control) control->disconnect();
      throw FtpError::cancelled("FTP login to the feed server");
    }
    if (failure) {
      // Without a control nothing can be done: that is the step's error.
      if (pool_.empty()) std::rethrow_exception(failure);
      // Many servers allow only a few sessions per address (vsftpd's
      // max_per_ip) and turn the next one away: work with the controls
      // the server accepted, and stop knocking until the pool starts over.
      poolLimit_ = pool_.size();
      break;
    }
    ++loginCount_;
    pool_.push_back(std::move(control));
  }
}

asio::awaitable<std::vector<std::string>> FtpPlainTransport::listNames() {
  co_await fillPool(1);
  const ControlPtr control = pool_.front();
  std::string listing;
  try {
    FtpControl::DataRequest request =
        FtpControl::DataRequest::listing(config_.changesPath, limits_.maxListingBytes, limits_.listing);
    listing = co_await control->dataCommand(std::move(request));

    // Some servers list a missing directory as an empty one; told apart
    // here so that a wrong path is an error, not a feed that never starts.
    if (trim(listing).empty()) {
      const bool exists = co_await control->directoryExists(config_.changesPath);
      if (!exists) throw FtpError::directoryNotFound(config_.changesPath);
    }
  } catch (const FtpError& e) {
    if (wentSilent(e.kind())) retireSilentPool();
    throw;
  }

  std::vector<std::string> names;
  for (auto& [version, name] : listedUpdateArchives(listing)) names.push_back(std::move(name));
  co_return names;
}

asio::awaitable<std::vector<ArchiveFolder::FetchedDocument>> FtpPlainTransport::fetchDocuments(
    std::vector<ListedArchive> archives) {
  std::vector<DownloadJob> jobs;
  for (ListedArchive& archive : archives) {
    jobs.push_back(DownloadJob{archive.version, config_.changesPath + "/" + archive.name});
  }
  if (jobs.empty()) co_return std::vector<FetchedDocument>{};

  co_await fillPool(jobs.size());
  // The pool as it is now: a disconnect() while the children run empties
  // pool_, not their controls.
  const std::vector<ControlPtr> controls = pool_;
  std::vector<std::vector<DownloadJob>> dealt = deal(jobs, controls.size());

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<FetchedDocument>>();
  std::vector<Task> children;
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    children.push_back(Task::spawn(executor, downloadJobs(controls[i], std::move(dealt[i]), results, limits_)));
  }
  for (const Task& child : children) co_await child.join();
  if (std::ranges::any_of(*results, [](const FetchedDocument& f) {
        return !f.document.has_value() && wentSilent(ftpErrorKind(f.document.error()));
      })) {
    retireSilentPool();
  }

  // Downloads that stalled (silent, or over their deadline) or were cut
  // short by a disconnect, with nothing else arriving: the step fails as a
  // whole, as a failed listing does, so the poller reports it and retries
  // at its next step. A failed version alone would only be a gap the
  // poller waits at without a word, and a feed held up by a slow server
  // must be seen. Once something has arrived the failures stay gaps:
  // nothing fetched is thrown away, and the poller can still give up a
  // version that never comes through while later ones do.
  const bool nothingArrived =
      std::ranges::none_of(*results, [](const FetchedDocument& f) { return f.document.has_value(); });
  if (nothingArrived) {
    const FetchedDocument* lowestStall = nullptr;
    for (const FetchedDocument& f : *results) {
      if (isStall(f.document.error()) && (lowestStall == nullptr || f.version < lowestStall->version)) {
        lowestStall = &f;
      }
    }
    if (lowestStall != nullptr) std::rethrow_exception(lowestStall->document.error());
  }
  co_return std::move(*results);
}

}  // namespace pyx
