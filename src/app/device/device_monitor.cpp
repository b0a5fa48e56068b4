// Gathering and publishing the device report.
#include "app/device/device_monitor.h"

#include <exception>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/log_priority.h"
#include "app/device/tcp_probe.h"
#include "core/base/boot_clock.h"
#include "core/base/sleep.h"
#include "core/base/weak_ref.h"
#include "core/base/error_text.h"

namespace pyx {
namespace {

// Bytes per MB for the storage figure. For example, 5,000,000,000 free bytes / 1048576 gives 4768
// MB, since integer division truncates.
constexpr std::uint64_t kBytesPerMB = 1048576;

// Runs the probes of all targets with a host in parallel and maps each name
// to its result; of two targets with the same name, the later to finish
// wins. Cancelling the caller cancels the probes, which then answer false.
asio::awaitable<std::map<std::string, bool>> reachability(asio::any_io_executor loop,
                                                          std::vector<ProbeTarget> targets,
                                                          std::chrono::milliseconds timeout) {
  // One per probe. The signal lets cancellation reach that probe, and done marks that its
  // completion has run.
  struct Child {
    asio::cancellation_signal signal;
    bool done = false;
  };
  // The timer's expiry is the maximum time point, so it never fires on its own. It serves only as
  // a wake-up, cancelled when the last probe finishes.
  struct Gather {
    explicit Gather(const asio::any_io_executor& executor) : wake(executor, BootClock::time_point::max()) {}
    BootTimer wake;
    std::size_t pending = 0;
    std::map<std::string, bool> reach;
    std::vector<std::unique_ptr<Child>> children;
  };
  // Shared with every completion handler, so the map and counter stay valid whichever finishes
  // last.
  auto gather = std::make_shared<Gather>(loop);
  for (const ProbeTarget& target : targets) {
    // A target without a host is not probed and gets no entry in the map.
    if (target.host.empty()) continue;
    // Children are held by unique_ptr, so the reference captured below stays valid when the vector
    // grows.
    Child& child = *gather->children.emplace_back(std::make_unique<Child>());
    ++gather->pending;
    // A probe that threw or answered false records false. The last one to finish wakes the waiting
    // loop.
    auto completion = [gather, &child, name = target.name](std::exception_ptr error, bool reachable) {
      child.done = true;
      gather->reach[name] = !error && reachable;
      if (--gather->pending == 0) gather->wake.cancel();
    };
    asio::co_spawn(loop, probe(loop, target.host, target.port, timeout),
                   asio::bind_cancellation_slot(child.signal.slot(), std::move(completion)));
  }

  // The previous throw-if-cancelled setting is saved and then turned off, so a cancellation
  // doesn't throw here. The loop can then cancel the probes and still wait for each one to finish
  // before returning.
  const bool callerThrows = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  bool cancelled = false;
  while (gather->pending > 0) {
    // On the first sign of cancellation, every unfinished probe gets a terminal cancel. The loop
    // goes back to waiting until pending reaches 0.
    if (!cancelled && cancellation.cancelled() != asio::cancellation_type::none) {
      cancelled = true;
      // Only probes still running: a finished one has let go of its signal.
      for (const auto& child : gather->children) {
        if (!child->done) child->signal.emit(asio::cancellation_type::terminal);
      }
      continue;
    }
    // as_tuple turns a cancelled wait, from the last completion or from the caller, into a return
    // value instead of an exception, and the loop re-checks pending.
    co_await gather->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  // The caller's own setting is restored before the map is handed back.
  co_await asio::this_coro::throw_if_cancelled(callerThrows);
  co_return std::move(gather->reach);
}

}  // namespace

// Shared by the monitor and the report loop. The loop holds it only weakly, so the monitor's
// lifetime decides how long it lives.
struct DeviceMonitor::State {
  asio::any_io_executor loop;
  std::vector<ProbeTarget> probes;
  Publish publish;
  std::shared_ptr<DevicePlatform> platform;
  LogSink log;
  std::optional<NetworkPath> currentPath;  // written by the path watch, read by reports; both on the loop
  std::unique_ptr<PathWatch> pathWatch;

  static asio::awaitable<DeviceReport> gather(std::shared_ptr<State> state);
  static asio::awaitable<MqttMessage> message(std::shared_ptr<State> state);
};

DeviceMonitor::DeviceMonitor(asio::any_io_executor loop, std::vector<ProbeTarget> probes, Publish publish,
                             std::shared_ptr<DevicePlatform> platform, LogSink log)
    : state_(std::make_shared<State>()) {
  state_->loop = std::move(loop);
  state_->probes = std::move(probes);
  state_->publish = std::move(publish);
  state_->platform = std::move(platform);
  state_->log = std::move(log);
  // weakly() keeps the watch from holding the state alive; an update after the state is gone has
  // no state to write. Each update replaces currentPath, which the next report copies.
  state_->pathWatch = state_->platform->watchPath(
      state_->loop, weakly(state_, [](State& state, const NetworkPath& path) { state.currentPath = path; }));
}

DeviceMonitor::~DeviceMonitor() { stop(); }

// The synchronous platform reads come first, then the cellular query is awaited, then the probes.
// A report always has its battery, storage and path fields even when the awaited parts fail.
asio::awaitable<DeviceReport> DeviceMonitor::State::gather(std::shared_ptr<State> state) {
  DevicePlatform& platform = *state->platform;
  DeviceReport report;
  const BatteryReading battery = platform.battery();
  report.battery = batteryPercent(battery.level);
  report.charging = isCharging(battery.state);
  report.model = platform.modelName();
  report.os = platform.osVersion();
  report.thermal = platform.thermalState();
  report.uptimeSeconds = std::chrono::duration_cast<std::chrono::seconds>(platform.uptime()).count();
  const std::optional<std::uint64_t> freeBytes = platform.homeVolumeFreeBytes();
  // When free space is unknown, the report carries 0.
  report.freeStorageMB = freeBytes ? static_cast<std::int64_t>(*freeBytes / kBytesPerMB) : 0;
  report.path = state->currentPath;

  std::optional<std::string> cellularFailure;
  try {
    const CellularInfo cellular = co_await platform.cellularInfo();
    report.carrier = carrierText(cellular);
  } catch (const std::exception& e) {
    cellularFailure = errorText(e);
  }
  // The platform logs what it could not ask; this is the unexpected rest.
  const bool cancelled = co_await isCancelled();
  // During cancellation the failure is most likely the cancellation itself, so it isn't logged.
  if (cellularFailure && !cancelled) state->log(logWarning("PYXDEVICE cellular info failed: " + *cellularFailure));

  // An empty map results when no target has a host.
  report.reach = co_await reachability(state->loop, state->probes, kReportProbeTimeout);
  co_return report;
}

asio::awaitable<MqttMessage> DeviceMonitor::State::message(std::shared_ptr<State> state) {
  const DeviceReport report = co_await gather(std::move(state));
  co_return pyx::deviceMessage(report);
}

// state_ is passed by value, so the running gather keeps the state alive even if the monitor goes
// away.
asio::awaitable<DeviceReport> DeviceMonitor::report() { return State::gather(state_); }

asio::awaitable<MqttMessage> DeviceMonitor::deviceMessage() { return State::message(state_); }

// The old loop is cancelled first, so calling this again replaces the running loop and its period.
// The first report is gathered straight away.
void DeviceMonitor::startReporting(std::chrono::milliseconds period) {
  task_.cancel();
  task_ = Task::spawn(state_->loop, reportLoop(state_, period));
}

// Dropping the path watch stops further updates to currentPath.
void DeviceMonitor::stop() {
  task_.cancel();
  task_ = Task();
  state_->pathWatch.reset();
}

// Each turn checks for cancellation, gathers and publishes one report, then sleeps for `period`.
// With a 60 s period, reports come every 60 s plus gathering time. A failure is logged and the
// loop goes on.
asio::awaitable<void> DeviceMonitor::reportLoop(std::weak_ptr<State> weak, std::chrono::milliseconds period) {
  for (;;) {
    const bool stopping = co_await isCancelled();
    if (stopping) break;
    {
      // Held for one report only, so a monitor dropped without stop() ends
      // the loop at its next turn.
      const std::shared_ptr<State> state = weak.lock();
      if (!state) co_return;
      std::optional<std::string> failure;
      try {
        const MqttMessage message = co_await State::message(state);
        // A report gathered across stop() belongs to a run that is over.
        const bool cancelled = co_await isCancelled();
        if (cancelled) co_return;
        co_await state->publish(message);
      } catch (const std::exception& e) {
        failure = errorText(e);
      }
      const bool cancelled = co_await isCancelled();
      if (failure && !cancelled) state->log(logWarning("PYXDEVICE report not published: " + *failure));
    }
    // The state is no longer held during the sleep.
    co_await sleepFor(period);
  }
}

// An empty password means no passphrase, so an open network is asked for. Every result except
// failed counts as success.
asio::awaitable<bool> joinWifi(std::shared_ptr<DevicePlatform> platform, std::string ssid, std::string password) {
  WifiNetwork network{.ssid = std::move(ssid), .passphrase = std::nullopt};
  if (!password.empty()) network.passphrase = std::move(password);
  const WifiJoinResult result = co_await platform->joinWifi(std::move(network));
  co_return result != WifiJoinResult::failed;
}

}  // namespace pyx
