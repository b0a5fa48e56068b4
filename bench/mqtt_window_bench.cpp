// The broker client's window of QoS 1 messages in flight, over a slow link:
// 1,000 QoS 1 messages published through MqttClientPublisher to mosquitto
// over TLS behind a delaying TCP proxy (25 ms each way), with the default
// window of 64 against a window of 1 (one message at a time, each waiting
// for its acknowledgement), in the same run. The same two runs straight to
// the broker show what the link itself costs. Delivery is timed at a
// mosquitto_sub subscriber connected straight to the broker: from the first
// publish to the last arrival. Over MQTT 5 the broker announces how many
// QoS 1 messages it takes in flight and the client keeps to that; mosquitto
// announces 20 unless told otherwise, so the broker here takes as many as
// the wide window (--broker-default shows mosquitto's own limit at work).
//
//   mqtt_window_bench [--broker-default] [MESSAGES] [DELAY_MS]     (defaults 1000 and 25)
//
// Single-threaded: the publisher's loop runs on the main thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mqtt/mqtt_client_publisher.h"
#include "peers/delay_proxy.h"
#include "peers/mosquitto_peer.h"

namespace {

using namespace pyx;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Outcome {
  double publishedSeconds = 0;  // until the last publish() returned
  double deliveredSeconds = 0;  // until the last message reached the subscriber
  std::size_t delivered = 0;
  std::size_t failures = 0;  // publish failures the client logged
};

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// A pass message as the bridge publishes it, about 150 bytes.
std::string payload(int i) {
  return R"({"bib":")" + std::to_string(1 + i % 60) + R"(","driver":1,"lap":)" + std::to_string(1 + i / 60) +
         R"(,"sectionMs":36757,"speedKmh":245.5,"split":"I1","ts":1687696262500,"tsRaw":"25.06.2023 14:31:02.500"})";
}

// Runs `io` until `done` holds; throws at the cap.
template <class Predicate>
void runUntil(asio::io_context& io, Predicate done, std::chrono::seconds cap, const char* what) {
  const auto until = std::chrono::steady_clock::now() + cap;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error(std::string("timed out: ") + what);
    io.restart();
    io.run_for(1ms);
  }
}

asio::awaitable<void> publishAll(MqttClientPublisher* publisher, std::string topic, int count) {
  for (int i = 0; i < count; ++i) {
    MqttMessage message{topic, payload(i), false, 1};
    co_await publisher->publish(std::move(message));
  }
}

Outcome publishThrough(const test::MosquittoBroker& broker, std::uint16_t port, std::size_t window, int count,
                       const std::string& label) {
  const std::string topic = "pyx/bench/" + label;
  const test::MqttSubscriber subscriber(broker, topic);
  asio::io_context io;
  Outcome outcome;
  MqttClientOptions options;
  options.window = window;
  options.log = [&outcome](std::string_view line) {
    if (line.find(" failed") != std::string_view::npos) ++outcome.failures;
  };
  auto publisher = std::make_unique<MqttClientPublisher>(
      io.get_executor(),
      MqttConfig{"127.0.0.1", port, test::MosquittoBroker::kUser, test::MosquittoBroker::kPassword,
                 "pyx-bench-" + label},
      MqttTlsOptions{broker.caFile()}, options);

  bool connected = false;
  std::exception_ptr connectError;
  asio::co_spawn(io, publisher->connect(), [&](std::exception_ptr e) {
    connectError = e;
    connected = true;
  });
  runUntil(
      io, [&] { return connected; }, 30s, "connect");
  if (connectError) std::rethrow_exception(connectError);

  bool published = false;
  const Clock::time_point start = Clock::now();
  asio::co_spawn(io, publishAll(publisher.get(), topic, count), [&](std::exception_ptr) {
    outcome.publishedSeconds = secondsBetween(start, Clock::now());
    published = true;
  });
  runUntil(
      io, [&] { return published && subscriber.count() >= static_cast<std::size_t>(count); }, 300s,
      "delivery");
  outcome.delivered = subscriber.count();
  outcome.deliveredSeconds = secondsBetween(start, subscriber.received().back().arrival);

  bool disconnected = false;
  asio::co_spawn(io, publisher->disconnect(), [&](std::exception_ptr) { disconnected = true; });
  runUntil(
      io, [&] { return disconnected; }, 30s, "disconnect");
  return outcome;
}

void printRow(const char* link, std::size_t window, const Outcome& o, int count, double baselineSeconds) {
  std::printf("| %-22s | %6zu | %10.3f | %10.3f | %10.0f | %8.2fx | %zu/%d |\n", link, window,
              o.publishedSeconds, o.deliveredSeconds, static_cast<double>(count) / o.deliveredSeconds,
              baselineSeconds / o.deliveredSeconds, o.delivered, count);
  if (o.failures != 0) std::printf("  (%zu publish failures logged)\n", o.failures);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool brokerDefault = std::erase(args, "--broker-default") > 0;
    const int count = args.size() > 0 ? std::atoi(args[0].c_str()) : 1000;
    const int delayMs = args.size() > 1 ? std::atoi(args[1].c_str()) : 25;
    if (count <= 0 || delayMs < 0) {
      std::cerr << "usage: mqtt_window_bench [--broker-default] [MESSAGES] [DELAY_MS]\n";
      return 2;
    }
    test::MosquittoBroker broker(test::MosquittoBroker::Options{.maxInflight = brokerDefault ? 0 : 64});
    const test::DelayProxy proxy("127.0.0.1", broker.tlsPort(), std::chrono::milliseconds(delayMs));
    const std::string slow = "proxy, " + std::to_string(delayMs) + " ms each way";

    std::printf("%d QoS 1 messages over TLS; speed-up against window 1 on the same link; the broker takes %s in flight\n\n",
                count, brokerDefault ? "20 (mosquitto's default)" : "64");
    std::printf("| %-22s | %6s | %10s | %10s | %10s | %9s | %s |\n", "link", "window", "publish s",
                "deliver s", "msg/s", "speed-up", "arrived");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", "------------------------",
                "-------:", "-----------:", "-----------:", "-----------:", "----------:", "------");
    std::fflush(stdout);
    const Outcome slowOne = publishThrough(broker, proxy.port(), 1, count, "slow-w1");
    const Outcome slowWide = publishThrough(broker, proxy.port(), 64, count, "slow-w64");
    const Outcome directOne = publishThrough(broker, broker.tlsPort(), 1, count, "direct-w1");
    const Outcome directWide = publishThrough(broker, broker.tlsPort(), 64, count, "direct-w64");
    printRow(slow.c_str(), 1, slowOne, count, slowOne.deliveredSeconds);
    printRow(slow.c_str(), 64, slowWide, count, slowOne.deliveredSeconds);
    printRow("direct", 1, directOne, count, directOne.deliveredSeconds);
    printRow("direct", 64, directWide, count, directOne.deliveredSeconds);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mqtt_window_bench: " << e.what() << "\n";
    return 1;
  }
}
