// The SFTP transport against a real OpenSSH sshd on loopback: listing and
// downloads, grouped batches, damaged archives, refused logins and host
// keys, disconnects, and a server that stops answering. Each test starts
// its own sshd with its own host key; feed folders and update archives are
// made in a temporary folder.
#include "sftp/sftp_transport.h"

#include <gtest/gtest.h>

#include "support/zip_builder.h"
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "sftp/known_hosts.h"
#include "sftp/ssh_session.h"
#include "core/base/worker_call.h"
#include "peers/process.h"
#include "peers/sshd_peer.h"
#include "core/base/happy_eyeballs_connector.h"
#include "support/run_loop.h"

namespace pyx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = test::SshdPeer::kUser;
constexpr const char* kPassword = test::SshdPeer::kPassword;

// A ZIP archive holding `entries` (name, content) in order; a name ending
// in "/" is a folder.
std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<test::ZipEntry> zipEntries;
  for (const auto& [name, content] : entries) zipEntries.push_back({name, content});
  return test::buildZip(zipEntries);
}

// An update document of about `size` bytes that deflate cannot squeeze
// much, so its archive takes several read requests.
std::string document(std::int64_t version, std::size_t size = 200) {
  std::string text = "<?xml version=\"1.0\"?><FILE version=\"" + std::to_string(version) + "\">";
  auto state = static_cast<std::uint32_t>(version) * 2654435761u + 1;
  while (text.size() < size) {
    state = state * 1103515245u + 12345u;
    text += static_cast<char>('a' + (state >> 16) % 26);
  }
  return text + "</FILE>";
}

// Polls `done` until it holds, for things other processes do in their own
// time; false if it never did within a cap that only turns a hang into a
// failure.
template <class Predicate>
bool eventually(Predicate done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, fs::perms(0644));
}

class SftpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(changes()); }

  fs::path feedRoot() const { return dir_.path() / "feed"; }
  fs::path changes() const { return feedRoot() / "changes"; }
  fs::path knownHosts() const { return dir_.path() / "state" / "known_hosts"; }

  std::string publish(std::int64_t version, std::size_t size = 200) {
    const std::string xml = document(version, size);
    writeFile(changes() / ("X_UPDATE_V_" + std::to_string(version) + ".zip"), makeZip({{"update.xml", xml}}));
    return xml;
  }

  SftpTransport::Config config(const test::SshdPeer& server) const {
    SftpTransport::Config config = SftpTransport::Config::forServer(
        "127.0.0.1", server.port(), kUser, kPassword, changes().string(), knownHosts());
    return config;
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    return complete(io_, std::move(operation));
  }
  void run(asio::awaitable<void> operation) {
    complete(io_, [](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    }(std::move(operation)));
  }

  // The exception `operation` ends with; fails the test when it succeeds.
  template <class T>
  std::exception_ptr failureOf(asio::awaitable<T> operation) {
    try {
      run(std::move(operation));
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << "the operation succeeded";
    return nullptr;
  }

  asio::io_context io_;
  test::TempDir dir_;
};

template <class E>
E errorAs(const std::exception_ptr& failure) {
  if (!failure) throw std::runtime_error("expected an error, got none");
  try {
    std::rethrow_exception(failure);
  } catch (const E& e) {
    return e;
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("unexpected error: ") + e.what());
  }
}

std::vector<std::int64_t> versionsOf(const FetchedBatch& batch) {
  std::vector<std::int64_t> versions;
  for (const auto& item : batch.documents) versions.push_back(item.version);
  std::sort(versions.begin(), versions.end());
  return versions;
}

TEST_F(SftpTransportTest, ListsUpdateArchivesAndFetchesOneVersion) {
  const std::string seven = document(7);
  const std::string twelve = document(12, 150000);
  writeFile(changes() / "X_UPDATE_V_7.zip", makeZip({{"update.xml", seven}}));
  writeFile(changes() / "X_UPDATE_V_12.ZIP", makeZip({{"update.xml", twelve}}));
  writeFile(changes() / "notes.txt", "not an archive");
  // The server lists a folder in several replies; the archives may be in
  // any of them.
  for (int i = 0; i < 250; ++i) writeFile(changes() / ("other-" + std::to_string(i) + ".txt"), "x");
  test::SshdPeer server(feedRoot());
  SftpTransport transport(config(server));

  EXPECT_EQ(run(transport.latestVersion()), 12);
  EXPECT_EQ(run(transport.updateXML(7)), seven);
  EXPECT_EQ(run(transport.updateXML(12)), twelve);

  // A version that is not there even after a fresh listing.
  const auto missing = errorAs<ArchiveFolderError>(failureOf(transport.updateXML(8)));
  EXPECT_EQ(missing.kind(), ArchiveFolderError::Kind::versionNotFound);
  EXPECT_EQ(missing.version(), 8);
  // A version published after the last listing is found by a fresh one.
  const std::string thirteen = publish(13);
  EXPECT_EQ(run(transport.updateXML(13)), thirteen);

  // All of it over the one session.
  EXPECT_EQ(server.logins(), 1);

  fs::create_directories(feedRoot() / "empty");
  SftpTransport::Config emptyFolder = config(server);
  emptyFolder.changesPath = (feedRoot() / "empty").string();
  SftpTransport empty(emptyFolder);
  EXPECT_EQ(run(empty.latestVersion()), std::nullopt);
}

// Parses the SFTP server's request log into the order of opens and closes.
struct FileEvent {
  bool open = false;
  std::string path;
};

std::vector<FileEvent> fileEvents(const std::string& log) {
  std::vector<FileEvent> events;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const bool open = line.starts_with("open \"");
    if (!open && !line.starts_with("close \"")) continue;
    const auto first = line.find('"');
    const auto second = line.find('"', first + 1);
    events.push_back(FileEvent{open, line.substr(first + 1, second - first - 1)});
  }
  return events;
}

TEST_F(SftpTransportTest, BatchReadsItsFilesTogetherUpToTheTransferBound) {
  constexpr std::size_t kBound = SftpTransport::kTransfersAtOnce;
  const auto count = static_cast<std::int64_t>(kBound + 8);
  std::map<std::int64_t, std::string> documents;
  // Some archives run to dozens of chunks, so that the reads in flight
  // exceed the channel's window; some are a few bytes past a chunk.
  for (std::int64_t v = 1; v <= count; ++v) {
    documents[v] = publish(v, v % 7 == 0 ? 1500000 : v % 3 == 0 ? 33000 : 20000);
  }
  test::SshdPeer server(feedRoot(), test::SshdPeer::Options{.logRequests = true});
  SftpTransport transport(config(server));
  ASSERT_EQ(run(transport.latestVersion()), count);

  std::vector<std::int64_t> wanted;
  for (std::int64_t v = 1; v <= count; ++v) wanted.push_back(v);
  const FetchedBatch batch = run(transport.updateXMLBatch(wanted));

  EXPECT_EQ(versionsOf(batch), wanted);
  for (const auto& item : batch.documents) EXPECT_EQ(item.data, documents[item.version]) << "version " << item.version;

  // On the server: every file opened once and closed once (the closes are
  // not waited for, so the last ones land in their own time); the files are
  // open together, never more than the bound.
  ASSERT_TRUE(eventually([&] {
    const auto events = fileEvents(server.requestLog());
    return std::ranges::count_if(events, [](const FileEvent& e) { return !e.open; }) == count;
  })) << server.requestLog();
  std::map<std::string, int> opened;
  std::size_t open = 0;
  std::size_t mostOpen = 0;
  for (const auto& event : fileEvents(server.requestLog())) {
    if (event.open) {
      ++opened[event.path];
      mostOpen = std::max(mostOpen, ++open);
    } else {
      --open;
    }
  }
  EXPECT_EQ(opened.size(), static_cast<std::size_t>(count));
  EXPECT_TRUE(std::ranges::all_of(opened, [](const auto& entry) { return entry.second == 1; }));
  EXPECT_EQ(mostOpen, kBound);
  EXPECT_EQ(server.logins(), 1);
}

TEST_F(SftpTransportTest, BatchFailuresShortenTheResult) {
  for (std::int64_t v = 1; v <= 5; ++v) publish(v);
  test::SshdPeer server(feedRoot());
  SftpTransport transport(config(server));
  ASSERT_EQ(run(transport.latestVersion()), 5);
  // Gone after the listing: its download fails, the others arrive.
  fs::remove(changes() / "X_UPDATE_V_3.zip");

  const std::vector<std::int64_t> all{1, 2, 3, 4, 5};
  EXPECT_EQ(versionsOf(run(transport.updateXMLBatch(all))), (std::vector<std::int64_t>{1, 2, 4, 5}));

  // Its first version failing only leaves the gap for the poller to count;
  // single fetches say why.
  const std::vector<std::int64_t> fromThree{3, 4, 5};
  EXPECT_EQ(versionsOf(run(transport.updateXMLBatch(fromThree))), (std::vector<std::int64_t>{4, 5}));
  const auto error = errorAs<ArchiveFolderError>(failureOf(transport.updateXML(3)));
  EXPECT_EQ(error.kind(), ArchiveFolderError::Kind::unreadable) << error.what();
  EXPECT_TRUE(std::string(error.what()).starts_with("update 3: ")) << error.what();
  const std::vector<std::int64_t> fromSix{6, 7};
  EXPECT_EQ(versionsOf(run(transport.updateXMLBatch(fromSix))), std::vector<std::int64_t>{});
  const auto unknown = errorAs<ArchiveFolderError>(failureOf(transport.updateXML(6)));
  EXPECT_EQ(unknown.kind(), ArchiveFolderError::Kind::versionNotFound);
  EXPECT_EQ(unknown.version(), 6);

  EXPECT_TRUE(transport.connected());
  EXPECT_EQ(server.logins(), 1);
}

TEST_F(SftpTransportTest, DamagedArchivesAreReportedByVersion) {
  using Kind = ArchiveFolderError::Kind;
  struct Case {
    std::int64_t version;
    const char* label;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {1, "folder only", Kind::emptyArchive},
      {2, "not a zip", Kind::badArchive},
      {3, "larger than an archive may be", Kind::tooLarge},
  };
  writeFile(changes() / "X_UPDATE_V_1.zip", makeZip({{"data/", ""}}));
  writeFile(changes() / "X_UPDATE_V_2.zip", "this is no archive");
  // Sparse: refused by its size, before a byte is read.
  writeFile(changes() / "X_UPDATE_V_3.zip", "");
  fs::resize_file(changes() / "X_UPDATE_V_3.zip", SftpTransport::kMaxArchiveFileBytes + 1);
  const std::string four = publish(4);

  test::SshdPeer server(feedRoot());
  SftpTransport transport(config(server));
  ASSERT_EQ(run(transport.latestVersion()), 4);
  for (const auto& c : cases) {
    const auto error = errorAs<ArchiveFolderError>(failureOf(transport.updateXML(c.version)));
    EXPECT_EQ(error.kind(), c.kind) << c.label << ": " << error.what();
    EXPECT_NE(std::string(error.what()).find("update " + std::to_string(c.version)), std::string::npos)
        << error.what();
  }
  // None of it harmed the session.
  EXPECT_EQ(run(transport.updateXML(4)), four);
  EXPECT_EQ(server.logins(), 1);
}

TEST_F(SftpTransportTest, WrongPasswordIsRefused) {
  test::SshdPeer server(feedRoot());
  SftpTransport::Config settings = config(server);
  settings.password = "not-the-password";
  SftpTransport transport(settings);

  const auto error = errorAs<ConnectError>(failureOf(transport.latestVersion()));
  ASSERT_EQ(error.kind(), ConnectError::Kind::allFailed);
  ASSERT_EQ(error.failures().size(), 1u);
  EXPECT_NE(error.failures()[0].find("refused the login of user pyxsftp"), std::string::npos) << error.what();
  EXPECT_EQ(std::string(error.what()).find("not-the-password"), std::string::npos);
  EXPECT_FALSE(transport.connected());
}

TEST_F(SftpTransportTest, MissingChangeFolderFailsTheListingButKeepsTheSession) {
  test::SshdPeer server(feedRoot());
  SftpTransport::Config settings = config(server);
  settings.changesPath = (feedRoot() / "no-such-folder").string();
  SftpTransport transport(settings);

  const auto error = errorAs<SshError>(failureOf(transport.latestVersion()));
  EXPECT_NE(std::string(error.what()).find("no-such-folder"), std::string::npos) << error.what();
  EXPECT_FALSE(error.sessionLost());
  EXPECT_TRUE(transport.connected());
  // The next listing reuses the session.
  failureOf(transport.latestVersion());
  EXPECT_EQ(server.logins(), 1);
}

TEST_F(SftpTransportTest, HostKeyIsRecordedOnFirstContactAndAChangedKeyIsRefused) {
  publish(1);
  test::SshdPeer server(feedRoot());
  SftpTransport first(config(server));
  ASSERT_EQ(run(first.latestVersion()), 1);

  const std::string recorded = test::readFile(knownHosts());
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(server.port()) + " ssh-ed25519 " +
                          server.publicKeyBase64()),
            std::string::npos)
      << recorded;
  const std::string oldFingerprint = server.fingerprint();
  run(first.disconnect());

  // The same address comes back with another key.
  server.stop();
  server.replaceHostKey();
  server.start();
  const std::string newFingerprint = server.fingerprint();
  ASSERT_NE(newFingerprint, oldFingerprint);

  const int loginsBefore = server.logins();
  SftpTransport second(config(server));
  const auto changed = errorAs<ConnectError>(failureOf(second.latestVersion()));
  EXPECT_NE(std::string(changed.what()).find("has changed"), std::string::npos) << changed.what();
  EXPECT_NE(std::string(changed.what()).find(newFingerprint), std::string::npos) << changed.what();
  EXPECT_EQ(test::readFile(knownHosts()), recorded);
  EXPECT_EQ(server.logins(), loginsBefore) << "the password went to a server whose key changed";

  // A pinned fingerprint decides alone, recorded or not.
  SftpTransport::Config pinnedNew = config(server);
  pinnedNew.pinnedFingerprint = newFingerprint;
  SftpTransport trusting(pinnedNew);
  EXPECT_EQ(run(trusting.latestVersion()), 1);
  EXPECT_EQ(test::readFile(knownHosts()), recorded);

  SftpTransport::Config pinnedOld = config(server);
  pinnedOld.pinnedFingerprint = oldFingerprint;
  SftpTransport refusing(pinnedOld);
  const auto mismatch = errorAs<ConnectError>(failureOf(refusing.latestVersion()));
  EXPECT_NE(std::string(mismatch.what()).find(newFingerprint), std::string::npos) << mismatch.what();
  EXPECT_NE(std::string(mismatch.what()).find("pinned " + oldFingerprint), std::string::npos)
      << mismatch.what();
  EXPECT_EQ(server.logins(), loginsBefore + 1);

  SftpTransport::Config malformed = config(server);
  malformed.pinnedFingerprint = "SHA256:too-short";
  EXPECT_THROW(SftpTransport{malformed}, std::invalid_argument);
}

TEST_F(SftpTransportTest, DisconnectClosesTheSessionAndTheNextCallConnectsAgain) {
  publish(1);
  test::SshdPeer server(feedRoot());
  SftpTransport transport(config(server));

  run(transport.disconnect());  // never connected: nothing to do
  EXPECT_FALSE(transport.connected());

  ASSERT_EQ(run(transport.latestVersion()), 1);
  EXPECT_TRUE(transport.connected());
  run(transport.disconnect());
  EXPECT_FALSE(transport.connected());

  // A batch of known versions makes the session anew.
  EXPECT_EQ(versionsOf(run(transport.updateXMLBatch({1}))), std::vector<std::int64_t>{1});
  EXPECT_TRUE(transport.connected());
  EXPECT_EQ(run(transport.updateXML(1)), document(1));

  EXPECT_EQ(server.logins(), 2);
  // The first connection is really closed, not left open behind the
  // transport's back; sshd logs that in its own time, as an orderly close or,
  // when the socket goes before the goodbye is read, as a reset.
  EXPECT_TRUE(eventually([&] {
    const std::string log = server.log();
    return log.find("Closing connection to 127.0.0.1") != std::string::npos ||
           log.find("Connection reset by peer") != std::string::npos;
  })) << server.log();
}

TEST_F(SftpTransportTest, SilentServerFailsAtTheIdleLimitAndTheNextCallRecovers) {
  publish(1);
  test::SshdPeer server(feedRoot());
  SftpTransport::Config settings = config(server);
  settings.idleLimitSeconds = 1;
  SftpTransport transport(settings);
  ASSERT_EQ(run(transport.latestVersion()), 1);

  server.pause();
  const auto silent = errorAs<IdleTimeoutError>(failureOf(transport.latestVersion()));
  EXPECT_NE(std::string(silent.what()).find("no answer within 1 s"), std::string::npos) << silent.what();
  EXPECT_FALSE(transport.connected());

  server.resume();
  publish(2);
  EXPECT_EQ(run(transport.latestVersion()), 2);
  EXPECT_TRUE(transport.connected());
  EXPECT_EQ(server.logins(), 2);
}

TEST_F(SftpTransportTest, DisconnectCutsARequestThatWaitsOnASilentServer) {
  publish(1);
  test::SshdPeer server(feedRoot());
  SftpTransport::Config settings = config(server);
  settings.idleLimitSeconds = 600;  // far beyond the test's own cap: only disconnect() can end the wait
  SftpTransport transport(settings);
  ASSERT_EQ(run(transport.latestVersion()), 1);

  server.pause();
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(io_, transport.latestVersion(), [&](std::exception_ptr e, std::optional<std::int64_t>) {
    failure = e;
    finished = true;
  });
  settle(io_);  // the listing is now on its way to the server
  ASSERT_FALSE(finished);
  run(transport.disconnect());
  ASSERT_TRUE(runUntil(io_, [&] { return finished; }));
  const auto error = errorAs<SshError>(failure);
  EXPECT_TRUE(error.sessionLost()) << error.what();
  EXPECT_FALSE(transport.connected());

  server.resume();
  EXPECT_EQ(run(transport.latestVersion()), 1);
}

}  // namespace
}  // namespace pyx
