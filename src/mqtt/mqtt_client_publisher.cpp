// The broker publisher: shared connection attempts, the supervisor, the
// in-flight window, the outbox pump and the connection state, all on the
// loop; the client library sits behind MqttLink.
#include "mqtt/mqtt_client_publisher.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log_priority.h"
#include "mqtt/mqtt_backoff.h"
#include "mqtt/mqtt_topic_name.h"
#include "mqtt/mosquitto_link.h"
#include "mqtt/outbox.h"
#include "mqtt/publish_window.h"
#include "mqtt/retained_latest.h"
#include "core/base/sleep.h"
#include "core/base/task.h"

namespace pyx {

namespace {

// How long dropping a stalled connection may take before reconnecting anyway.
constexpr std::chrono::seconds kDropLimit{5};

// Incoming messages waiting for the loop; beyond this a flood on a
// subscribed topic is dropped instead of queued without end.
constexpr std::size_t kMaxIncomingBacklog = 1024;

// Distinct retained messages remembered so each is logged once; a broker
// holds one per topic, and the bridge subscribes to one topic.
constexpr std::size_t kRememberedRetained = 64;

void writeToStderr(std::string_view line) { std::cerr << splitPriority(line).text << '\n'; }

// One request to the link, completed on the loop.
struct LinkOp {
  explicit LinkOp(const asio::any_io_executor& executor) : wakeUp(executor, BootClock::time_point::max()) {}

  // The first outcome counts; later ones (a shutdown racing the library's
  // own answer) are ignored.
  void finish(std::optional<std::string> error) {
    if (outcome) return;
    outcome = std::move(error);
    wakeUp.cancel();
  }

  BootTimer wakeUp;
  std::optional<std::optional<std::string>> outcome;  // set: done; inner: the error
};

// Completion of a link request: posted to the loop, reaching the op only
// while someone still waits for it.
MqttLink::Done completionOf(const asio::any_io_executor& executor, const std::shared_ptr<LinkOp>& op) {
  return [executor, weakOp = std::weak_ptr<LinkOp>(op)](std::optional<std::string> error) {
    asio::post(executor, [weakOp, error = std::move(error)]() mutable {
      if (const auto strongOp = weakOp.lock()) strongOp->finish(std::move(error));
    });
  };
}

struct IncomingBacklog {
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> dropped{0};
};

}  // namespace

struct MqttClientPublisher::Core : std::enable_shared_from_this<Core> {
  enum class AttemptKind { first, reconnect };

  // One connection attempt, shared by everyone who asks while it runs.
  struct Attempt {
    Task task;
    std::optional<std::string> error;
  };

  // A message the library holds: its topic for the failure line, its
  // place in the outbox, the connection it went out on, when, and how many
  // QoS 0 messages went out on that connection before it (a QoS 1
  // acknowledgement confirms them: the broker reads a connection in order;
  // for a QoS 0 message it is its own index among them).
  struct Delivery {
    std::string topic;
    std::uint64_t position = 0;
    std::uint64_t generation = 0;
    int qos = 0;
    std::uint64_t qos0Before = 0;
    BootClock::time_point sentAt;
  };

  Core(asio::any_io_executor executor, std::unique_ptr<MqttLink> link, std::string unavailable, std::string host,
       std::uint16_t port, MqttClientOptions options)
      : executor(std::move(executor)),
        link(std::move(link)),
        linkUnavailable(std::move(unavailable)),
        host(std::move(host)),
        port(port),
        log(options.log ? std::move(options.log) : writeToStderr),
        sleep(options.sleep ? std::move(options.sleep) : sleepFor),
        stallLimit(options.stallLimit),
        window(options.window),
        outbox(options.outbox ? std::move(options.outbox) : std::make_shared<Outbox>()),
        retainedLatest(options.retainedLatest ? std::move(options.retainedLatest)
                                              : std::make_shared<RetainedLatest>()),
        presence(std::move(options.presence)) {
    tag = "PYXMQTT(";
    tag += this->link ? this->link->libraryName() : std::string_view("mosquitto");
    tag += ") ";
  }

  ~Core() {
    supervisor.cancel();
    link.reset();
    failOps("publisher gone");
    // What this publisher still held goes back to the shared outbox for the
    // next start to deliver.
    returnDeliveries(std::nullopt);
    for (const auto& written : std::exchange(qos0Unconfirmed, {})) outbox->requeue(written.second);
  }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void write(std::string_view text, LogPriority priority = LogPriority::info) const {
    std::string line = tag;
    line += text;
    log(priority == LogPriority::info ? line : withPriority(priority, line));
  }

  bool linkIsLive() const { return link && link->isLive(); }

  void track(const std::shared_ptr<LinkOp>& op) {
    std::erase_if(ops, [](const std::weak_ptr<LinkOp>& known) { return known.expired(); });
    ops.push_back(op);
  }

  // Ends every request still waiting for the link, e.g. once it is gone and
  // can no longer answer them.
  void failOps(const std::string& text) {
    for (const std::weak_ptr<LinkOp>& known : std::exchange(ops, {})) {
      if (const auto op = known.lock()) op->finish(text);
    }
  }

  void wireIncoming() {
    if (!link) return;
    link->setIncoming([executor = executor, weak = weak_from_this(), backlog = incomingBacklog](
                          IncomingMessage message) {
      if (backlog->waiting.fetch_add(1) >= kMaxIncomingBacklog) {
        backlog->waiting.fetch_sub(1);
        backlog->dropped.fetch_add(1);
        return;
      }
      asio::post(executor, [weak, backlog, message = std::move(message)]() mutable {
        backlog->waiting.fetch_sub(1);
        if (const auto core = weak.lock()) core->deliverIncoming(std::move(message));
      });
    });
  }

  // Retained copies are handed over at every (re)subscription, so acting on
  // one would repeat an old command at each reconnection; they never reach
  // the handler. One log line per distinct message, not per delivery.
  void ignoreRetained(const IncomingMessage& message) {
    const std::size_t key = std::hash<std::string>{}(message.topic) * 31 +
                            std::hash<std::string>{}(message.payload) + message.payloadBytes;
    if (std::find(ignoredRetained.begin(), ignoredRetained.end(), key) != ignoredRetained.end()) return;
    if (ignoredRetained.size() >= kRememberedRetained) ignoredRetained.pop_front();
    ignoredRetained.push_back(key);
    write("retained message on " + loggableTopic(message.topic) +
          " ignored: only messages published live are acted on (an empty retained message clears it)",
          LogPriority::warning);
  }

  void deliverIncoming(IncomingMessage message) {
    if (const std::size_t dropped = incomingBacklog->dropped.exchange(0)) {
      write(std::to_string(dropped) + " incoming messages dropped: too many waiting", LogPriority::warning);
    }
    if (message.retained) {
      ignoreRetained(message);
      return;
    }
    if (message.tooLarge) {
      write("incoming message on " + loggableTopic(message.topic) + " refused unread: " +
            std::to_string(message.payloadBytes) + " bytes, above the limit of " +
            std::to_string(kMaxIncomingBytes),
            LogPriority::warning);
      return;
    }
    // A copy: the handler may replace itself.
    const MessageHandler handler = messageHandler;
    if (handler) handler(message.topic, message.payload);
  }

  // Starts one request on the link and waits for its outcome: nothing on
  // success, else the error. Holds the core only while starting it.
  template <class Start>
  static asio::awaitable<std::optional<std::string>> request(std::weak_ptr<Core> weak, Start start,
                                                             std::optional<BootClock::duration> limit = {}) {
    std::shared_ptr<LinkOp> op;
    {
      const auto core = weak.lock();
      if (!core) co_return std::string("publisher gone");
      if (!core->link) co_return core->linkUnavailable;
      op = std::make_shared<LinkOp>(core->executor);
      core->track(op);
      if (limit) op->wakeUp.expires_after(*limit);
      start(*core->link, completionOf(core->executor, op));
    }
    while (!op->outcome) {
      const auto [error] = co_await op->wakeUp.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!error && !op->outcome) op->finish("no answer from the client library in time");
    }
    co_return *op->outcome;
  }

  // The attempt in progress, or a new one of `kind`.
  std::shared_ptr<Attempt> beginAttempt(AttemptKind kind) {
    if (attempt) return attempt;
    auto started = std::make_shared<Attempt>();
    attempt = started;  // before the body runs: it may end before spawn returns
    started->task = Task::spawn(executor, runAttempt(weak_from_this(), started, kind));
    return started;
  }

  static asio::awaitable<void> runAttempt(std::weak_ptr<Core> weak, std::shared_ptr<Attempt> attempt,
                                          AttemptKind kind) {
    if (kind == AttemptKind::first) {
      const auto core = weak.lock();
      if (!core) co_return;
      const std::string where = core->host + ":" + std::to_string(core->port);
      core->lastEvent = "connecting to " + where + " TLS";
      core->write("connect → " + where);
    }
    const auto connect = [](MqttLink& link, MqttLink::Done done) { link.connect(std::move(done)); };
    attempt->error = co_await request(weak, connect);

    const auto core = weak.lock();
    if (!core) co_return;
    if (core->attempt == attempt) core->attempt.reset();
    // Once disconnect() has run, the state it left is the last word.
    if (core->stopped) co_return;
    const bool first = kind == AttemptKind::first;
    if (!attempt->error) {
      core->connected = true;
      core->connectionEnded(false);
      ++core->generation;
      // Whatever the library still held from an earlier connection died
      // with it: a clean session never resends it, so the outbox does.
      core->returnDeliveries(core->generation);
      core->lastEvent = first ? "connected" : "reconnected";
      if (first) {
        core->write("CONNACK accepted");
      } else {
        core->write("reconnected ✓" + core->outageEnded(), LogPriority::notice);
      }
      core->announce(core->presence.online);
      core->republishRetained();
      core->renewSubscriptions();
      core->pump();
    } else {
      core->connected = false;
      const std::string text = (first ? "connect failed: " : "reconnect failed: ") + *attempt->error;
      core->lastEvent = text;
      // An outage at full back-off tries every 30 s for as long as the
      // broker is away: its attempts are logged only when the reason
      // changes, and its end says how long it lasted.
      if (first || core->outage.error != text) core->write(text, LogPriority::warning);
      if (!first) {
        ++core->outage.attempts;
        core->outage.error = text;
      }
    }
    // Also after a failure: a bridge left alone at the track must get its
    // broker back without anyone calling connect() again.
    core->startSupervisor();
  }

  void startSupervisor() {
    if (stopped || !supervisor.done()) return;
    supervisor = Task::spawn(executor, supervise(weak_from_this(), sleep));
  }

  static asio::awaitable<void> supervise(std::weak_ptr<Core> weak,
                                         std::function<asio::awaitable<bool>(BootClock::duration)> sleep) {
    MqttBackoff backoff;
    for (;;) {
      const bool stopping = co_await isCancelled();
      if (stopping) break;
      const BootClock::duration period = kSupervisorPeriod;
      co_await sleep(period);
      const bool cancelledAsleep = co_await isCancelled();
      if (cancelledAsleep) co_return;

      bool stalled = false;
      {
        const auto core = weak.lock();
        if (!core || core->stopped) co_return;
        if (core->linkIsLive()) {
          if (!core->stalled()) {
            if (!core->connected) {
              core->connected = true;
              core->lastEvent = "connected";
              core->pump();
            }
            backoff.reset();
            continue;
          }
          stalled = true;
          core->write("no answer from the broker for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(core->stallLimit).count()) +
                      "s on a live connection — dropping it",
                      LogPriority::warning);
        }
      }
      if (stalled) {
        // Bounded: on a dead path even the library's goodbye may hang.
        const auto drop = [](MqttLink& link, MqttLink::Done done) { link.disconnect(std::move(done)); };
        co_await request(weak, drop, kDropLimit);
        const bool cancelled = co_await isCancelled();
        if (cancelled) co_return;
      }

      std::shared_ptr<Attempt> attempt;
      {
        const auto core = weak.lock();
        if (!core || core->stopped) co_return;
        core->connected = false;
        core->connectionEnded(false);
        core->lastEvent = "reconnecting…";
        core->returnDeliveries(std::nullopt);
        if (!core->outage.since) {
          core->outage = Outage{BootClock::now(), 0, {}, core->counts.overflowDropped};
          core->write("connection down — reconnecting until it is back (messages wait in the outbox)",
                      LogPriority::warning);
        }
        attempt = core->beginAttempt(AttemptKind::reconnect);
      }
      co_await attempt->task.join();
      const bool cancelledAttempting = co_await isCancelled();
      if (cancelledAttempting) co_return;
      if (!attempt->error) {
        backoff.reset();
        continue;
      }
      const BootClock::duration pause = std::chrono::seconds(backoff.seconds());
      co_await sleep(pause);
      const bool cancelledPausing = co_await isCancelled();
      if (cancelledPausing) co_return;
      backoff.failed();
    }
  }

  void subscribeInBackground(std::string topic, int qos) {
    Task::spawn(executor, runSubscribe(weak_from_this(), std::move(topic), mqttQos(qos)));
  }

  void renewSubscriptions() {
    const auto copy = subscriptions;  // a handler may subscribe meanwhile
    for (const auto& [topic, qos] : copy) subscribeInBackground(topic, qos);
  }

  static asio::awaitable<void> runSubscribe(std::weak_ptr<Core> weak, std::string topic, int qos) {
    const auto subscribe = [topic, qos](MqttLink& link, MqttLink::Done done) {
      link.subscribe(topic, qos, std::move(done));
    };
    const std::optional<std::string> error = co_await request(weak, subscribe);
    if (!error) co_return;
    if (const auto core = weak.lock()) core->write("subscribe " + loggableTopic(topic) + " failed: " + *error, LogPriority::error);
  }

  // Whether a message handed over now can go out at once: otherwise it only
  // waits in the outbox, and the caller never waits for a broker that is away.
  bool canSend() const { return !stopped && connected && linkIsLive(); }

  static asio::awaitable<void> publishOn(std::shared_ptr<Core> core, MqttMessage message) {
    if (refuseTopic(*core, message)) co_return;
    // Its place in the order is taken now: a caller that waits for the
    // window below still goes before one that calls later.
    const std::uint64_t position = core->outbox->reserve();
    bool slot = false;
    if (core->canSend()) {
      // A slow live broker slows the caller down: it waits for a slot,
      // which then sends the oldest waiting message, usually its own.
      // Meanwhile its position is in neither part of the outbox, and must
      // still hold the confirmed watermark back.
      struct Awaiting {
        std::multiset<std::uint64_t>& positions;
        std::multiset<std::uint64_t>::iterator at;
        ~Awaiting() { positions.erase(at); }  // also when the frame is destroyed unresumed
      } awaiting{core->awaitingWindow, core->awaitingWindow.insert(position)};
      // Kept in a local: GCC 12 miscompiles a co_await inside a condition.
      const bool acquired = co_await core->window.acquire();
      slot = acquired;  // else cancelled: the message is kept all the same
    }
    core->accept(position, std::move(message), slot);
  }

  // publishOn() without waiting: false when the window is full or others
  // wait for it while the connection is up.
  bool tryPublish(MqttMessage& message) {
    if (refuseTopic(*this, message)) return true;
    bool slot = false;
    if (canSend()) {
      if (!window.tryAcquire()) return false;
      slot = true;
    }
    accept(outbox->reserve(), std::move(message), slot);
    return true;
  }

  static bool refuseTopic(Core& core, const MqttMessage& message) {
    const std::optional<std::string> problem = topicNameProblem(message.topic);
    if (!problem) return false;
    ++core.counts.badTopic;
    core.reportFailure(message.topic, *problem);
    return true;
  }

  void accept(std::uint64_t position, MqttMessage message, bool holdingSlot) {
    retainedLatest->remember(message);
    enqueue(position, std::move(message));
    pump(holdingSlot);
  }

  void enqueue(std::uint64_t position, MqttMessage message) {
    const bool wasOverflowing = outbox->overflowing();
    noteDropped(outbox->push(position, std::move(message)), wasOverflowing);
  }

  void requeue(std::uint64_t position) {
    const bool wasOverflowing = outbox->overflowing();
    noteDropped(outbox->requeue(position), wasOverflowing);
  }

  // One line when dropping starts and one when it ends, not one per message:
  // a long outage at full rate would otherwise flood the log.
  void noteDropped(std::size_t dropped, bool wasOverflowing) {
    if (dropped == 0) return;
    counts.overflowDropped += static_cast<std::int64_t>(dropped);
    if (!wasOverflowing) {
      write("outbox full (" + std::to_string(outbox->maxBytes()) +
            " bytes) — dropping the oldest messages until there is room again",
            LogPriority::warning);
    }
  }

  void noteRoom() {
    if (const std::optional<std::uint64_t> dropped = outbox->takeOverflowEnd()) {
      write("outbox has room again; " + std::to_string(*dropped) + " messages were dropped", LogPriority::notice);
    }
  }

  // What a reconnection ends: how long, how many attempts, and what waited.
  std::string outageEnded() {
    if (!outage.since) return {};
    const auto seconds = std::chrono::duration<double>(BootClock::now() - *outage.since).count();
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", seconds);
    const auto counted = [](std::int64_t n, std::string_view one, std::string_view many) {
      return std::to_string(n) + " " + std::string(n == 1 ? one : many);
    };
    std::string text = " after " + std::string(took) + " s and " +
                       counted(outage.attempts + 1, "attempt", "attempts") + "; " +
                       counted(static_cast<std::int64_t>(outbox->size()), "message", "messages") +
                       " waited in the outbox";
    if (const std::int64_t dropped = counts.overflowDropped - outage.droppedBefore; dropped > 0) {
      text += ", " + std::to_string(dropped) + " oldest dropped for room";
    }
    outage = Outage{};
    return text;
  }

  // Says on the presence topic whether this client is there. Straight to
  // the library, outside the outbox: it is sent again at every connection,
  // and an old one waiting for a resend would contradict a newer one.
  void announce(const std::string& state) {
    if (presence.topic.empty() || !link || !link->isLive()) return;
    const MqttMessage message{presence.topic, state, true, 1};
    if (const auto error = link->publish(message, 1, [](std::optional<std::string>) {})) {
      write("presence " + state + " not sent: " + *error, LogPriority::warning);
    }
  }

  // After every connection the broker gets the latest message of every
  // retained topic. Nothing tells a clean-session client whether the
  // broker kept its retained store (a restart without persistence loses it),
  // so every topic is sent once per connection; a topic whose latest
  // message still waits in the outbox goes out with it, not twice.
  void republishRetained() {
    for (const MqttMessage& latest : retainedLatest->latest()) {
      if (!outbox->waitsRetained(latest.topic)) enqueue(outbox->reserve(), latest);
    }
  }

  // Sends what waits in the outbox, oldest first, while the window has
  // room; a slot the caller already holds is used first or given back.
  void pump(bool holdingSlot = false) {
    for (;;) {
      if (!canSend() || outbox->waitingCount() == 0) {
        if (holdingSlot) window.release();
        break;
      }
      if (!holdingSlot && !window.tryAcquire()) break;
      holdingSlot = false;
      const std::optional<Outbox::Taken> taken = outbox->takeNext();
      if (!send(taken->position, *taken->message)) break;
    }
    noteRoom();
  }

  // Hands the outbox's message at `position` to the library on a window
  // slot already taken. False when the connection went away under it.
  bool send(std::uint64_t position, const MqttMessage& message) {
    const std::uint64_t id = nextDelivery++;
    const int qos = mqttQos(message.qos);
    // The topic's one copy on the way to the library, for a failure line
    // once the outbox no longer holds the message.
    const auto delivery =
        deliveries.emplace(id, Delivery{message.topic, position, generation, qos, qos0Sent, BootClock::now()}).first;
    const std::optional<std::string> refused = link->publish(message, qos, deliveryCompletion(id));
    if (!refused) {
      if (qos == 0) ++qos0Sent;
      return true;
    }
    const std::string topic = std::move(delivery->second.topic);
    deliveries.erase(delivery);
    window.release();
    if (linkIsLive()) {
      // Refused on a live connection: the library will not take this
      // message, and offering it again would stop the outbox for good.
      outbox->remove(position);
      publishFailed(topic, *refused);
      return true;
    }
    requeue(position);
    return false;
  }

  MqttLink::Done deliveryCompletion(std::uint64_t id) {
    return [executor = executor, weak = weak_from_this(), id](std::optional<std::string> error) {
      asio::post(executor, [weak, id, error = std::move(error)] {
        if (const auto core = weak.lock()) core->delivered(id, error);
      });
    };
  }

  void delivered(std::uint64_t id, const std::optional<std::string>& error) {
    const auto found = deliveries.find(id);
    if (found == deliveries.end()) return;  // already given back
    const Delivery delivery = std::move(found->second);
    deliveries.erase(found);
    window.release();
    if (error) {
      if (linkIsLive()) {
        // The library gave up on it on a connection that stays up: sending
        // it again on the same connection would meet the same end.
        outbox->remove(delivery.position);
        publishFailed(delivery.topic, *error);
      } else {
        requeue(delivery.position);  // its fate died with the connection
      }
      pump();
      return;
    }
    ++counts.handedOver;
    if (delivery.qos > 0) {
      outbox->remove(delivery.position);
      ++counts.confirmed;
      if (delivery.generation == generation) confirmQos0Before(delivery.qos0Before);
    } else if (delivery.generation != generation) {
      requeue(delivery.position);  // written on a connection already gone
    } else if (delivery.qos0Before < qos0Confirmed) {
      outbox->remove(delivery.position);  // a later acknowledgement came first
      ++counts.confirmed;
    } else {
      qos0Unconfirmed.emplace_back(delivery.qos0Before, delivery.position);
      // Without any QoS 1 traffic nothing ever confirms them: beyond the
      // outbox's budget the oldest are no longer kept for a resend.
      while (outbox->bytes() > outbox->maxBytes() && !qos0Unconfirmed.empty()) {
        outbox->remove(qos0Unconfirmed.front().second);
        qos0Unconfirmed.pop_front();
        ++counts.unconfirmed;
      }
    }
    pump();
  }

  // A QoS 1 acknowledgement confirms the QoS 0 messages written before it
  // on its connection.
  void confirmQos0Before(std::uint64_t index) {
    qos0Confirmed = std::max(qos0Confirmed, index);
    while (!qos0Unconfirmed.empty() && qos0Unconfirmed.front().first < qos0Confirmed) {
      outbox->remove(qos0Unconfirmed.front().second);
      qos0Unconfirmed.pop_front();
      ++counts.confirmed;
    }
  }

  // A message of this connection the library has held for stallLimit.
  bool stalled() const {
    const BootClock::time_point now = BootClock::now();
    return std::ranges::any_of(deliveries, [&](const auto& entry) {
      return entry.second.generation == generation && now - entry.second.sentAt >= stallLimit;
    });
  }

  // The current connection is over. Its QoS 0 messages written after the
  // last confirmation are confirmed by a clean close; otherwise the broker
  // may never have read them: they count as unconfirmed and go back to the
  // outbox. Once per connection; later calls find nothing left.
  void connectionEnded(bool clean) {
    for (const auto& written : std::exchange(qos0Unconfirmed, {})) {
      if (clean) {
        outbox->remove(written.second);
        ++counts.confirmed;
      } else {
        ++counts.unconfirmed;
        requeue(written.second);
      }
    }
    qos0Sent = qos0Confirmed = 0;
  }

  // Gives the messages sent before connection `before` (all of them
  // without one) back to the outbox: their connection is gone and so is any
  // answer for them.
  void returnDeliveries(std::optional<std::uint64_t> before) {
    for (auto it = deliveries.begin(); it != deliveries.end();) {
      if (before && it->second.generation >= *before) {
        ++it;
        continue;
      }
      requeue(it->second.position);
      it = deliveries.erase(it);
      window.release();
    }
  }
  void publishFailed(std::string_view topic, const std::string& error) {
    ++counts.failed;
    reportFailure(topic, error);
  }

  void reportFailure(std::string_view topic, const std::string& error) {
    lastEvent = "publish failed: " + error;
    write("publish " + loggableTopic(topic) + " failed: " + error, LogPriority::warning);
  }

  static asio::awaitable<void> runDisconnect(std::weak_ptr<Core> weak) {
    if (const auto core = weak.lock()) {
      core->stopped = true;
      std::exchange(core->supervisor, Task{}).cancel();
      // A clean disconnect leaves the will unused: say it ourselves, ahead
      // of the disconnect, which lets it finish first.
      core->announce(core->presence.offline);
    } else {
      co_return;
    }
    const auto disconnect = [](MqttLink& link, MqttLink::Done done) { link.disconnect(std::move(done)); };
    const std::optional<std::string> failed = co_await request(weak, disconnect);
    if (const auto core = weak.lock()) core->connectionEnded(!failed);

    const auto core = weak.lock();
    if (!core) co_return;
    core->connected = false;
    core->attempt.reset();
    core->lastEvent = "disconnected";
    core->shutDownLink();
    core->failOps("client shut down");
    // Left in the outbox, not failed: the next start delivers them.
    core->returnDeliveries(std::nullopt);
  }

  // Drops the client, which closes its connection at once.
  void shutDownLink() {
    if (!link) return;
    linkUnavailable = "client shut down";
    link.reset();
  }

  const asio::any_io_executor executor;
  std::unique_ptr<MqttLink> link;
  std::string linkUnavailable;  // the error for every request while link is null
  const std::string host;
  const std::uint16_t port;
  std::string tag;
  const std::function<void(std::string_view)> log;
  const std::function<asio::awaitable<bool>(BootClock::duration)> sleep;
  const BootClock::duration stallLimit;
  PublishWindow window;
  const std::shared_ptr<Outbox> outbox;
  const std::shared_ptr<RetainedLatest> retainedLatest;
  const MqttClientOptions::Presence presence;

  bool connected = false;
  // The connection lost and not back yet.
  struct Outage {
    std::optional<BootClock::time_point> since;
    int attempts = 0;              // failed reconnection attempts
    std::string error;             // the last one's, as logged
    std::int64_t droppedBefore = 0;  // counts.overflowDropped when it began
  } outage;
  std::shared_ptr<Attempt> attempt;
  std::string lastEvent = "idle";
  DeliveryCounts counts;
  MessageHandler messageHandler;
  std::deque<std::size_t> ignoredRetained;  // keys of the retained messages already logged
  std::vector<std::pair<std::string, int>> subscriptions;
  Task supervisor;
  bool stopped = false;
  std::optional<Task> disconnecting;

  std::uint64_t generation = 0;  // counts successful connections
  std::uint64_t nextDelivery = 1;
  // QoS 0 messages of the current connection: how many were given to the
  // library, how many of those a later acknowledgement confirmed, and the
  // written ones not confirmed yet (index among them, outbox position).
  std::uint64_t qos0Sent = 0;
  std::uint64_t qos0Confirmed = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> qos0Unconfirmed;
  std::map<std::uint64_t, Delivery> deliveries;
  std::multiset<std::uint64_t> awaitingWindow;  // positions of publish() calls waiting for a slot
  std::vector<std::weak_ptr<LinkOp>> ops;
  const std::shared_ptr<IncomingBacklog> incomingBacklog = std::make_shared<IncomingBacklog>();
};

namespace {

// The client library's link, or none with the reason it could not be built.
std::pair<std::unique_ptr<MqttLink>, std::string> buildLink(const asio::any_io_executor& executor,
                                                           const MqttConfig& config, const MqttTlsOptions& tls,
                                                           const MqttClientOptions& options) {
  try {
    const int inflight = static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(options.window, 1), 65535));
    std::optional<MqttMessage> will;
    if (!options.presence.topic.empty()) {
      will = MqttMessage{options.presence.topic, options.presence.offline, true, 1};
    }
    return {std::make_unique<MosquittoLink>(executor, config, tls, inflight, std::move(will)), std::string()};
  } catch (const std::exception& error) {
    return {nullptr, std::string("client not created: ") + error.what()};
  }
}

}  // namespace

MqttClientPublisher::MqttClientPublisher(asio::any_io_executor executor, const MqttConfig& config,
                                         MqttTlsOptions tls, MqttClientOptions options) {
  auto [link, unavailable] = buildLink(executor, config, tls, options);
  core_ = std::make_shared<Core>(std::move(executor), std::move(link), std::move(unavailable), config.host,
                                 config.port, std::move(options));
  core_->wireIncoming();
}

MqttClientPublisher::MqttClientPublisher(asio::any_io_executor executor, std::unique_ptr<MqttLink> link,
                                         std::string host, std::uint16_t port, MqttClientOptions options)
    : core_(std::make_shared<Core>(std::move(executor), std::move(link), "no client", std::move(host), port,
                                   std::move(options))) {
  core_->wireIncoming();
}

MqttClientPublisher::~MqttClientPublisher() {
  // A publish still running keeps the core alive; nothing may reconnect
  // on behalf of a publisher that is gone.
  core_->stopped = true;
  std::exchange(core_->supervisor, Task{}).cancel();
}

asio::awaitable<void> MqttClientPublisher::connect() {
  const std::shared_ptr<Core> core = core_;
  if (core->stopped) co_return;
  std::shared_ptr<Core::Attempt> attempt = core->attempt;
  if (!attempt) {
    // Connecting again over a live connection would drop it and, with a
    // clean session, every subscription on it.
    if (core->linkIsLive()) co_return;
    attempt = core->beginAttempt(Core::AttemptKind::first);
  }
  co_await attempt->task.join();
  if (attempt->error) throw MqttConnectError(*attempt->error);
}

asio::awaitable<void> MqttClientPublisher::publish(MqttMessage message) {
  co_await Core::publishOn(core_, std::move(message));
}

bool MqttClientPublisher::tryPublish(MqttMessage& message) { return core_->tryPublish(message); }

asio::awaitable<void> MqttClientPublisher::disconnect() {
  const std::shared_ptr<Core> core = core_;
  if (!core->disconnecting) core->disconnecting = Task::spawn(core->executor, Core::runDisconnect(core));
  const Task disconnecting = *core->disconnecting;
  co_await disconnecting.join();
}

void MqttClientPublisher::subscribe(std::string topic, int qos) {
  core_->subscriptions.emplace_back(topic, qos);
  core_->subscribeInBackground(std::move(topic), qos);
}

void MqttClientPublisher::onMessage(MessageHandler handler) { core_->messageHandler = std::move(handler); }

bool MqttClientPublisher::isLive() const { return core_->linkIsLive(); }

std::string MqttClientPublisher::connectionState() const { return core_->lastEvent; }

DeliveryCounts MqttClientPublisher::deliveryCounts() const {
  DeliveryCounts counts = core_->counts;
  counts.outboxMessages = static_cast<std::int64_t>(core_->outbox->size());
  counts.outboxBytes = static_cast<std::int64_t>(core_->outbox->bytes());
  return counts;
}

std::int64_t MqttClientPublisher::reconnections() const {
  return core_->generation > 1 ? static_cast<std::int64_t>(core_->generation - 1) : 0;
}

bool MqttClientPublisher::outboxFull() const { return core_->outbox->full(); }

std::uint64_t MqttClientPublisher::handedOverThrough() const { return core_->outbox->lastReserved(); }

std::uint64_t MqttClientPublisher::confirmedThrough() const {
  std::uint64_t oldest = core_->outbox->oldestHeld();
  if (!core_->awaitingWindow.empty()) oldest = std::min(oldest, *core_->awaitingWindow.begin());
  return oldest - 1;
}

}  // namespace pyx
