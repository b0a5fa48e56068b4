// One FTP control connection against a scripted fake server on 127.0.0.1:
// the protocol corners a real server will not produce on demand (multi-line
// greetings, 230 to USER, odd PASV texts, replies cut off, over-long lines,
// silence, replies and transfers that never end, a disconnect mid-transfer).
// The fake server runs as a task on the test's own loop.
#include "ftp/ftp_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "support/fake_ftp_server.h"
#include "support/run_loop.h"
#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using test::Lines;

}  // namespace

// Failed expectations show the error's text.
static void PrintTo(const FtpError& error, std::ostream* out) { *out << error.what(); }

namespace {

using test::FakeFtpServer;
using test::FakeFtpSession;
using Script = test::FtpScript;

class FtpControlTest : public ::testing::Test {
 protected:
  void TearDown() override {
    control.reset();
    if (server) server->stop();
    drain(io);
  }

  // A new server; the previous one is stopped and its task ended first.
  void serve(Script script) {
    if (server) {
      server->stop();
      ASSERT_TRUE(runUntil(io, [&] { return server->done(); }));
    }
    server = std::make_unique<FakeFtpServer>(io, std::move(script));
  }

  FtpControl::Settings settings() {
    FtpControl::Settings s;
    s.connect = [this](std::string host, std::uint16_t port) {
      connects.push_back(host + ":" + std::to_string(port));
      return connectTcp(std::move(host), port, nullptr, 5s);
    };
    s.idleLimit = idleLimit;
    s.replyLimit = replyLimit;
    s.maxReplyBytes = maxReplyBytes;
    return s;
  }

  asio::awaitable<std::unique_ptr<FtpControl>> connect(std::string password = "secret") {
    return FtpControl::connectAndLogin(ConnectionCandidate{"127.0.0.1", server->port()}, "pyx", std::move(password),
                                       settings());
  }

  void login() { control = complete(io, connect()); }

  template <class T>
  FtpError failure(asio::awaitable<T> operation) {
    try {
      complete(io, std::move(operation));
    } catch (const FtpError& e) {
      return e;
    }
    ADD_FAILURE() << "no FtpError";
    return FtpError::noPasvPort();
  }

  // NLST or RETR of `argument`, the whole exchange bounded by `limit`.
  asio::awaitable<std::string> data(std::string verb, std::string argument, std::size_t maxBytes,
                                    BootClock::duration limit = 1h) {
    FtpControl::DataRequest request = verb == "NLST"
                                          ? FtpControl::DataRequest::listing(argument, maxBytes, limit)
                                          : FtpControl::DataRequest::download(argument, maxBytes, limit);
    return control->dataCommand(std::move(request));
  }

  std::string list() { return complete(io, data("NLST", "/changes", 1 << 20)); }

  // Logs in to a fresh server that runs `afterLogin` next and returns how
  // NLST /changes or RETR /a.zip (up to 100 bytes, within `limit`) fails
  // there; the failure must retire the control.
  FtpError retiringFailure(Script afterLogin, std::string verb, BootClock::duration limit = 1h) {
    serve([script = std::move(afterLogin)](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
      co_await s->login();
      co_await script(s);
    });
    login();
    const std::string argument = verb == "NLST" ? "/changes" : "/a.zip";
    const FtpError error = failure(data(verb, argument, 100, limit));
    EXPECT_FALSE(control->opened()) << error.what();
    control.reset();
    return error;
  }

  asio::io_context io;
  BootClock::duration idleLimit = 5s;
  BootClock::duration replyLimit = 5s;
  std::size_t maxReplyBytes = FtpControl::kMaxReplyBytes;
  std::unique_ptr<FakeFtpServer> server;
  std::unique_ptr<FtpControl> control;
  Lines connects;
};

TEST_F(FtpControlTest, MultiLineGreetingAndA230ToUserStillSendPassword) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    // Continuation lines may look like replies of other codes, or like the
    // end of the reply without its blank.
    co_await s->send("220-Welcome\r\n230 not the end\r\n220-still not\r\n220\r\n 220 indented\r\n220 ready\r\n");
    co_await s->answer("230 no password needed\r\n");
    co_await s->answer("230 fine\r\n");
    co_await s->answer("200 binary\r\n");
    co_await s->transfer("R_UPDATE_V_1.zip\r\n");
  });
  login();
  EXPECT_TRUE(control->opened());
  EXPECT_EQ(list(), "R_UPDATE_V_1.zip\r\n");
  EXPECT_EQ(server->received, (Lines{"USER pyx", "PASS secret", "TYPE I", "PASV", "NLST /changes"}));
}

TEST_F(FtpControlTest, LoginRepliesOutsideTheAcceptedSetsAreErrors) {
  struct Case {
    Lines replies;  // greeting, then one per command until the refusal
    FtpError want;
  };
  const std::vector<Case> cases = {
      // A server over its session limit says so in the greeting and hangs
      // up: its own words are the error, nothing is sent to it.
      {{"421 There are too many connections from your internet address.\r\n"},
       FtpError::refused(421, "421 There are too many connections from your internet address.")},
      {{"120 ready in a minute\r\n220 hi\r\n", "530 no such user\r\n"}, FtpError::unexpected(530, "530 no such user")},
      {{"220 hi\r\n", "530 no such user\r\n"}, FtpError::unexpected(530, "530 no such user")},
      {{"220 hi\r\n", "331 pw\r\n", "530 Login incorrect.\r\n"}, FtpError::unexpected(530, "530 Login incorrect.")},
      {{"220 hi\r\n", "331 pw\r\n", "331 again?\r\n"}, FtpError::unexpected(331, "331 again?")},
      {{"220 hi\r\n", "331 pw\r\n", "230 ok\r\n", "504-no binary\r\n504 sorry\r\n"},
       FtpError::unexpected(504, "504-no binary")},
      // Not digits: code 0, the line whole (made valid UTF-8).
      {{"220 hi\r\n", "ok\xff\r\n"}, FtpError::unexpected(0, "ok\xef\xbf\xbd")},
  };
  for (const Case& c : cases) {
    serve([replies = c.replies](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
      co_await s->send(replies.front());
      for (std::size_t i = 1; i < replies.size(); ++i) co_await s->answer(replies[i]);
    });
    EXPECT_EQ(failure(connect()), c.want) << c.want.what();
  }
}

TEST_F(FtpControlTest, PassivePortIsReadFromTheNumbersInParentheses) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> want;
  };
  const std::vector<Case> cases = {
      {"227 Entering Passive Mode (192,168,1,20,19,137).", 5001},
      {"227 =( 127, 0 ,0,1, 0 , 21 )", 21},
      {"227 (1,,2,3,4,0,21)", 21},            // empty pieces dropped
      {"227 (x,1,2,3,4,0,21)", 21},           // pieces that are not integers dropped
      {"227 (1,2,3,4,+1,-1)", 255},           // signs allowed
      {"227 (1,2,3,4,255,255) (9,9)", 65535},
      {"227 (1,2,3,4,0,0)", 0},
      {"227 (1,2,3,4,19)", std::nullopt},     // five numbers
      {"227 (1,2,3,4,5,6,7)", std::nullopt},  // seven
      {"227 (1,2,3,4,256,0)", std::nullopt},  // above 65535
      {"227 (1,2,3,4,0,-1)", std::nullopt},   // below 0
      {"227 (1,2,3,4,99999999999999999999,1)", std::nullopt},  // does not fit: dropped, five left
      {"227 (1,2,3,4,36028797018963968,0)", std::nullopt},     // p5 × 256 overflows
      {"227 1,2,3,4,19,137", std::nullopt},
      {"227 (1,2,3,4,19,137", std::nullopt},
      {"227 )1,2,3,4,19,137(", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(passivePort(c.text), c.want) << c.text;
}

TEST_F(FtpControlTest, DataGoesToTheControlsServerNotThePassiveAddress) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    // A multi-line 226 as well.
    co_await s->passive("192,0,2,1");
    tcp::socket channel = co_await s->acceptData();
    co_await s->answer("125 already open\r\n");
    co_await asio::async_write(channel, asio::buffer(std::string("a\0b", 3)), asio::use_awaitable);
    channel.close();
    co_await s->send("250-done\r\n250 really\r\n");
    co_await s->transfer("second");
  });
  login();
  EXPECT_EQ(list(), std::string("a\0b", 3));
  EXPECT_EQ(list(), "second");
  ASSERT_EQ(connects.size(), 3u);
  EXPECT_TRUE(connects[1].starts_with("127.0.0.1:")) << connects[1];
}

TEST_F(FtpControlTest, AnUnwelcomeReplyLeavesTheControlUsable) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->passive();
    co_await s->answer("550 No files found\r\n");
    co_await s->answer("425 no passive today\r\n");
    co_await s->passive("1,2,3,4,5");
    co_await s->passive();
    tcp::socket channel = co_await s->acceptData();
    co_await s->answer("150 go\r\n");
    channel.close();
    co_await s->send("451 aborted\r\n");
    co_await s->transfer("still fine");
  });
  login();
  EXPECT_EQ(failure(data("NLST", "/empty", 100)), FtpError::unexpected(550, "550 No files found"));
  EXPECT_EQ(failure(data("NLST", "/x", 100)), FtpError::noPasvPort());
  EXPECT_EQ(failure(data("NLST", "/x", 100)), FtpError::noPasvPort());
  EXPECT_EQ(failure(data("RETR", "/x", 100)), FtpError::unexpected(451, "451 aborted"));
  EXPECT_TRUE(control->opened());
  EXPECT_EQ(list(), "still fine");
}

TEST_F(FtpControlTest, ABrokenControlConnectionRetiresTheControl) {
  struct Case {
    std::string name;
    Script afterLogin;
    FtpError want;
  };
  // A longest line and its CR may arrive before the LF; one byte more
  // cannot be a line.
  const std::string longLine(FtpControl::kMaxLineBytes + 2, 'x');
  const std::vector<Case> cases = {
      {"closed mid-reply",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->command();
         co_await s->send("227-Entering\r\n227 Passive (1,2");
         s->close();
       },
       FtpError::unexpected(0, "control closed")},
      {"line without end",
       [longLine](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->command();
         co_await s->send(longLine);
         co_await sleepFor(std::chrono::hours(1));
       },
       FtpError::tooLarge("FTP reply line", FtpControl::kMaxLineBytes)},
      {"line too long",
       [longLine](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->command();
         co_await s->send("227 " + longLine + "\r\n");
       },
       FtpError::tooLarge("FTP reply line", FtpControl::kMaxLineBytes)},
      {"server closing",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->answer("421 Timeout.\r\n");
       },
       FtpError::noPasvPort()},
      {"data over the limit",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->transfer(std::string(101, 'z'));
       },
       FtpError::tooLarge("listing", 100)},
  };
  for (const Case& c : cases) EXPECT_EQ(retiringFailure(c.afterLogin, "NLST"), c.want) << c.name;
}

TEST_F(FtpControlTest, ExactlyTheSizeLimitIsAccepted) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->transfer(std::string(100, 'z'));
  });
  login();
  EXPECT_EQ(complete(io, data("NLST", "/changes", 100)), std::string(100, 'z'));
}

TEST_F(FtpControlTest, ASilentServerFailsWithinTheIdleLimit) {
  idleLimit = 50ms;
  struct Case {
    std::string name;
    Script afterLogin;
    FtpError want;
  };
  const std::vector<Case> cases = {
      {"no reply",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->command();
         co_await sleepFor(std::chrono::hours(1));
       },
       FtpError::timeout("the reply to PASV")},
      {"transfer stalls",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->passive();
         tcp::socket channel = co_await s->acceptData();
         co_await s->answer("150 go\r\n");
         co_await asio::async_write(channel, asio::buffer(std::string("PK")), asio::use_awaitable);
         co_await sleepFor(std::chrono::hours(1));
       },
       FtpError::timeout("data of RETR")},
  };
  for (const Case& c : cases) EXPECT_EQ(retiringFailure(c.afterLogin, "RETR"), c.want) << c.name;
}

TEST_F(FtpControlTest, AServerThatNeverFinishesIsCutOffAtTheDeadlineOfTheWholeExchange) {
  // Never silent for long: only the bounds of whole exchanges end these.
  idleLimit = 1h;
  // A reply that goes on one continuation line at a time.
  const Script endlessReply = [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->command();
    for (;;) {
      co_await s->send("227-Entering Passive Mode, nearly\r\n");
      const bool slept = co_await sleepFor(5ms);
      if (!slept) co_return;
    }
  };
  struct Case {
    std::string name;
    Script afterLogin;
    std::string verb;
    BootClock::duration reply;     // the reply limit
    BootClock::duration exchange;  // the data command's limit
    std::size_t maxReplyBytes;
    FtpError want;
  };
  const std::vector<Case> cases = {
      {"a reply that never ends", endlessReply, "NLST", 200ms, 1h, 1 << 30,
       FtpError::deadline("FTP reply to PASV", 200ms)},
      {"a listing whose reply never ends", endlessReply, "NLST", 1h, 200ms, 1 << 30,
       FtpError::deadline("FTP listing of /changes", 200ms)},
      {"a reply that outgrows its size limit", endlessReply, "NLST", 1h, 1h, 1000,
       FtpError::tooLarge("FTP reply", 1000)},
      {"a download that trickles",
       [](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
         co_await s->passive();
         tcp::socket channel = co_await s->acceptData();
         co_await s->answer("150 go\r\n");
         co_await FakeFtpSession::trickle(std::move(channel), std::string(1 << 20, 'z'), 5ms);
       },
       "RETR", 1h, 200ms, 1 << 30, FtpError::deadline("FTP download of /a.zip", 200ms)},
  };
  for (const Case& c : cases) {
    replyLimit = c.reply;
    maxReplyBytes = c.maxReplyBytes;
    EXPECT_EQ(retiringFailure(c.afterLogin, c.verb, c.exchange), c.want) << c.name;
  }
  EXPECT_STREQ(FtpError::deadline("FTP download of /changes/R_UPDATE_V_1.zip", 42s).what(),
               "FTP download of /changes/R_UPDATE_V_1.zip exceeded 42 s");
  EXPECT_STREQ(FtpError::deadline("FTP reply to PASV", 250ms).what(), "FTP reply to PASV exceeded 0.25 s");
}

TEST_F(FtpControlTest, DisconnectEndsAStalledTransferAndClosesItsDataConnection) {
  // Neither silence nor a deadline ends this transfer in time: only the
  // disconnect can.
  idleLimit = 1h;
  bool stalled = false;
  bool dataClosed = false;
  serve([&](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->passive();
    tcp::socket channel = co_await s->acceptData();
    co_await s->answer("150 go\r\n");
    co_await asio::async_write(channel, asio::buffer(std::string("PK")), asio::use_awaitable);
    stalled = true;
    co_await FakeFtpSession::untilClosed(std::move(channel));
    dataClosed = true;
    co_await s->command();  // until the control connection closes
  });
  login();
  std::optional<FtpError> error;
  const Task download = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
    try {
      co_await data("RETR", "/a.zip", 1 << 20);
    } catch (const FtpError& e) {
      error = e;
    }
  });
  // The client reads what is there and waits for more.
  ASSERT_TRUE(runUntil(io, [&] { return stalled; }));
  settle(io);
  control->disconnect();
  ASSERT_TRUE(runUntil(io, [&] { return download.done(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, FtpError::cancelled("FTP download of /a.zip"));
  EXPECT_STREQ(error->what(), "FTP download of /a.zip cancelled by a disconnect");
  EXPECT_FALSE(control->opened());

  // The server sees both connections closed, not only the control.
  EXPECT_TRUE(runUntil(io, [&] { return dataClosed && server->sessionDone(0); }));
  // What comes later on this control fails the same way, without a word sent.
  EXPECT_EQ(failure(data("NLST", "/changes", 100)), FtpError::cancelled("FTP listing of /changes"));
}

TEST_F(FtpControlTest, ArgumentsThatCouldSmuggleACommandAreNeverSent) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->transfer("after");
  });
  // Refused before connecting; the error names the command, not the secret.
  const FtpError refused = failure(connect("pw\r\nDELE /x"));
  EXPECT_EQ(refused, FtpError::badArgument("PASS"));
  EXPECT_EQ(std::string(refused.what()).find("DELE"), std::string::npos);
  EXPECT_TRUE(connects.empty());

  login();
  const std::vector<std::string> smuggling = {"a.zip\r\nDELE b.zip", "a.zip\nDELE b", std::string("a\0b", 3)};
  for (const std::string& name : smuggling) {
    EXPECT_EQ(failure(data("RETR", name, 100)), FtpError::badArgument("RETR"));
  }
  EXPECT_TRUE(control->opened());
  EXPECT_EQ(list(), "after");
  EXPECT_EQ(server->received, (Lines{"USER pyx", "PASS secret", "TYPE I", "PASV", "NLST /changes"}));
}

TEST_F(FtpControlTest, DirectoryCheckPutsTheWorkingDirectoryBack) {
  serve([](std::shared_ptr<FakeFtpSession> s) -> asio::awaitable<void> {
    co_await s->login();
    co_await s->answer("257 \"/home/a \"\"b\"\"\" is the current directory\r\n");
    co_await s->answer("250 ok\r\n");
    co_await s->answer("250 ok\r\n");
    co_await s->answer("550 no such directory\r\n");
    co_await s->answer("257 \"/home\"\r\n");
    co_await s->answer("550 no\r\n");
  });
  login();
  EXPECT_TRUE(complete(io, control->directoryExists("changes")));
  EXPECT_FALSE(complete(io, control->directoryExists("/missing")));
  EXPECT_FALSE(complete(io, control->directoryExists("missing")));
  EXPECT_EQ(server->received, (Lines{"USER pyx", "PASS secret", "TYPE I", "PWD", "CWD changes",
                                     "CWD /home/a \"b\"", "CWD /missing", "PWD", "CWD missing"}));
}

}  // namespace
}  // namespace pyx
