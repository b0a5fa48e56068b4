// Plain FTP transport: listing, single and batch downloads, the pool of
// control connections.
#include "ftp/ftp_plain_transport.h"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "archive/update_archive.h"
#include "core/base/task.h"

// See ftp_control.cpp: GCC 12 misreads Asio's coroutine-frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace pyx {
namespace {

using tcp = asio::ip::tcp;

struct DownloadJob {
  std::int64_t version = 0;
  std::string path;
};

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

// The XML document of a downloaded archive.
std::string documentOf(const std::string& archiveBytes) {
  auto document = readUpdateArchive(archiveBytes);
  if (document) return std::move(*document);
  if (document.error().kind == ArchiveError::Kind::emptyArchive) throw FtpError::emptyArchive();
  throw FtpError::archive(document.error().message);
}

asio::awaitable<std::string> download(std::shared_ptr<FtpControl> control, std::string path, std::size_t maxBytes) {
  const std::string archive = co_await control->dataCommand("RETR", std::move(path), maxBytes, "archive");
  co_return documentOf(archive);
}

// One batch child: its jobs in order on its own control. A failed job is
// dropped; the poller asks for that version again.
asio::awaitable<void> downloadJobs(std::shared_ptr<FtpControl> control, std::vector<DownloadJob> jobs,
                                   std::shared_ptr<std::vector<VersionedXml>> results, std::size_t maxBytes) {
  std::vector<VersionedXml> fetched;
  for (DownloadJob& job : jobs) {
    try {
      std::string document = co_await download(control, std::move(job.path), maxBytes);
      fetched.push_back(VersionedXml{job.version, std::move(document)});
    } catch (const std::exception&) {
    }
  }
  for (VersionedXml& item : fetched) results->push_back(std::move(item));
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
}

FtpPlainTransport::~FtpPlainTransport() { disconnect(); }

void FtpPlainTransport::disconnect() {
  for (const ControlPtr& control : pool_) control->disconnect();
  pool_.clear();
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
  const std::size_t target = std::min(wanted, kMaxPool);
  while (pool_.size() < target) {
    const HappyEyeballsConnector<std::unique_ptr<FtpControl>> connector(
        config_.candidates, config_.attemptTimeoutSeconds, config_.staggerMs);
    std::unique_ptr<FtpControl> control = co_await connector.connect(loginAttempt());
    ++loginCount_;
    pool_.push_back(std::move(control));
  }
}

asio::awaitable<std::shared_ptr<FtpControl>> FtpPlainTransport::firstControl() {
  co_await fillPool(1);
  co_return pool_.front();
}

std::string FtpPlainTransport::archivePath(const std::string& name) const { return config_.changesPath + "/" + name; }

asio::awaitable<std::optional<std::int64_t>> FtpPlainTransport::latestVersion() {
  const ControlPtr control = co_await firstControl();
  const std::string listing =
      co_await control->dataCommand("NLST", config_.changesPath, limits_.maxListingBytes, "listing");

  // Some servers list a missing directory as an empty one; told apart here
  // so that a wrong path is an error, not a feed that never starts.
  if (trim(listing).empty()) {
    const bool exists = co_await control->directoryExists(config_.changesPath);
    if (!exists) throw FtpError::directoryNotFound(config_.changesPath);
  }

  std::optional<std::int64_t> latest;
  std::map<std::int64_t, std::string> kept;
  for (auto& [version, name] : listedUpdateArchives(listing)) {
    latest = std::max(latest.value_or(version), version);
    // A later line of the same version replaces an earlier one.
    if (version >= oldestWanted_) kept.insert_or_assign(version, std::move(name));
  }
  fileByVersion_ = std::move(kept);
  co_return latest;
}

asio::awaitable<std::string> FtpPlainTransport::updateXML(std::int64_t version) {
  oldestWanted_ = std::min(oldestWanted_, version);
  if (!fileByVersion_.contains(version)) {
    co_await latestVersion();
    if (!fileByVersion_.contains(version)) throw FtpError::versionNotFound(version);
  }
  std::string path = archivePath(fileByVersion_.at(version));
  const ControlPtr control = co_await firstControl();
  co_return co_await download(control, std::move(path), limits_.maxArchiveBytes);
}

asio::awaitable<std::vector<VersionedXml>> FtpPlainTransport::updateXMLBatch(std::vector<std::int64_t> versions) {
  if (versions.empty()) co_return std::vector<VersionedXml>{};
  oldestWanted_ = std::ranges::min(versions);
  const bool allKnown =
      std::ranges::all_of(versions, [this](std::int64_t version) { return fileByVersion_.contains(version); });
  if (!allKnown) co_await latestVersion();

  std::vector<DownloadJob> jobs;
  for (const std::int64_t version : versions) {
    const auto found = fileByVersion_.find(version);
    if (found != fileByVersion_.end()) jobs.push_back(DownloadJob{version, archivePath(found->second)});
  }
  if (jobs.empty()) co_return std::vector<VersionedXml>{};

  co_await fillPool(jobs.size());
  // The pool as it is now: a disconnect() while the children run empties
  // pool_, not their controls.
  const std::vector<ControlPtr> controls = pool_;
  std::vector<std::vector<DownloadJob>> dealt = deal(jobs, controls.size());

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<VersionedXml>>();
  std::vector<Task> children;
  for (std::size_t i = 0; i < dealt.size(); ++i) {
    children.push_back(
        Task::spawn(executor, downloadJobs(controls[i], std::move(dealt[i]), results, limits_.maxArchiveBytes)));
  }
  for (const Task& child : children) co_await child.join();
  co_return std::move(*results);
}

}  // namespace pyx
