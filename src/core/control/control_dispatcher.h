// Executes the commands that arrive on the command topic: parses each
// message, awaits the application's matching action and publishes exactly one
// acknowledgement for it. Immutable after construction; several handle()
// calls may run at once on the loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/control/control_command.h"
#include "core/control/control_command_parser.h"
#include "core/feed/feed_kind.h"
#include "core/publish/mqtt_message.h"

namespace pyx {

namespace asio = boost::asio;

// The application's side of each command. Every action is awaited before the
// acknowledgement is formed; one that throws is acknowledged as failed.
struct ControlActions {
  // Gives the interval in force afterwards, which the acknowledgement names.
  std::function<asio::awaitable<double>(double seconds)> setPollInterval;
  // The setting commands give what the operator should know besides (empty
  // when nothing), which the acknowledgement adds to its detail.
  std::function<asio::awaitable<std::string>(FeedKind kind)> setPrimary;
  std::function<asio::awaitable<void>()> reconnect;
  std::function<asio::awaitable<void>()> restart;
  std::function<asio::awaitable<std::string>(std::string name)> setSession;
  std::function<asio::awaitable<std::string>(std::string level)> setLogLevel;
  std::function<asio::awaitable<void>()> resendSnapshot;
  std::function<asio::awaitable<void>(std::string ssid, std::string password)> joinWifi;
  std::function<asio::awaitable<std::string>(std::map<std::string, std::string> entries)> setConfig;
};

// One acknowledgement. A failure never carries the command's id.
struct CommandAck {
  std::optional<std::string> id;
  ControlCommand command;
  bool ok = false;
  std::optional<std::string> detail;

  // On the acknowledgement topic, not retained, QoS 1; payload members cmd,
  // detail, id, ok.
  MqttMessage message() const;
};

// "pollInterval=" text of a number: the shortest decimal that reads back as
// the same double, with at least one digit after the point (2 -> "2.0").
std::string shortestDecimal(double value);

class ControlDispatcher {
 public:
  using Publish = std::function<asio::awaitable<void>(MqttMessage message)>;

  ControlDispatcher(ControlActions actions, Publish publish);

  // One command message end to end, acknowledgement included.
  asio::awaitable<void> handle(std::string payload) const;

  // The acknowledgement for a payload, after awaiting its action.
  asio::awaitable<CommandAck> execute(std::string payload) const;

 private:
  ControlCommandParser parser_;
  ControlActions actions_;
  Publish publish_;
};

}  // namespace pyx
