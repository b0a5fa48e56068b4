// The configuration a command starts from, through the real program: a
// configuration with mistakes stops the bridge and the check at once with
// exit status 78 and the mistake named on standard error, while the sample
// configuration `scripts/run` uses still runs the bridge on the console.
#include "app/cli/program_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../config/config_test_support.h"
#include "support/bridge_process.h"

namespace pyx {
namespace {

using ::testing::HasSubstr;

const std::string kMisspelt =
    "<plist><dict><key>MQTT_HOST</key><string>127.0.0.1</string>"
    "<key>MQTT_PASSWROD</key><string>pw</string><key>FEED_MODE</key><string>local_directory</string>"
    "<key>LOCAL_CHANGES_PATH</key><string>feed</string></dict></plist>";
const std::string kMisspeltMessage =
    "pyx-bridge: configuration error: unknown key MQTT_PASSWROD in CONFIG/Secrets.plist (did you mean "
    "MQTT_PASSWORD?)\n";

TEST(ProgramConfig, AConfigurationWithAMistakeStopsTheProgramWithExitStatus78) {
  struct Case {
    std::string name;
    std::vector<std::string> command;     // before --config-dir and --state-dir
    std::optional<std::string> secrets;  // none: no configuration folder at all
    std::string message;                 // CONFIG stands for the folder
  };
  const std::vector<Case> cases = {
      {"no such folder", {}, std::nullopt,
       "pyx-bridge: configuration error: the secrets file CONFIG/Secrets.plist does not exist"},
      {"unescaped ampersand", {"--console"},
       "<plist><dict><key>FEED_MODE</key><string>local_directory</string>\n"
       "<key>LOCAL_CHANGES_PATH</key><string>Fish & Chips</string></dict></plist>",
       "pyx-bridge: configuration error: the secrets file CONFIG/Secrets.plist is not a property list of "
       "strings: line 2: not well-formed (invalid token)\n"},
      {"misspelt key", {}, kMisspelt, kMisspeltMessage},
      // The check refuses what the bridge would refuse, the same way.
      {"misspelt key, checked", {"check"}, kMisspelt, kMisspeltMessage},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    const auto configDir = dir.path() / "config";
    if (c.secrets) test::writeFile(configDir / "Secrets.plist", *c.secrets);
    std::vector<std::string> args = c.command;
    args.insert(args.end(), {"--config-dir", configDir.string(), "--state-dir", (dir.path() / "state").string(),
                             "--status-listen", "off"});
    if (args.front() == "check") args.resize(args.size() - 2);  // the check serves no page
    test::BridgeProcess program(args, {});
    EXPECT_EQ(program.exitStatus(), 78) << c.name << "\n" << program.err();
    std::string message = c.message;
    message.replace(message.find("CONFIG"), 6, configDir.string());
    EXPECT_THAT(program.err(), HasSubstr(message)) << c.name;
  }
}

// `scripts/run`: the bundled sample folder, printed to the console, no
// broker needed.
TEST(ProgramConfig, TheSampleConfigurationRunsOnTheConsole) {
  test::TempDir state;
  test::BridgeProcess program({"--console", "--config-dir", PYX_TEST_DATA "/../../samples/bridge", "--state-dir",
                               state.path().string(), "--status-listen", "off"},
                              {});
  ASSERT_TRUE(program.waitForOut("pyx/zelt/prologue-session-1/")) << program.err();
  EXPECT_EQ(program.stop(SIGTERM), 0) << program.err();
}

}  // namespace
}  // namespace pyx
