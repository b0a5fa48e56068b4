// Console publisher lines and the lossy payload text they print.
#include "core/publish/console_publisher.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace pyx {
namespace {

TEST(ConsolePublisher, WritesOneLinePerOperation) {
  std::vector<std::string> lines;
  // The lambda captures lines by reference, so lines must outlive io.run().
  auto publisher = std::make_shared<ConsolePublisher>([&](const std::string& l) { lines.push_back(l); });
  const std::string payload = R"({"flag":"GREEN"})";
  ASSERT_EQ(payload.size(), 16u);

  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await publisher->connect();
        // A second connect is not refused and prints its own connected line.
        co_await publisher->connect();
        // Messages are built before the co_await: GCC 12 destroys a braced
        // temporary inside a co_await expression twice.
        const MqttMessage retained{"pyx/zelt/race-1/flag", payload + " ", true, 1};
        const MqttMessage plain{"pyx/zelt/race-1/flag", payload, false, 1};
        const MqttMessage empty{"pyx/zelt/race-1/msg", "", false, 0};
        // Each publish prints one line: the tag, a [retained] marker only when that flag is set,
        // the topic, two spaces, then the payload unchanged. The trailing blank of this payload
        // and the empty third payload both stay visible at the line ends.
        co_await publisher->publish(retained);
        co_await publisher->publish(plain);
        co_await publisher->publish(empty);
        co_await publisher->disconnect();
      },
      asio::detached);
  // io.run() returns once the detached coroutine has finished, since nothing else is queued on io.
  io.run();

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[mqtt] (console) connected",
                       "[mqtt] (console) connected",
                       "[mqtt] [retained] pyx/zelt/race-1/flag  {\"flag\":\"GREEN\"} ",
                       "[mqtt] pyx/zelt/race-1/flag  {\"flag\":\"GREEN\"}",
                       "[mqtt] pyx/zelt/race-1/msg  ",
                       "[mqtt] (console) disconnected",
                   }));
}

TEST(MqttMessage, JsonReplacesInvalidUtf8) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                            // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xF0\x9F\x8F\x81", "\xF0\x9F\x8F\x81"},
  };
  // json() returns the payload text. Valid multi-byte sequences, as in the second and last cases,
  // pass through unchanged, while invalid bytes are replaced as the notes above describe.
  for (const auto& [in, out] : cases) EXPECT_EQ((MqttMessage{"t", in, false, 0}.json()), out);
}

}  // namespace
}  // namespace pyx
