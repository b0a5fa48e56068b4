// The real program's help: `--help` names every command form, and each
// command's own `--help` prints its usage on standard output with exit
// status 0, so `pyx-bridge replay --help | less` works like any tool's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bridge_process.h"

namespace pyx {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Usage, EveryCommandAnswersHelpOnStandardOutput) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"check", "--help"}, {"decode", "--help"}, {"replay", "--help"}};
  for (const auto& args : commands) {
    test::BridgeProcess program(args, {});
    EXPECT_EQ(program.exitStatus(), 0) << args.front();
    EXPECT_THAT(program.out(), StartsWith("usage: pyx-bridge")) << args.front();
    EXPECT_EQ(program.err(), "") << args.front();
  }

  test::BridgeProcess help({"--help"}, {});
  ASSERT_EQ(help.exitStatus(), 0);
  for (const char* form : {"pyx-bridge [--config-dir DIR]", "pyx-bridge check ", "pyx-bridge decode xml ",
                           "pyx-bridge decode kafka ", "pyx-bridge replay DIR ", "pyx-bridge replay ftp://",
                           "pyx-bridge replay sftp://", "pyx-bridge --help | --version"}) {
    EXPECT_THAT(help.out(), HasSubstr(form));
  }
}

}  // namespace
}  // namespace pyx
