// Checks run side by side: the slowest server sets the time the whole check
// takes, not the sum of them.
#include "app/check/check_run.h"

#include <memory>

#include <boost/asio/this_coro.hpp>

#include "core/base/error_text.h"
#include "core/base/task.h"

namespace pyx {

// With name "broker", a failure "refused" and settings {MQTT_HOST, MQTT_PORT}, the line is
// "broker: refused — check MQTT_HOST, MQTT_PORT"; an ok with empty text is just "broker: ok".
std::string checkLine(std::string_view name, const CheckResult& result) {
  std::string line = std::string(name) + ": ";
  if (result.ok) return line + "ok" + (result.text.empty() ? "" : " (" + result.text + ")");
  line += result.text;
  for (std::size_t i = 0; i < result.settings.size(); ++i) line += (i == 0 ? " \u2014 check " : ", ") + result.settings[i];
  return line;
}

asio::awaitable<std::vector<CheckResult>> runChecks(std::vector<NamedCheck> checks) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Every task shares this vector and writes only its own index, so results keep the input order
  // whatever order the checks finish in.
  auto results = std::make_shared<std::vector<CheckResult>>(checks.size());
  std::vector<Task> tasks;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    tasks.push_back(Task::spawn(executor, [results, i, run = checks[i].run]() -> asio::awaitable<void> {
      // An exception becomes a failure with no settings, so one throwing check still leaves a
      // result in its slot.
      try {
        (*results)[i] = co_await run();
      } catch (...) {
        (*results)[i] = CheckResult::failed(errorText(std::current_exception()), {});
      }
    }));
  }
  // All tasks already run; joining them in turn waits only as long as the slowest.
  for (const Task& task : tasks) co_await task.join();
  // Moving out is possible only now, after every task has joined.
  co_return std::move(*results);
}

}  // namespace pyx
