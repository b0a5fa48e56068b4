// Child processes of the fault matrix.
#include "faults/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace pyx::faults {

// Forks and execs `argv`. The child runs in its own process group and is sent SIGKILL when the
// forking thread dies. Its stdout and stderr are appended to `log`, and stdin is the read end of a
// pipe when `commandInput` is set, otherwise /dev/null.
ChildProcess::ChildProcess(std::vector<std::string> argv, const std::filesystem::path& log, bool commandInput) {
  // Everything the child needs exists before the fork: a forked child of a
  // threaded process should not allocate.
  std::vector<char*> args;
  // The pointers refer into the by-value `argv`, which lives until execvp has copied them.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string logPath = log.string();
  int pipeFds[2] = {-1, -1};
  // With O_CLOEXEC the write end closes in the child at exec. The read end survives because dup2
  // onto stdin clears the flag on the copy.
  if (commandInput && ::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = commandInput ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
    // Exit code 126 means the log or stdin could not be opened. 127 means execvp failed, and its
    // reason is written to the log.
    if (out < 0 || in < 0) _exit(126);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    // The harness ignores SIGPIPE; the child starts with the default.
    ::signal(SIGPIPE, SIG_DFL);
    ::execvp(args[0], args.data());
    const char* reason = std::strerror(errno);
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, reason, std::strlen(reason));
    _exit(127);
  }
  ::setpgid(pid_, pid_);
  if (commandInput) {
    ::close(pipeFds[0]);
    input_ = pipeFds[1];
  }
}

// Closing the pipe first gives the child end-of-file. An unreaped child's whole group is then
// killed and reaped.
ChildProcess::~ChildProcess() {
  if (input_ >= 0) ::close(input_);
  if (!status_ && pid_ > 0) {
    ::kill(-pid_, SIGCONT);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Once reaped, the status is cached and waitpid is not called again for this pid.
bool ChildProcess::alive() {
  if (status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = status;
    return false;
  }
  return true;
}

// Polls every 20 ms. The result is the raw wait status, so an exit code of 3 comes back as 768.
// Empty on timeout.
std::optional<int> ChildProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (alive()) {
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// Sent to the leader only, not the group, and skipped once the child has been reaped.
void ChildProcess::signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

// Appends a newline and loops over partial writes, retrying on EINTR. False without a pipe, or
// when a write fails or returns 0.
bool ChildProcess::writeLine(const std::string& line) {
  if (input_ < 0) return false;
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(input_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace pyx::faults
