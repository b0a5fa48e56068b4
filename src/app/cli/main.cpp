// pyx-bridge: the program's entry point. Dispatches to the bridge's commands.
#include <iostream>
#include <string_view>
#include <vector>

#include "app/build_version.h"
#include "app/cli/bridge_command.h"
#include "app/cli/check_command.h"
#include "app/cli/decode_command.h"
#include "app/cli/replay_command.h"

namespace {

constexpr std::string_view kUsage =
    "usage: pyx-bridge [--config-dir DIR] [--state-dir DIR] [--console] [--status-listen ADDR:PORT|off]\n"
    "       pyx-bridge check [--config-dir DIR] [--state-dir DIR]\n"
    "       pyx-bridge decode xml FILE... [--session NAME] [--root TOPIC]\n"
    "       pyx-bridge decode kafka FILE [--session NAME] [--root TOPIC]\n"
    "       pyx-bridge replay DIR [--session NAME] [--root TOPIC] [--interval S] [--live]\n"
    "       pyx-bridge replay ftp://USER@HOST[:PORT]/PATH [--ethernet-only] [--timeout S] [...]\n"
    "       pyx-bridge replay sftp://USER@HOST[:PORT]/PATH [--state-dir DIR] [--host-key SHA256:...] [...]\n"
    "         (the feed password from the environment variable PYX_FEED_PASSWORD)\n"
    "       pyx-bridge --help | --version\n"
    "Exit status 78: the configuration has mistakes (each named on standard error).\n";

}  // namespace

int main(int argc, char** argv) {
  // Unties the C++ streams from C stdio; output written through C stdio would no longer be ordered
  // with the streams.
  std::ios::sync_with_stdio(false);
  // The views point into argv, which lives for the whole program.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // A command word counts only in first position; the words after it go to that command.
  if (!args.empty() && args[0] == "decode") {
    return pyx::runDecodeCommand(std::span(args).subspan(1), std::cin, std::cout, std::cerr);
  }
  if (!args.empty() && args[0] == "check") {
    return pyx::runCheckCommand(std::span(args).subspan(1), std::cout, std::cerr);
  }
  if (!args.empty() && args[0] == "replay") {
    return pyx::runReplayCommand(std::span(args).subspan(1), std::cout, std::cerr);
  }
  // --help and --version count only as the sole argument; with other words they fall through to
  // the bridge command.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << "pyx-bridge " << pyx::buildVersion() << '\n';
    return 0;
  }
  // No words, or a first word that is an option, runs the bridge itself; any other first word is
  // bad usage, exit 2.
  if (args.empty() || args[0].starts_with("--")) {
    return pyx::runBridgeCommand(args, std::cout, std::cerr);
  }
  std::cerr << kUsage;
  return 2;
}
