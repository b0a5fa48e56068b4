// Plain FTP transport: listing, parallel downloads, the pool of control
// connections.
#include "ftp/ftp_plain_transport.h"

#include <algorithm>
#include <exception>
#include <iterator>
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
  bool sized = false;                 // SIZE was answered, if only with "no size"
  std::optional<std::uint64_t> size;  // as SIZE reported it
  bool admitted = false;              // to be downloaded
  std::size_t cap = 0;                // most bytes the download may bring
  ArchiveLimits limits;               // for unpacking: the room less what the others took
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

// The outcome of an archive that is not downloaded.
ArchiveFolder::FetchedDocument notFetched(std::int64_t version, std::exception_ptr error, bool crowded = false) {
  ArchiveFolder::FetchedDocument f;
  f.version = version;
  f.document = std::unexpected(std::move(error));
  f.crowded = crowded;
  return f;
}

// A size child: SIZE of its jobs (indices into `jobs`) in order on its own
// control. A control that breaks leaves its remaining jobs unsized, with the
// failure as their outcome.
asio::awaitable<void> sizeJobs(std::shared_ptr<FtpControl> control, std::vector<std::size_t> mine,
                               std::shared_ptr<std::vector<DownloadJob>> jobs,
                               std::shared_ptr<std::vector<ArchiveFolder::FetchedDocument>> results) {
  for (const std::size_t i : mine) {
    DownloadJob& job = (*jobs)[i];
    try {
      const std::optional<std::uint64_t> size = co_await control->fileSize(job.path);
      job.size = size;
      job.sized = true;
    } catch (const std::exception&) {
      results->push_back(notFetched(job.version, std::current_exception()));
    }
  }
}

// Weighs the sized jobs against `limits.roomBytes`, the memory the group
// may take, in version order, and admits those that fit, each with its cap
// and unpacking limits; the outcome of every other one goes to `results`.
// An archive over the size limit is refused for good; one whose size alone
// is over the room is over budget; one that only does not fit beside the
// lower versions admitted is crowded, and so is every version after it, so
// that the room goes to the lowest. Archives of unknown size (a server
// without SIZE) share what the sized ones leave.
void admit(std::vector<DownloadJob>& jobs, const ArchiveLimits& limits, std::size_t maxArchiveBytes,
           std::vector<ArchiveFolder::FetchedDocument>& results) {
  const std::size_t room = limits.roomBytes;
  std::size_t left = room;
  std::size_t unknown = 0;
  bool cut = false;
  const auto refuse = [&](const DownloadJob& job, ArchiveFolderError error, bool crowded = false) {
    results.push_back(notFetched(job.version, std::make_exception_ptr(std::move(error)), crowded));
  };
  for (DownloadJob& job : jobs) {
    if (!job.sized) continue;
    if (job.size && *job.size > maxArchiveBytes) {
      refuse(job, ArchiveFolderError::tooLarge(job.version, job.path + ": archive file of " +
                                                                std::to_string(*job.size) + " bytes, larger than " +
                                                                std::to_string(maxArchiveBytes) + " bytes"));
    } else if (job.size && *job.size > room) {
      refuse(job, ArchiveFolderError::fileOverBudget(job.version, job.path, *job.size, room));
    } else if (cut || (job.size && *job.size > left)) {
      cut = true;
      refuse(job,
             job.size ? ArchiveFolderError::fileOverBudget(job.version, job.path, *job.size, left)
                      : ArchiveFolderError::overBudget(job.version, job.path + ": no poll memory budget left for it"),
             true);
    } else {
      job.admitted = true;
      if (job.size) {
        job.cap = static_cast<std::size_t>(*job.size);
        left -= job.cap;
      } else {
        ++unknown;
      }
    }
  }
  std::size_t taken = 0;  // by every download admitted
  for (DownloadJob& job : jobs) {
    if (!job.admitted) continue;
    if (!job.size) job.cap = std::min(maxArchiveBytes, left / unknown);
    taken += job.cap;
  }
  for (DownloadJob& job : jobs) {
    job.limits = limits;
    job.limits.roomBytes = room - (taken - job.cap);
  }
}

// Why a download brought more than its cap: the archive itself is too
// large (refused for good), it grew since SIZE (retried), or it is over
// the share of the room it had (over budget; crowded when it had less than
// the whole room).
ArchiveFolder::FetchedDocument overCap(const DownloadJob& job, std::size_t maxArchiveBytes, std::size_t room,
                                       const FtpError& error) {
  if (job.cap >= maxArchiveBytes) {
    return notFetched(job.version, std::make_exception_ptr(ArchiveFolderError::tooLarge(job.version, error.what())));
  }
  if (job.size) {
    return notFetched(job.version, std::make_exception_ptr(ArchiveFolderError::unreadable(
                                       job.version, job.path + " grew past the " + std::to_string(*job.size) +
                                                        " bytes SIZE reported")));
  }
  return notFetched(job.version,
                    std::make_exception_ptr(ArchiveFolderError::overBudget(
                        job.version, job.path + ": archive file larger than the " + std::to_string(job.cap) +
                                         " bytes of poll memory budget free for it")),
                    job.cap < room);
}

// A download child: its jobs in order on its own control, each unpacked as
// soon as it is in. A failed job is kept as its error; the folder leaves it
// out of a batch.
asio::awaitable<void> downloadJobs(std::shared_ptr<FtpControl> control, std::vector<DownloadJob> jobs,
                                   std::shared_ptr<std::vector<ArchiveFolder::FetchedDocument>> results,
                                   FtpPlainTransport::Limits limits, std::size_t room) {
  std::vector<ArchiveFolder::FetchedDocument> fetched;
  for (DownloadJob& job : jobs) {
    ArchiveFolder::FetchedDocument& f = fetched.emplace_back();
    f.version = job.version;
    try {
      FtpControl::DataRequest request = FtpControl::DataRequest::download(job.path, job.cap, limits.download);
      const std::string archive = co_await control->dataCommand(std::move(request));
      auto document = documentOf(job.version, archive, job.limits);
      if (!document) {
        // With the room the others took it might have fit.
        f.crowded = document.error().kind() == ArchiveFolderError::Kind::overBudget && job.limits.roomBytes < room;
        throw std::move(document.error());
      }
      f.document = std::move(*document);
    } catch (const FtpError& e) {
      if (e.kind() == FtpError::Kind::tooLarge) {
        f = overCap(job, limits.maxArchiveBytes, room, e);
      } else {
        f.document = std::unexpected(std::current_exception());
      }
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
  std::ranges::sort(archives, {}, &ListedArchive::version);
  auto jobs = std::make_shared<std::vector<DownloadJob>>();
  for (ListedArchive& archive : archives) {
    jobs->push_back(DownloadJob{archive.version, config_.changesPath + "/" + archive.name});
  }
  if (jobs->empty()) co_return std::vector<FetchedDocument>{};

  co_await fillPool(jobs->size());
  // The pool as it is now: a disconnect() while the children run empties
  // pool_, not their controls.
  const std::vector<ControlPtr> controls = pool_;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<FetchedDocument>>();

  // Every size first, so that the room goes to the lowest versions whatever
  // order the downloads would finish in, and nothing is downloaded that
  // cannot fit: parallel downloads of large archives would otherwise hold
  // several times the budget before any of them is checked.
  std::vector<std::size_t> indices(jobs->size());
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = i;
  std::vector<Task> sizing;
  std::vector<std::vector<std::size_t>> asked = deal(indices, controls.size());
  for (std::size_t i = 0; i < asked.size(); ++i) {
    sizing.push_back(Task::spawn(executor, sizeJobs(controls[i], std::move(asked[i]), jobs, results)));
  }
  for (const Task& child : sizing) co_await child.join();
  const std::size_t room = fetchLimits().roomBytes;
  admit(*jobs, fetchLimits(), limits_.maxArchiveBytes, *results);

  std::vector<DownloadJob> admitted;
  for (DownloadJob& job : *jobs) {
    if (job.admitted) admitted.push_back(std::move(job));
  }
  // A control that broke while sizing is left out; when none is left the
  // downloads fail on them and say why.
  std::vector<ControlPtr> open;
  std::ranges::copy_if(controls, std::back_inserter(open), [](const ControlPtr& c) { return c->opened(); });
  const std::vector<ControlPtr>& downloaders = open.empty() ? controls : open;
  std::vector<std::vector<DownloadJob>> dealt = deal(admitted, downloaders.size());
  std::vector<Task> children;
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    children.push_back(Task::spawn(executor, downloadJobs(downloaders[i], std::move(dealt[i]), results, limits_, room)));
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
