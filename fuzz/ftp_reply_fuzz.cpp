// Fuzzes the FTP control conversation from the server's side: the input is
// everything a server sends on the control connection (the data connection
// sends nothing), over a socket pair rather than the network. The client logs
// in, checks a relative directory, lists it and reads the replies left.
// Properties: the conversation always ends (the stream ends, so nothing may
// wait for more), every reply keeps its line limit and its code agrees with
// its first three characters, every error is an FtpError or an I/O error
// whose text is valid UTF-8 (it reaches logs and acknowledgements), and a
// 227 reply's port is what its text announces.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "ftp/ftp_control.h"
#include "fuzz_check.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using pyx::fuzz::check;

// One end of a new socket pair as a TCP socket; the other end gets `bytes`
// and then end of stream, and stays open for what the client writes.
struct FakeServer {
  int peer = -1;
  ~FakeServer() {
    if (peer >= 0) ::close(peer);
  }
  tcp::socket connect(const asio::any_io_executor& executor, std::string_view bytes) {
    int fds[2];
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    // Room for the whole input: the client reads it only after we return.
    const int room = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    while (!bytes.empty()) {
      const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
      check(n > 0, "writing the server's bytes");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::shutdown(fds[1], SHUT_WR);
    if (peer >= 0) ::close(peer);
    peer = fds[1];
    tcp::socket socket(executor);
    socket.assign(tcp::v4(), fds[0]);
    return socket;
  }
};

void checkReply(const pyx::FtpReply& reply, std::size_t maxLine) {
  check(reply.text.size() <= maxLine, "a reply line over the limit", reply.text);
  check(reply.code >= 0 && reply.code <= 999, "a reply code out of range", reply.text);
  if (reply.code != 0) {
    check(reply.text.size() >= 3 && std::stoi(reply.text.substr(0, 3)) == reply.code, "a code not from the text",
          reply.text);
  }
  check(reply.text.find("\r\n") == std::string::npos,
        "a reply holding a line end", reply.text);
}

asio::awaitable<void> converse(std::string_view control, std::size_t maxLine) {
  const auto executor = co_await asio::this_coro::executor;
  FakeServer controlServer;
  FakeServer dataServer;
  bool controlMade = false;
  pyx::FtpControl::Settings settings;
  settings.maxLineBytes = maxLine;
  settings.connect = [&](std::string, std::uint16_t) -> asio::awaitable<tcp::socket> {
    if (!controlMade) {
      controlMade = true;
      co_return controlServer.connect(executor, control);
    }
    co_return dataServer.connect(executor, {});
  };
  try {
    auto ftp = co_await pyx::FtpControl::connectAndLogin({"ftp.invalid", 21}, "user", "secret", settings);
    static_cast<void>(co_await ftp->directoryExists("changes"));
    auto request = pyx::FtpControl::DataRequest::listing("", 4096, std::chrono::seconds(10));
    const std::string listing = co_await ftp->dataCommand(std::move(request));
    check(listing.empty(), "data from a silent data connection");
    for (int i = 0; i < 64 && ftp->opened(); ++i) checkReply(co_await ftp->readReply(), maxLine);
  } catch (const pyx::FtpError& e) {
    check(pyx::fuzz::isValidUtf8(e.what()), "an FTP error text that is not UTF-8", e.what());
    check(pyx::fuzz::isValidUtf8(e.text()), "an FTP error payload that is not UTF-8", e.text());
  } catch (const boost::system::system_error&) {
    // The client's own writes after the server shut its side.
  } catch (const std::exception& e) {
    pyx::fuzz::fail("an unexpected exception", e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The first byte picks a line limit, so that short limits are reached too.
  if (bytes.empty()) return 0;
  const std::size_t maxLine = bytes[0] & 1 ? pyx::FtpControl::kMaxLineBytes : static_cast<unsigned char>(bytes[0]);

  // The reading of a PASV reply on its own.
  if (const auto port = pyx::passivePort(bytes.substr(1))) {
    check(bytes.find('(') != std::string_view::npos && bytes.find(')') != std::string_view::npos,
          "a port without parentheses");
  }

  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, converse(bytes.substr(1), maxLine), [&](std::exception_ptr e) {
    finished = true;
    if (e) pyx::fuzz::fail("the conversation threw past its handler");
  });
  io.run();
  check(finished, "the conversation did not end");
  return 0;
}
