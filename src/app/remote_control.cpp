// The actions behind each command, and the way from the broker client to
// the acknowledgement.
#include "app/remote_control.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "app/config/bridge_config.h"
#include "app/log_sink.h"
#include "core/base/task.h"
#include "core/publish/topic_tree.h"

namespace pyx {
namespace {

// Stores the overrides, then restarts so they take effect; what the
// operator should hear about the storing.
std::string storeAndRestart(const std::weak_ptr<RemoteControlHost>& weak,
                            const std::map<std::string, std::string>& changes) {
  const auto host = weak.lock();
  if (!host) return {};
  std::string note = host->storeOverrides(changes);
  host->restart();
  return note;
}

// One command end to end. Counted on its start so that the start's
// retirement waits for the acknowledgement before closing the connection.
asio::awaitable<void> handleCommand(std::shared_ptr<const ControlDispatcher> dispatcher,
                                    std::shared_ptr<int> inFlight, std::string payload) {
  ++*inFlight;
  try {
    co_await dispatcher->handle(std::move(payload));
  } catch (...) {
    // handle() acknowledges every failure itself; nothing is left to say.
  }
  --*inFlight;
}

}  // namespace

ControlActions remoteControlActions(RemoteControlTargets targets) {
  const std::weak_ptr<RemoteControlHost> host = targets.host;
  ControlActions actions;
  actions.setPollInterval = [backup = targets.backup, host](double seconds) -> asio::awaitable<double> {
    backup->setPollInterval(seconds);
    const double inForce = backup->pollIntervalSeconds();
    if (const auto h = host.lock()) h->keepPollInterval(inForce);
    co_return inForce;
  };
  actions.setPrimary = [host](FeedKind kind) -> asio::awaitable<std::string> {
    co_return storeAndRestart(host, {{"prefer_source", kind == FeedKind::ftp ? "ftp" : "kafka"}});
  };
  actions.reconnect = [transport = targets.transport]() -> asio::awaitable<void> {
    if (transport) co_await transport->disconnect();
  };
  actions.restart = [host]() -> asio::awaitable<void> {
    if (const auto h = host.lock()) h->restart();
    co_return;
  };
  actions.setSession = [host](std::string name) -> asio::awaitable<std::string> {
    co_return storeAndRestart(host, {{"session", name}});
  };
  actions.setLogLevel = [host](std::string level) -> asio::awaitable<std::string> {
    const std::optional<LogPriority> least = logPriorityNamed(level);
    if (!least) throw std::runtime_error("unknown log level \"" + level + "\" (" + logPriorityNames() + ")");
    std::string note;
    if (const auto h = host.lock()) {
      note = h->storeOverrides({{"log_level", level}});
      h->log(logNotice("PYXAPP log level: " + level));
      setLogLevel(*least);
    }
    co_return note;
  };
  // Closing the transport's connections alone resends nothing: the poller
  // goes on after the last version it read. So the engine's latest message
  // of every retained topic is published again, in its publishing order.
  actions.resendSnapshot = [transport = targets.transport, engine = targets.engine,
                            publisher = targets.publisher]() -> asio::awaitable<void> {
    if (transport) co_await transport->disconnect();
    std::vector<MqttMessage> state;
    if (const auto e = engine.lock()) state = e->retainedState();
    for (auto& message : state) co_await publisher->publish(std::move(message));
  };
  actions.joinWifi = [device = targets.device](std::string ssid, std::string password) -> asio::awaitable<void> {
    if (device) co_await device->join(std::move(ssid), std::move(password));
  };
  actions.setConfig = [host, settable = targets.remoteSettable](
                          std::map<std::string, std::string> entries) -> asio::awaitable<std::string> {
    // All or nothing: one key that would be stored only to be ignored at
    // the next start, or that this device keeps from remote hands, refuses
    // the whole command.
    for (const auto& [key, value] : entries) {
      if (const auto refusal = remoteOverrideRefusal(key, value, settable)) throw std::runtime_error(*refusal);
    }
    co_return storeAndRestart(host, entries);
  };
  return actions;
}

void attachRemoteControl(asio::any_io_executor loop, RemoteControlTargets targets, std::shared_ptr<int> inFlight,
                         bool subscribe) {
  const std::shared_ptr<BrokerPublishing> publisher = targets.publisher;
  auto dispatcher = std::make_shared<const ControlDispatcher>(
      remoteControlActions(std::move(targets)),
      [publisher](MqttMessage message) -> asio::awaitable<void> { co_await publisher->publish(std::move(message)); });
  publisher->onMessage([dispatcher, inFlight, loop](const std::string& topic, const std::string& payload) {
    if (topic != ControlTopics::command) return;
    Task::spawn(loop, handleCommand(dispatcher, inFlight, payload));
  });
  if (subscribe) publisher->subscribe(std::string(ControlTopics::command), 1);
}

}  // namespace pyx
