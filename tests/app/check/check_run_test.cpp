// The check frame over scripted checks: every check runs, lines come in the
// order given whatever order the checks finish in, a check that throws is a
// failure with its text, and each line names the settings to look at.
#include "app/check/check_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "core/base/sleep.h"
#include "support/run_loop.h"

namespace pyx {
namespace {

TEST(CheckRun, RunsEveryCheckAndReportsInTheOrderGiven) {
  asio::io_context io;
  std::vector<NamedCheck> checks = {
      {"broker",
       []() -> asio::awaitable<CheckResult> {
         co_await sleepFor(std::chrono::milliseconds(20));  // finishes last
         co_return CheckResult::failed("TLS certificate verify failed: unable to get local issuer certificate",
                                       {"MQTT_CA_FILE"});
       }},
      {"kafka", []() -> asio::awaitable<CheckResult> { co_return CheckResult::passed("10.0.0.3:9093"); }},
      {"feed", []() -> asio::awaitable<CheckResult> { throw std::runtime_error("transport refused its settings"); }},
      {"other", []() -> asio::awaitable<CheckResult> {
         co_return CheckResult::failed("update 3 does not decode", {});
       }},
  };
  std::vector<std::string> lines;
  complete(io, [&]() -> asio::awaitable<void> {
    std::vector<NamedCheck> all = checks;
    const std::vector<CheckResult> results = co_await runChecks(std::move(all));
    for (std::size_t i = 0; i < results.size(); ++i) lines.push_back(checkLine(checks[i].name, results[i]));
  }());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "broker: TLS certificate verify failed: unable to get local issuer certificate \u2014 check "
                       "MQTT_CA_FILE",
                       "kafka: ok (10.0.0.3:9093)",
                       "feed: transport refused its settings",
                       "other: update 3 does not decode",
                   }));
  EXPECT_EQ(checkLine("feed", CheckResult::failed("530 Login incorrect.", {"FTP_LAN_USERNAME", "FTP_LAN_PASSWORD"})),
            "feed: 530 Login incorrect. \u2014 check FTP_LAN_USERNAME, FTP_LAN_PASSWORD");
}

}  // namespace
}  // namespace pyx
