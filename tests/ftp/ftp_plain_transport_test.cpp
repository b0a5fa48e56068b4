// The plain FTP transport against a real vsftpd on 127.0.0.1, started by the
// fixture with its own configuration and feed folder: listing, single and
// batch downloads, downloads held to the memory budget by their sizes, login
// and directory errors, the control pool, a server that stops mid-transfer,
// and the wired-interface binding (over loopback, with a made-up sysfs tree
// naming "lo"). Also the pure pieces: listing lines, dealing jobs, choosing
// the interface.
#include "ftp/ftp_plain_transport.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include "peers/process.h"
#include "peers/vsftpd_peer.h"
#include "support/run_loop.h"
#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {

// Failed expectations show the error's text.
static void PrintTo(const FtpError& error, std::ostream* out) { *out << error.what(); }
static void PrintTo(const ConnectError& error, std::ostream* out) { *out << error.what(); }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Archives = std::vector<std::pair<std::int64_t, std::string>>;

// ---- pure pieces ----

TEST(FtpListing, UpdateArchivesAreTakenFromEveryKindOfLine) {
  struct Case {
    std::string listing;
    Archives want;
  };
  const std::vector<Case> cases = {
      {"/feed/changes/R_UPDATE_V_0042.zip\r\n", {{42, "R_UPDATE_V_0042.zip"}}},
      {"X_UPDATE_V_12.ZIP.tmp\r\nX_UPDATE_V_.ZIP\r\nnotes.txt\r\n", {}},
      {"", {}},
      {"A_UPDATE_V_1.zip\rB_UPDATE_V_2.zip\vC_UPDATE_V_3.zip\fD_UPDATE_V_4.zip\xC2\x85"
       "E_UPDATE_V_5.zip\xE2\x80\xA8"
       "F_UPDATE_V_6.zip\xE2\x80\xA9G_UPDATE_V_7.zip",
       {{1, "A_UPDATE_V_1.zip"},
        {2, "B_UPDATE_V_2.zip"},
        {3, "C_UPDATE_V_3.zip"},
        {4, "D_UPDATE_V_4.zip"},
        {5, "E_UPDATE_V_5.zip"},
        {6, "F_UPDATE_V_6.zip"},
        {7, "G_UPDATE_V_7.zip"}}},
      {"\n\n  changes/A_UPDATE_V_8.zip \t\n\n", {{8, "A_UPDATE_V_8.zip"}}},
      // The name is fetched as the server spelt it, bytes that are not UTF-8
      // included.
      {"caf\xe9_UPDATE_V_9.zip\n", {{9, "caf\xe9_UPDATE_V_9.zip"}}},
      {"A_UPDATE_V_3.zip\nB_UPDATE_V_3.zip\n", {{3, "A_UPDATE_V_3.zip"}, {3, "B_UPDATE_V_3.zip"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(listedUpdateArchives(c.listing), c.want) << c.listing;
}

TEST(FtpLimits, EveryDeadlineFollowsTheFeedTimeout) {
  using Limits = FtpPlainTransport::Limits;
  struct Case {
    std::chrono::seconds feedTimeout;
    std::chrono::seconds replyAndListing;
    std::chrono::seconds download;  // the feed timeout plus 64 MiB at 2 MiB/s
  };
  const std::vector<Case> cases = {{10s, 10s, 42s}, {2s, 2s, 34s}, {60s, 60s, 92s}};
  for (const Case& c : cases) {
    const Limits limits = Limits::forFeedTimeout(c.feedTimeout);
    EXPECT_EQ(limits.idle, c.feedTimeout);
    EXPECT_EQ(limits.reply, c.replyAndListing);
    EXPECT_EQ(limits.listing, c.replyAndListing);
    EXPECT_EQ(limits.download, c.download);
  }
  // The defaults are those of the default feed timeout.
  const Limits defaults;
  const Limits derived = Limits::forFeedTimeout(10s);
  EXPECT_EQ(defaults.reply, derived.reply);
  EXPECT_EQ(defaults.listing, derived.listing);
  EXPECT_EQ(defaults.download, derived.download);
}

TEST(FtpBatch, JobsAreDealtInRotation) {
  using Dealt = std::vector<std::vector<int>>;
  EXPECT_EQ(FtpPlainTransport::deal(std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 4),
            (Dealt{{0, 4, 8}, {1, 5, 9}, {2, 6}, {3, 7}}));
  EXPECT_EQ(FtpPlainTransport::deal(std::vector<int>{0, 1}, 4), (Dealt{{0}, {1}}));
  EXPECT_EQ(FtpPlainTransport::deal(std::vector<int>{0, 1, 2}, 1), (Dealt{{0, 1, 2}}));
}

// A made-up /sys/class/net.
class FakeSysfs {
 public:
  struct Link {
    std::string name;
    int type = 1;
    std::string operstate = "up";
    std::string flags = "0x1003";
    bool device = true;
    bool wireless = false;
    bool phy80211 = false;
  };

  void add(const Link& link) {
    const fs::path dir = root() / link.name;
    fs::create_directories(dir);
    std::ofstream(dir / "type") << link.type << "\n";
    std::ofstream(dir / "operstate") << link.operstate << "\n";
    std::ofstream(dir / "flags") << link.flags << "\n";
    if (link.device) fs::create_directories(dir / "device");
    if (link.wireless) fs::create_directories(dir / "wireless");
    if (link.phy80211) fs::create_directory_symlink(dir / "device", dir / "phy80211");
  }

  void clear() {
    fs::remove_all(root());
    fs::create_directories(root());
  }

  fs::path root() const { return dir_.path() / "net"; }

 private:
  test::TempDir dir_;
};

TEST(EthernetBinding, OnlyAnUpWiredEthernetLinkIsChosen) {
  using Link = FakeSysfs::Link;
  struct Case {
    std::string name;
    std::vector<Link> links;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"wired among others",
       {Link{.name = "lo", .type = 772, .operstate = "unknown", .flags = "0x9", .device = false},
        Link{.name = "wlan0", .wireless = true},
        Link{.name = "eth0"}},
       "eth0"},
      {"wireless by phy80211 only", {Link{.name = "wlp2s0", .phy80211 = true}}, std::nullopt},
      {"down, and unknown but up",
       {Link{.name = "eth0", .operstate = "down"}, Link{.name = "usb0", .operstate = "unknown", .flags = "0x1003"}},
       "usb0"},
      {"unknown and not up", {Link{.name = "eth0", .operstate = "unknown", .flags = "0x1002"}}, std::nullopt},
      {"not Ethernet", {Link{.name = "rmnet0", .type = 519}}, std::nullopt},
      {"hardware before virtual", {Link{.name = "br0", .device = false}, Link{.name = "enp3s0"}}, "enp3s0"},
      {"then by name", {Link{.name = "veth1", .device = false}, Link{.name = "veth0", .device = false}}, "veth0"},
      {"nothing at all", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeSysfs sysfs;
    sysfs.clear();
    for (const Link& link : c.links) sysfs.add(link);
    EXPECT_EQ(findWiredEthernetInterface(sysfs.root()), c.want) << c.name;
  }
  EXPECT_EQ(findWiredEthernetInterface("/nonexistent/sys/class/net"), std::nullopt);
}

// ---- against vsftpd ----

constexpr const char* kUser = test::VsftpdPeer::kUser;
constexpr const char* kPassword = test::VsftpdPeer::kPassword;

std::string document(std::int64_t version) { return "<FILE><V>" + std::to_string(version) + "</V></FILE>"; }

void writeZip(const fs::path& path, const std::string& content, bool folderFirst = false,
              zip_int32_t method = ZIP_CM_DEFLATE) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  if (folderFirst) zip_dir_add(archive, "folder", ZIP_FL_ENC_UTF_8);
  zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
  const zip_int64_t index = zip_file_add(archive, "update.xml", data, ZIP_FL_ENC_UTF_8);
  if (index < 0) throw std::runtime_error("zip_file_add failed");
  zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0);
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  fs::permissions(path, fs::perms(0644));
}

// A /proc file of a process that may end while it is read: libstdc++'s
// streams throw on the read error that follows, so plain read() it is.
std::string readProcFile(const fs::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// vsftpd serving <tmp>/root as "/", with the feed in /changes.
class Vsftpd {
 public:
  explicit Vsftpd(test::VsftpdPeer::Options options = {}) {
    for (const auto& d : {root(), root() / "changes", root() / "empty"}) {
      fs::create_directories(d);
      fs::permissions(d, fs::perms(0755));
    }
    peer_ = std::make_unique<test::VsftpdPeer>(root(), std::move(options));
  }

  test::VsftpdPeer& peer() { return *peer_; }
  std::uint16_t port() const { return peer_->port(); }
  fs::path root() const { return dir_.path() / "root"; }

  void publish(std::int64_t version, bool folderFirst = false) {
    writeZip(root() / "changes" / ("R_UPDATE_V_" + std::to_string(version) + ".zip"), document(version), folderFirst);
  }

  // Most bytes one of the sessions has written so far.
  std::uint64_t mostWrittenBySession() const {
    std::uint64_t most = 0;
    for (const pid_t pid : test::descendantsOf(peer_->pid())) {
      std::istringstream io(readProcFile("/proc/" + std::to_string(pid) + "/io"));
      for (std::string key; io >> key;) {
        std::uint64_t value = 0;
        io >> value;
        if (key == "wchar:") most = std::max(most, value);
      }
    }
    return most;
  }

 private:
  test::TempDir dir_;
  std::unique_ptr<test::VsftpdPeer> peer_;
};

class FtpPlainTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run vsftpd and make its user";
    server = std::make_unique<Vsftpd>();
  }

  FtpPlainTransport::Config config(std::string changesPath = "/changes", std::string password = kPassword) {
    return FtpPlainTransport::Config::forServer("127.0.0.1", server->port(), kUser, std::move(password),
                                                std::move(changesPath), false);
  }

  std::unique_ptr<FtpPlainTransport> transport(FtpPlainTransport::Config c) {
    return std::make_unique<FtpPlainTransport>(std::move(c), limits);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return complete(io, std::move(operation));
  }

  template <class Error, class T>
  Error failure(asio::awaitable<T> operation) {
    try {
      complete(io, std::move(operation));
    } catch (const Error& e) {
      return e;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "other error: " << e.what();
      throw;
    }
    ADD_FAILURE() << "no error";
    throw std::logic_error("no error");
  }

  static std::vector<std::int64_t> versionsOf(const FetchedBatch& fetched) {
    std::vector<std::int64_t> versions;
    for (const VersionedXml& item : fetched.documents) {
      EXPECT_EQ(item.data, document(item.version));
      versions.push_back(item.version);
    }
    std::ranges::sort(versions);
    return versions;
  }

  void TearDown() override { drain(io); }

  asio::io_context io;
  FtpPlainTransport::Limits limits;
  std::unique_ptr<Vsftpd> server;
};

TEST_F(FtpPlainTransportTest, ListsVersionsAndDownloadsSingleDocuments) {
  server->publish(1);
  server->publish(2, /*folderFirst=*/true);
  writeZip(server->root() / "changes" / "r_update_v_0042.ZIP", document(42));
  writeZip(server->root() / "changes" / "X_UPDATE_V_50.ZIP.tmp", document(50));
  std::ofstream(server->root() / "changes" / "notes.txt") << "not an archive";
  fs::permissions(server->root() / "changes" / "notes.txt", fs::perms(0644));

  auto ftp = transport(config());
  EXPECT_EQ(run(ftp->latestVersion()), 42);
  EXPECT_EQ(run(ftp->updateXML(42)), document(42));
  EXPECT_EQ(run(ftp->updateXML(2)), document(2));
  EXPECT_EQ(failure<ArchiveFolderError>(ftp->updateXML(7)).kind(), ArchiveFolderError::Kind::versionNotFound);

  // A version published after the last listing is found by a fresh one.
  server->publish(43);
  EXPECT_EQ(run(ftp->updateXML(43)), document(43));

  // A broken archive and a vanished file are reported, not returned.
  std::ofstream(server->root() / "changes" / "R_UPDATE_V_44.zip") << "not a zip";
  fs::permissions(server->root() / "changes" / "R_UPDATE_V_44.zip", fs::perms(0644));
  EXPECT_EQ(failure<ArchiveFolderError>(ftp->updateXML(44)).kind(), ArchiveFolderError::Kind::badArchive);
  fs::remove(server->root() / "changes" / "R_UPDATE_V_1.zip");
  EXPECT_EQ(failure<FtpError>(ftp->updateXML(1)), FtpError::unexpected(550, "550 Failed to open file."));
  EXPECT_EQ(ftp->loginCount(), 1u);
}

TEST_F(FtpPlainTransportTest, ListingsKeepOnlyTheVersionsFromTheOldestOneStillWanted) {
  for (std::int64_t v = 1; v <= 6; ++v) server->publish(v);
  auto ftp = transport(config());
  EXPECT_EQ(run(ftp->latestVersion()), 6);
  EXPECT_EQ(ftp->versionsKnown(), 6u);

  // The poller has asked for 5 and 6: from the next listing on, only they
  // are kept, though the folder still holds every archive.
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch({5, 6}))), (std::vector<std::int64_t>{5, 6}));
  server->publish(7);
  EXPECT_EQ(run(ftp->latestVersion()), 7);
  EXPECT_EQ(ftp->versionsKnown(), 3u);
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch({7}))), (std::vector<std::int64_t>{7}));
  EXPECT_EQ(run(ftp->latestVersion()), 7);
  EXPECT_EQ(ftp->versionsKnown(), 1u);

  // An older version asked for again is listed afresh and fetched.
  EXPECT_EQ(run(ftp->updateXML(2)), document(2));
  EXPECT_EQ(ftp->versionsKnown(), 6u);

  // A listing replaces the names before it: an archive gone from the
  // server is gone from the transport.
  fs::remove(server->root() / "changes" / "R_UPDATE_V_3.zip");
  EXPECT_EQ(run(ftp->latestVersion()), 7);
  EXPECT_EQ(ftp->versionsKnown(), 5u);
  EXPECT_EQ(failure<ArchiveFolderError>(ftp->updateXML(3)).kind(), ArchiveFolderError::Kind::versionNotFound);
}

TEST_F(FtpPlainTransportTest, AnEmptyDirectoryHasNoVersionButAMissingOneIsAnError) {
  server->publish(5);
  for (const std::string& path : {std::string("/empty"), std::string("empty")}) {
    auto ftp = transport(config(path));
    EXPECT_EQ(run(ftp->latestVersion()), std::nullopt) << path;
    // After a relative path the working directory is back where it was.
    EXPECT_EQ(failure<ArchiveFolderError>(ftp->updateXML(5)).kind(), ArchiveFolderError::Kind::versionNotFound) << path;
  }
  for (const std::string& path : {std::string("/missing"), std::string("missing")}) {
    auto ftp = transport(config(path));
    EXPECT_EQ(failure<FtpError>(ftp->latestVersion()), FtpError::directoryNotFound(path));
  }
  auto relative = transport(config("changes"));
  EXPECT_EQ(run(relative->latestVersion()), 5);
  EXPECT_EQ(run(relative->updateXML(5)), document(5));
}

TEST_F(FtpPlainTransportTest, AWrongPasswordFailsTheConnectionRace) {
  auto ftp = transport(config("/changes", "wrong"));
  EXPECT_EQ(failure<ConnectError>(ftp->latestVersion()),
            ConnectError::allFailed({"unexpected FTP reply 530: 530 Login incorrect."}));
  EXPECT_EQ(ftp->poolSize(), 0u);
}

TEST_F(FtpPlainTransportTest, BatchesSpreadOverFourPooledControls) {
  for (std::int64_t v = 1; v <= 10; ++v) server->publish(v);
  auto ftp = transport(config());
  const std::vector<std::int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The versions are not listed yet: the batch lists first.
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch(all))), all);
  EXPECT_EQ(ftp->loginCount(), 4u);
  EXPECT_EQ(ftp->poolSize(), 4u);

  // Failing versions only shorten the batch; the pool is reused.
  std::ofstream(server->root() / "changes" / "R_UPDATE_V_11.zip") << "not a zip";
  fs::permissions(server->root() / "changes" / "R_UPDATE_V_11.zip", fs::perms(0644));
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch({3, 11, 12, 4}))), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch({}))), std::vector<std::int64_t>{});
  EXPECT_EQ(ftp->loginCount(), 4u);
}

TEST_F(FtpPlainTransportTest, AServerAllowingTwoSessionsPerAddressGetsEveryVersionOverTwoControls) {
  server = std::make_unique<Vsftpd>(test::VsftpdPeer::Options{.maxPerIp = 2});
  for (std::int64_t v = 1; v <= 10; ++v) server->publish(v);
  auto ftp = transport(config());
  const std::vector<std::int64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch(all))), all);
  EXPECT_EQ(ftp->poolSize(), 2u);
  // The pool stays at what the server accepted: no login is tried again.
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch(all))), all);
  EXPECT_EQ(ftp->loginCount(), 2u);

  // With both sessions taken, the refusal is told in the server's words.
  auto other = transport(config());
  EXPECT_EQ(failure<ConnectError>(other->latestVersion()),
            ConnectError::allFailed(
                {"FTP server refused the session: 421 There are too many connections from your internet address."}));
}

// An archive of about `bytes`: the document first, then as much random
// filler in a second entry, stored, so that the archive is large and its
// document small.
void writePaddedZip(const fs::path& path, const std::string& content, std::size_t bytes) {
  std::string filler(bytes, '\0');
  std::mt19937 random(static_cast<unsigned>(bytes));
  for (char& c : filler) c = static_cast<char>(random());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  const std::vector<std::pair<const char*, const std::string*>> entries = {{"update.xml", &content},
                                                                           {"filler.bin", &filler}};
  for (const auto& [name, data] : entries) {
    zip_source_t* source = zip_source_buffer(archive, data->data(), data->size(), 0);
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip_file_add failed");
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  fs::permissions(path, fs::perms(0644));
}

// The archives a session downloaded, in the order it asked for them.
std::vector<std::string> retrieved(const test::VsftpdPeer& peer) {
  std::vector<std::string> paths;
  for (const std::string& command : peer.commands()) {
    if (command.starts_with("RETR ")) paths.push_back(command.substr(5));
  }
  std::ranges::sort(paths);
  return paths;
}

TEST_F(FtpPlainTransportTest, OnlyTheLowestVersionsThatFitTheBudgetTogetherAreDownloaded) {
  server = std::make_unique<Vsftpd>(test::VsftpdPeer::Options{.logCommands = true});
  constexpr std::size_t kKiB = 1024;
  // 100 + 100 KiB fit 250 KiB; version 3 does not fit beside them, and
  // version 4, small as it is, waits behind it so that the budget goes to
  // the lowest versions.
  const std::vector<std::pair<std::int64_t, std::size_t>> sizes = {{1, 100}, {2, 100}, {3, 100}, {4, 10}};
  for (const auto& [version, kib] : sizes) {
    writePaddedZip(server->root() / "changes" / ("R_UPDATE_V_" + std::to_string(version) + ".zip"), document(version),
                   kib * kKiB);
  }
  const std::size_t budget = 250 * kKiB;
  auto ftp = transport(config());
  const auto path = [](std::int64_t v) { return "/changes/R_UPDATE_V_" + std::to_string(v) + ".zip"; };

  const FetchedBatch first = run(ftp->updateXMLBatch({1, 2, 3, 4}, budget));
  EXPECT_EQ(versionsOf(first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(first.refused.empty());
  EXPECT_FALSE(first.firstFailure);
  EXPECT_EQ(retrieved(server->peer()), (std::vector<std::string>{path(1), path(2)}));

  // The next batch has the whole budget again.
  const FetchedBatch next = run(ftp->updateXMLBatch({3, 4}, budget));
  EXPECT_EQ(versionsOf(next), (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(retrieved(server->peer()), (std::vector<std::string>{path(1), path(2), path(3), path(4)}));
}

TEST_F(FtpPlainTransportTest, AnArchiveLargerThanTheWholeBudgetIsRefusedWithoutDownloadingIt) {
  server = std::make_unique<Vsftpd>(test::VsftpdPeer::Options{.logCommands = true});
  writePaddedZip(server->root() / "changes" / "R_UPDATE_V_5.zip", document(5), 300 << 10);
  server->publish(6);
  const std::size_t archiveBytes = fs::file_size(server->root() / "changes" / "R_UPDATE_V_5.zip");
  const std::size_t budget = 250 << 10;
  auto ftp = transport(config());

  // Refused for good, and the feed goes on after it in the same batch.
  const FetchedBatch batch = run(ftp->updateXMLBatch({5, 6}, budget));
  EXPECT_EQ(versionsOf(batch), (std::vector<std::int64_t>{6}));
  EXPECT_EQ(batch.refused,
            (std::vector<FailedVersion>{{5, "update 5: /changes/R_UPDATE_V_5.zip: archive file of " +
                                                std::to_string(archiveBytes) + " bytes, more than the " +
                                                std::to_string(budget) + " bytes of poll memory budget free for it"}}));
  EXPECT_EQ(retrieved(server->peer()), std::vector<std::string>{"/changes/R_UPDATE_V_6.zip"});

  // Above the download limit it is refused for good on its size as well.
  limits.maxArchiveBytes = 200 << 10;
  auto limited = transport(config());
  const ArchiveFolderError error = failure<ArchiveFolderError>(limited->updateXML(5));
  EXPECT_EQ(error.kind(), ArchiveFolderError::Kind::tooLarge);
  EXPECT_STREQ(error.what(), ("update 5: /changes/R_UPDATE_V_5.zip: archive file of " + std::to_string(archiveBytes) +
                              " bytes, larger than 204800 bytes")
                                 .c_str());
  EXPECT_EQ(retrieved(server->peer()), std::vector<std::string>{"/changes/R_UPDATE_V_6.zip"});
}

TEST_F(FtpPlainTransportTest, ControlsComeFromTheFirstCandidateThatLogsIn) {
  server->publish(1);
  FtpPlainTransport::Config c = config();
  // Nothing listens on the first candidate: refused, the second wins.
  c.candidates.insert(c.candidates.begin(), ConnectionCandidate{"127.0.0.1", test::freeTcpPort()});
  c.staggerMs = 10;
  auto ftp = transport(c);
  EXPECT_EQ(run(ftp->updateXML(1)), document(1));
  EXPECT_EQ(ftp->loginCount(), 1u);
}

TEST_F(FtpPlainTransportTest, ControlsAreReusedUntilDisconnect) {
  server->publish(1);
  auto ftp = transport(config());
  EXPECT_EQ(run(ftp->latestVersion()), 1);
  EXPECT_EQ(run(ftp->latestVersion()), 1);
  EXPECT_EQ(run(ftp->updateXML(1)), document(1));
  EXPECT_EQ(ftp->loginCount(), 1u);

  run(ftp->disconnect());
  EXPECT_EQ(ftp->poolSize(), 0u);
  run(ftp->disconnect());
  EXPECT_EQ(run(ftp->updateXML(1)), document(1));
  EXPECT_EQ(ftp->loginCount(), 2u);
  EXPECT_EQ(ftp->poolSize(), 1u);
}

TEST_F(FtpPlainTransportTest, DisconnectCutsShortAnOperationUnderWay) {
  // Only the disconnect can end the listing below in time.
  limits = FtpPlainTransport::Limits::forFeedTimeout(std::chrono::hours(1));
  server->publish(1);
  auto ftp = transport(config());
  EXPECT_EQ(run(ftp->latestVersion()), 1);

  server->peer().pause();
  std::exception_ptr error;
  Task listing = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await ftp->latestVersion();
    } catch (...) {
      error = std::current_exception();
    }
  });
  settle(io);
  run(ftp->disconnect());
  ASSERT_TRUE(runUntil(io, [&] { return listing.done(); }));
  ASSERT_TRUE(error);
  EXPECT_THROW(std::rethrow_exception(error), FtpError);
  try {
    std::rethrow_exception(error);
  } catch (const FtpError& e) {
    EXPECT_EQ(e, FtpError::cancelled("FTP listing of /changes"));
  }

  server->peer().resume();
  EXPECT_EQ(run(ftp->latestVersion()), 1);
  EXPECT_EQ(ftp->loginCount(), 2u);
}

TEST_F(FtpPlainTransportTest, AStoppedServerFailsWithinTheIdleLimitAndTheNextStepRecovers) {
  limits.idle = 300ms;
  server->publish(1);
  // Far more than the socket buffers hold, so the transfer is still under
  // way when the server stops.
  std::string big(48 << 20, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t r = random();
    std::memcpy(big.data() + i, &r, 8);
  }
  writeZip(server->root() / "changes" / "R_UPDATE_V_2.zip", big, false, ZIP_CM_STORE);

  auto ftp = transport(config());
  EXPECT_EQ(run(ftp->latestVersion()), 2);
  bool paused = false;
  Task pauser = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    while (server->mostWrittenBySession() < (1u << 20)) {
      const bool slept = co_await sleepFor(1ms);
      if (!slept) co_return;
    }
    server->peer().pause();
    paused = true;
  });
  const FtpError stalled = failure<FtpError>(ftp->updateXML(2));
  pauser.cancel();
  EXPECT_TRUE(paused);
  EXPECT_EQ(stalled.kind(), FtpError::Kind::timeout) << stalled.what();
  EXPECT_EQ(ftp->poolSize(), 0u);  // a silent server loses its whole pool at once

  // The stalled session is no use even after it resumes: a fresh control.
  server->peer().resume();
  EXPECT_EQ(run(ftp->updateXML(1)), document(1));
  EXPECT_EQ(ftp->loginCount(), 2u);

  // A restarted server is reached the same way.
  server->peer().stop();
  EXPECT_THROW(run(ftp->latestVersion()), std::exception);
  server->peer().start();
  EXPECT_EQ(run(ftp->latestVersion()), 2);
  EXPECT_EQ(ftp->loginCount(), 3u);
}

TEST_F(FtpPlainTransportTest, ASessionFoundSilentAfterAFreezeRetiresTheWholePool) {
  // vsftpd sessions that were stopped and continued never answer again, the
  // idle ones in the pool as much as the busy one.
  limits = FtpPlainTransport::Limits::forFeedTimeout(500ms);
  for (std::int64_t v = 1; v <= 4; ++v) server->publish(v);
  auto ftp = transport(config());
  EXPECT_EQ(versionsOf(run(ftp->updateXMLBatch({1, 2, 3, 4}))), (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(ftp->poolSize(), 4u);

  server->peer().pause();
  std::this_thread::sleep_for(100ms);
  server->peer().resume();
  const FtpError silent = failure<FtpError>(ftp->latestVersion());
  EXPECT_TRUE(silent.kind() == FtpError::Kind::timeout || silent.kind() == FtpError::Kind::deadline)
      << silent.what();
  // One silent session is enough to tell: the next step logs in afresh
  // instead of finding each of the others silent in turn.
  EXPECT_EQ(run(ftp->latestVersion()), 4);
  EXPECT_EQ(ftp->loginCount(), 5u);
}

TEST_F(FtpPlainTransportTest, EthernetOnlyBindsControlAndDataConnections) {
  // Loopback stands in for the wired interface: SO_BINDTODEVICE to "lo"
  // still reaches 127.0.0.1.
  FakeSysfs sysfs;
  sysfs.clear();
  sysfs.add(FakeSysfs::Link{.name = "lo"});
  server->publish(1);
  FtpPlainTransport::Config c = config();
  c.useEthernetOnly = true;
  FtpPlainTransport ftp(c, limits, sysfs.root());
  EXPECT_EQ(run(ftp.latestVersion()), 1);

  // With the cable gone, the next data connection of the logged-in control
  // is refused before it is made.
  sysfs.clear();
  try {
    run(ftp.updateXML(1));
    ADD_FAILURE() << "downloaded without a wired interface";
  } catch (const EthernetBindingError& e) {
    EXPECT_STREQ(e.what(), "no wired Ethernet interface is up");
  }
  // And so is every new control connection.
  EXPECT_EQ(failure<ConnectError>(ftp.latestVersion()),
            ConnectError::allFailed({"no wired Ethernet interface is up"}));

  sysfs.add(FakeSysfs::Link{.name = "nosuch0"});
  const ConnectError bound = failure<ConnectError>(ftp.latestVersion());
  ASSERT_EQ(bound.failures().size(), 1u);
  EXPECT_TRUE(bound.failures()[0].starts_with("binding to interface nosuch0 failed")) << bound.what();
}

}  // namespace
}  // namespace pyx
