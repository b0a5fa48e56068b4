// A program the fault matrix runs and signals itself: the bridge (whose exit
// status matters) and the simulator (which takes commands on standard
// input). Output goes to a log file; the child runs in a process group of
// its own and dies with the harness. Harness thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pyx::faults {

class ChildProcess {
 public:
  // Starts argv[0] (searched in PATH) with standard output and error
  // appended to `log`; with `commandInput` its standard input is a pipe that
  // writeLine() feeds, else /dev/null. Throws when the fork fails.
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log, bool commandInput = false);
  // Kills whatever is still running (SIGKILL to the group) and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // False once it exited; reaps it then, keeping its status.
  bool alive();
  // Waits up to `timeout` for the exit; the status, or nothing.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  void signal(int signal);
  // One line on its standard input; false when it is not reading any more.
  bool writeLine(const std::string& line);

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::optional<int> status_;
};

}  // namespace pyx::faults
