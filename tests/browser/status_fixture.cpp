// The status server over a scripted fake model, for the browser test.
// Prints "url URL" once it listens, then takes one command per line on
// standard input and prints "started N" after every start() (N counts the
// calls; a start also connects, as the bridge would). Ends at end of input,
// "quit", SIGINT or SIGTERM. One thread: the server, the model and the
// reading of standard input (a pipe) all run on the loop.
//
//   set running|connected|autoStart true|false
//   set published N            set rate X   (what reached the broker, per second)
//   set handedToClient N       set buffered N
//   set lastError FEED TEXT    (FEED: primary|backup; also the active feed's error)
//   set activeSource primary|backup
//   set lastRecord TEXT        set statusLine TEXT   (TEXT: the rest of the line)
//   quit
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/status/status_fake_app_view.h"
#include "app/status/status_server.h"

namespace pyx {
namespace {

class ScriptedApp : public test::FakeAppView {
 public:
  void start() override {
    const bool wasRunning = state().running;
    test::FakeAppView::start();
    if (!wasRunning) {
      update([](AppState& s) {
        s.connected = true;
        s.statusLine = "connected to 127.0.0.1:8883";
      });
    }
    std::cout << "started " << starts() << std::endl;
  }
};

// Applies one command; false for one it does not know.
bool apply(ScriptedApp& app, const std::string& line) {
  if (!line.starts_with("set ")) return false;
  const std::size_t space = line.find(' ', 4);
  const std::string key = line.substr(4, space == std::string::npos ? std::string::npos : space - 4);
  const std::string value = space == std::string::npos ? std::string() : line.substr(space + 1);
  const bool on = value == "true";
  if (key == "autoStart") {
    app.setAutoStart(on);
    return true;
  }
  bool known = true;
  app.update([&](AppState& s) {
    if (key == "running") {
      s.running = on;
    } else if (key == "connected") {
      s.connected = on;
    } else if (key == "published") {
      s.delivery.handedOver = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "rate") {
      s.deliveredPerSec = std::strtod(value.c_str(), nullptr);
    } else if (key == "handedToClient") {
      s.totalPublished = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "buffered") {
      s.delivery.outboxMessages = std::strtoll(value.c_str(), nullptr, 10);
    } else if (key == "lastError") {
      const std::size_t gap = value.find(' ');
      s.latestErrorFeed = value.substr(0, gap) == "primary" ? ActiveSource::primary : ActiveSource::backup;
      s.latestError = gap == std::string::npos ? std::string() : value.substr(gap + 1);
      s.latestErrorUptime = s.uptimeSeconds;
      s.lastError = s.latestError;
    } else if (key == "activeSource") {
      s.activeSource = value == "backup" ? ActiveSource::backup : ActiveSource::primary;
    } else if (key == "lastRecord") {
      s.lastRecord = value;
    } else if (key == "statusLine") {
      s.statusLine = value;
    } else {
      known = false;
    }
  });
  return known;
}

int run(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "127.0.0.1:0";
  asio::io_context io;
  ScriptedApp app;
  auto server = StatusServer::listen(io.get_executor(), address, app,
                                     [](std::string_view line) { std::cerr << line << std::endl; });
  if (!server) {
    std::cerr << server.error() << "\n";
    return 1;
  }
  std::cout << "url " << (*server)->url() << std::endl;

  const auto finish = [&] {
    (*server)->stop();
    io.stop();
  };
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { finish(); });

  asio::posix::stream_descriptor input(io, ::dup(STDIN_FILENO));
  std::string pending;
  std::function<void()> readLine = [&] {
    asio::async_read_until(input, asio::dynamic_buffer(pending), '\n',
                           [&](const boost::system::error_code& error, std::size_t length) {
                             if (error) return finish();
                             const std::string line = pending.substr(0, length - 1);
                             pending.erase(0, length);
                             if (line == "quit") return finish();
                             if (!apply(app, line))
                               std::cerr << "status fixture: unknown command: " << line << "\n";
                             readLine();
                           });
  };
  readLine();

  io.run();
  return 0;
}

}  // namespace
}  // namespace pyx

int main(int argc, char** argv) { return pyx::run(argc, argv); }
