// A scripted fake FTP server on 127.0.0.1 for the FTP tests: each control
// connection it accepts runs the test's script as a task of its own on the
// test's loop, so a transport's pool of controls can talk to it at once.
// Scripts produce what a real server will not on demand: odd replies,
// silence, replies that never end, data that trickles. serve() is a
// well-behaved server for the steps around a fault. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx::test {

namespace asio = boost::asio;

using Lines = std::vector<std::string>;
// Full path -> content, as NLST lists and RETR sends them.
using FtpFiles = std::map<std::string, std::string>;

// The server's end of one control connection, driven by a test's script.
class FakeFtpSession {
 public:
  using tcp = asio::ip::tcp;

  FakeFtpSession(tcp::socket socket, Lines* received, int index)
      : socket_(std::move(socket)), received_(received), index_(index) {
    // Replies go out at once instead of waiting for the client's delayed ACK.
    socket_.set_option(tcp::no_delay(true));
  }

  // 0 for the first connection the server accepted, then 1, ...
  int index() const { return index_; }

  // The next command the client sent, without CR LF; also noted in `received`.
  asio::awaitable<std::string> command() {
    const std::size_t n =
        co_await asio::async_read_until(socket_, asio::dynamic_buffer(buffer_), "\r\n", asio::use_awaitable);
    std::string line = buffer_.substr(0, n - 2);
    buffer_.erase(0, n);
    received_->push_back(line);
    co_return line;
  }

  asio::awaitable<void> send(std::string text) {
    co_await asio::async_write(socket_, asio::buffer(text), asio::use_awaitable);
  }

  // Reads one command and answers it.
  asio::awaitable<void> answer(std::string reply) {
    co_await command();
    co_await send(std::move(reply));
  }

  asio::awaitable<void> login() {
    co_await send("220 ready\r\n");
    co_await answer("331 password please\r\n");
    co_await answer("230 logged in\r\n");
    co_await answer("200 binary\r\n");
  }

  // Answers a PASV already read with a fresh listener on 127.0.0.1,
  // announcing `address` in the reply (the client must ignore it).
  asio::awaitable<void> announcePassive(std::string address = "127,0,0,1") {
    passive_.emplace(socket_.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const unsigned port = passive_->local_endpoint().port();
    co_await send("227 Entering Passive Mode (" + address + "," + std::to_string(port / 256) + "," +
                  std::to_string(port % 256) + ").\r\n");
  }

  // Reads PASV and answers it.
  asio::awaitable<void> passive(std::string address = "127,0,0,1") {
    co_await command();
    co_await announcePassive(std::move(address));
  }

  asio::awaitable<tcp::socket> acceptData() { co_return co_await passive_->async_accept(asio::use_awaitable); }

  // PASV, then the data command answered 150, `data` sent and closed, 226.
  asio::awaitable<void> transfer(std::string data) {
    co_await passive();
    tcp::socket channel = co_await acceptData();
    co_await answer("150 here it comes\r\n");
    co_await asio::async_write(channel, asio::buffer(data), asio::use_awaitable);
    channel.close();
    co_await send("226 done\r\n");
  }

  // Sends `data` one byte per `interval` until all is sent (true) or the
  // client has closed the connection (false).
  static asio::awaitable<bool> trickle(tcp::socket channel, std::string data, std::chrono::milliseconds interval) {
    for (const char byte : data) {
      auto [error, written] =
          co_await asio::async_write(channel, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      static_cast<void>(written);
      if (error) co_return false;
      const bool slept = co_await sleepFor(interval);
      if (!slept) co_return false;
    }
    co_return true;
  }

  // Sends nothing more on `channel` until the client closes it: a transfer
  // stalled part-way.
  static asio::awaitable<void> untilClosed(tcp::socket channel) {
    char byte = 0;
    for (;;) {
      auto [error, read] =
          co_await channel.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      static_cast<void>(read);
      if (error) co_return;
    }
  }

  // Sends a file's `data` on the data connection of a RETR of `path` (a
  // test's way to misbehave) and closes it; true to follow with 226.
  using RetrHook = std::function<asio::awaitable<bool>(tcp::socket channel, std::string path, std::string data)>;

  // A well-behaved server: logs in, then answers PASV, NLST (the paths of
  // `files` under the argument) and RETR (the file, else 550) until the
  // client goes. `retr`, when set, sends the files instead.
  asio::awaitable<void> serve(FtpFiles files, RetrHook retr = {}) {
    co_await login();
    for (;;) {
      const std::string line = co_await command();
      if (line == "PASV") {
        co_await announcePassive();
        continue;
      }
      const std::string verb = line.substr(0, line.find(' '));
      const std::string argument = line.size() > verb.size() ? line.substr(verb.size() + 1) : std::string();
      if (verb != "NLST" && verb != "RETR") {
        co_await send("502 not here\r\n");
        continue;
      }
      std::optional<std::string> data;
      if (verb == "NLST") {
        data.emplace();
        for (const auto& [path, content] : files) {
          if (path.starts_with(argument + "/")) *data += path + "\r\n";
        }
      } else if (const auto found = files.find(argument); found != files.end()) {
        data = found->second;
      }
      tcp::socket channel = co_await acceptData();
      if (!data) {
        co_await send("550 Failed to open file.\r\n");
        continue;
      }
      co_await send("150 here it comes\r\n");
      if (verb == "RETR" && retr) {
        const bool complete = co_await retr(std::move(channel), argument, std::move(*data));
        if (complete) co_await send("226 done\r\n");
        continue;
      }
      co_await asio::async_write(channel, asio::buffer(*data), asio::use_awaitable);
      channel.close();
      co_await send("226 done\r\n");
    }
  }

  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    if (passive_) passive_->close(ignored);
  }

 private:
  tcp::socket socket_;
  Lines* received_;
  int index_;
  std::string buffer_;
  std::optional<tcp::acceptor> passive_;
};

using FtpScript = std::function<asio::awaitable<void>(std::shared_ptr<FakeFtpSession>)>;

// Accepts control connections and runs the script on each. A session stays
// open after its script until the server stops.
class FakeFtpServer {
 public:
  using tcp = asio::ip::tcp;

  FakeFtpServer(asio::io_context& io, FtpScript script)
      : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), script_(std::move(script)) {
    accepting_ = Task::spawn(io.get_executor(), run());
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Connections accepted so far.
  int sessions() const { return static_cast<int>(sessions_.size()); }

  // True once the accepting and every session's script have ended.
  bool done() const {
    if (!accepting_.done()) return false;
    for (const Task& task : scripts_) {
      if (!task.done()) return false;
    }
    return true;
  }

  // True once the script of session `index` has ended (say, because the
  // client closed the control connection).
  bool sessionDone(int index) const {
    return index < static_cast<int>(scripts_.size()) && scripts_[static_cast<std::size_t>(index)].done();
  }

  void stop() {
    accepting_.cancel();
    for (Task& task : scripts_) task.cancel();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (const auto& session : sessions_) session->close();
  }

  Lines received;  // every session's commands, in the order they came

 private:
  asio::awaitable<void> run() {
    for (;;) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      const int index = sessions();
      auto session = std::make_shared<FakeFtpSession>(std::move(socket), &received, index);
      sessions_.push_back(session);
      scripts_.push_back(Task::spawn(acceptor_.get_executor(), script_(session)));
    }
  }

  tcp::acceptor acceptor_;
  FtpScript script_;
  std::vector<std::shared_ptr<FakeFtpSession>> sessions_;
  std::vector<Task> scripts_;
  Task accepting_;
};

}  // namespace pyx::test
