// The plain FTP transport, and the backup feed polling it, against a hostile
// fake FTP server on 127.0.0.1: a reply that never ends, an archive that
// trickles in a byte at a time, alone or among archives that arrive, and a
// disconnect() in the middle of a stalled download. Each ends with an error
// naming the exchange (short deadlines here); the next step gets through on
// fresh connections to the same server, which then behaves.
#include "ftp/ftp_plain_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/error_text.h"
#include "core/base/task.h"
#include "core/bridge/ftp_polling_source.h"
#include "support/fake_ftp_server.h"
#include "support/run_loop.h"
#include "support/zip_builder.h"

namespace pyx {

// Failed expectations show the error's text.
static void PrintTo(const FtpError& error, std::ostream* out) { *out << error.what(); }

namespace {

using namespace std::chrono_literals;
using test::FakeFtpServer;
using test::FakeFtpSession;
using tcp = asio::ip::tcp;

constexpr const char* kArchive = "/changes/R_UPDATE_V_1.zip";

class FtpHostileServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server) server->stop();
    drain(io);
  }

  // The first session runs `first`; every later one is a well-behaved
  // server of `files`.
  void serve(test::FtpScript first) {
    server = std::make_unique<FakeFtpServer>(
        io, [this, first = std::move(first)](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
          if (s->index() == 0) {
            co_await first(s);
          } else {
            co_await s->serve(files);
          }
        });
  }

  // Every session serves `files`; the first `hostile` of them send
  // archives as `retr` does.
  void serveFiles(FakeFtpSession::RetrHook retr, int hostile = 1) {
    server = std::make_unique<FakeFtpServer>(
        io, [this, retr = std::move(retr), hostile](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
          if (s->index() < hostile) {
            co_await s->serve(files, retr);
          } else {
            co_await s->serve(files);
          }
        });
  }

  std::shared_ptr<FtpPlainTransport> transport(FtpPlainTransport::Limits limits) {
    const auto config = FtpPlainTransport::Config::forServer("127.0.0.1", server->port(), "pyx", "secret",
                                                             "/changes", false);
    return std::make_shared<FtpPlainTransport>(config, limits);
  }

  // Silence never lasts long enough to count: only the deadlines of whole
  // exchanges can end a step.
  static FtpPlainTransport::Limits shortDeadlines() {
    FtpPlainTransport::Limits limits = FtpPlainTransport::Limits::forFeedTimeout(1h);
    limits.reply = limits.listing = limits.download = 1s;
    return limits;
  }

  static std::string document(std::int64_t version) {
    const std::string v = std::to_string(version);
    return "<FILE><PASS><ID>" + v + "a</ID></PASS><PASS><ID>" + v + "b</ID></PASS></FILE>";
  }

  asio::io_context io;
  test::FtpFiles files = {{kArchive, test::buildZip(document(1))}};
  std::unique_ptr<FakeFtpServer> server;
};

TEST_F(FtpHostileServerTest, AReplyThatNeverEndsFailsTheListingAndTheNextListingGetsThrough) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->command();
    for (;;) {
      co_await s->send("227-Entering Passive Mode, nearly\r\n");
      const bool slept = co_await sleepFor(5ms);
      if (!slept) co_return;
    }
  });
  const auto ftp = transport(shortDeadlines());
  try {
    complete(io, ftp->latestVersion());
    ADD_FAILURE() << "the listing ended";
  } catch (const FtpError& e) {
    EXPECT_EQ(e, FtpError::deadline("FTP listing of /changes", 1s));
    EXPECT_STREQ(e.what(), "FTP listing of /changes exceeded 1 s");
  }
  EXPECT_EQ(complete(io, ftp->latestVersion()), 1);
  EXPECT_EQ(ftp->loginCount(), 2u);
}

TEST_F(FtpHostileServerTest, ATricklingDownloadFailsTheStepVisiblyAndTheFeedGoesOn) {
  // A byte every 20 ms: the archive takes far longer than its deadline.
  bool trickling = false;
  serveFiles([&](tcp::socket channel, std::string, std::string data) -> asio::awaitable<bool> {
    trickling = true;
    co_return co_await FakeFtpSession::trickle(std::move(channel), std::move(data), 20ms);
  });
  std::vector<std::string> errors;
  int successes = 0;
  const auto source = std::make_shared<FtpPollingSource>(
      io.get_executor(), "FTP", transport(shortDeadlines()),
      std::make_shared<SwissTimingParser>("Europe/Brussels"), 0.01, false,
      [&](std::exception_ptr error) { errors.push_back(errorText(error)); }, [&] { ++successes; });
  std::vector<std::string> ids;
  auto stream = source->records();
  const Task reader = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    for (;;) {
      auto record = co_await stream.next();
      if (!record) break;
      ids.push_back(std::get<Pass>(*record).id);
    }
  });

  // The first step's download runs out of time and the step fails with
  // that, as a failed listing would (the application shows it as the
  // feed's last error); the next step downloads over a fresh control.
  ASSERT_TRUE(runUntil(io, [&] { return ids.size() == 2 && successes > 0; }));
  EXPECT_TRUE(trickling);
  EXPECT_EQ(ids, (std::vector<std::string>{"1a", "1b"}));
  EXPECT_EQ(errors, std::vector<std::string>{"FTP download of /changes/R_UPDATE_V_1.zip exceeded 1 s"});
  source->stop();
  ASSERT_TRUE(runUntil(io, [&] { return reader.done(); }));
}

TEST_F(FtpHostileServerTest, AStalledDownloadAmongOthersOnlyLeavesAGap) {
  // Version 1 trickles on every session; version 2 comes at once over
  // another control of the pool.
  files["/changes/R_UPDATE_V_2.zip"] = test::buildZip(document(2));
  serveFiles(
      [](tcp::socket channel, std::string path, std::string data) -> asio::awaitable<bool> {
        if (path == kArchive) {
          co_return co_await FakeFtpSession::trickle(std::move(channel), std::move(data), 20ms);
        }
        co_await asio::async_write(channel, asio::buffer(data), asio::use_awaitable);
        co_return true;
      },
      1000);
  const auto ftp = transport(shortDeadlines());
  const FetchedBatch batch = complete(io, ftp->updateXMLBatch({1, 2}));
  ASSERT_EQ(batch.documents.size(), 1u);
  EXPECT_EQ(batch.documents[0].version, 2);
  EXPECT_EQ(batch.firstFailure, (FailedVersion{1, "FTP download of /changes/R_UPDATE_V_1.zip exceeded 1 s"}));
}

TEST_F(FtpHostileServerTest, ADisconnectDuringAStalledDownloadEndsItAndTheNextBatchStartsAfresh) {
  bool stalled = false;
  bool dataClosed = false;
  serveFiles([&](tcp::socket channel, std::string, std::string data) -> asio::awaitable<bool> {
    co_await asio::async_write(channel, asio::buffer(data.substr(0, 2)), asio::use_awaitable);
    stalled = true;
    co_await FakeFtpSession::untilClosed(std::move(channel));
    dataClosed = true;
    co_return false;
  });
  // Nothing would end this download but the disconnect.
  const auto ftp = transport(FtpPlainTransport::Limits::forFeedTimeout(1h));
  std::optional<FtpError> error;
  const Task batch = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    std::vector<std::int64_t> versions{1};
    try {
      co_await ftp->updateXMLBatch(std::move(versions));
    } catch (const FtpError& e) {
      error = e;
    }
  });
  // The download reads what is there and waits for more.
  ASSERT_TRUE(runUntil(io, [&] { return stalled; }));
  settle(io);
  complete(io, ftp->disconnect());
  ASSERT_TRUE(runUntil(io, [&] { return batch.done(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), FtpError::Kind::cancelled);
  EXPECT_STREQ(error->what(), "FTP download of /changes/R_UPDATE_V_1.zip cancelled by a disconnect");

  // The server sees its data connection closed as well as the control.
  EXPECT_TRUE(runUntil(io, [&] { return dataClosed && server->sessionDone(0); }));

  const FetchedBatch next = complete(io, ftp->updateXMLBatch({1}));
  ASSERT_EQ(next.documents.size(), 1u);
  EXPECT_EQ(next.documents[0].data, document(1));
  EXPECT_EQ(ftp->loginCount(), 2u);
}

}  // namespace
}  // namespace pyx
