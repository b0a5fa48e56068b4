// The real pyx-bridge program (path PYX_BRIDGE, from the build) run as a
// child process for end-to-end tests of its commands: standard output and
// error captured in files, extra environment, a signal to stop it and its
// exit status. Used by the FTP and SFTP replay tests. Test threads only.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peers/process.h"

namespace pyx::test {

class BridgeProcess {
 public:
  // How long any outcome may take before a test gives up on it: only there
  // so a fault fails the test instead of hanging it.
  static constexpr auto kPatience = std::chrono::seconds(60);

  // Runs `pyx-bridge ARGS...` with `env` ("NAME=value") added to this
  // process's environment, or removed from it when written "NAME" alone.
  // `journal`: its standard error is named as the journal's stream, as a
  // systemd unit's is.
  BridgeProcess(std::vector<std::string> args, std::vector<std::string> env, bool journal = false) {
    const std::string out = outFile().string();
    const std::string err = errFile().string();
    if (journal) {
      std::ofstream{errFile()};
      struct stat info {};
      if (::stat(err.c_str(), &info) != 0) throw std::runtime_error("no standard error file");
      env.push_back("JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino));
    }
    // Everything the child needs is made before the fork: a forked child of
    // a threaded process should not allocate.
    args.insert(args.begin(), PYX_BRIDGE);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    for (const std::string& change : env) {
      const std::string name = change.substr(0, change.find('='));
      std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
      if (change.find('=') != std::string::npos) environment.push_back(change);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that crashes takes the program with it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int inFd = open("/dev/null", O_RDONLY);
      if (outFd < 0 || errFd < 0 || inFd < 0) _exit(126);
      dup2(outFd, STDOUT_FILENO);
      dup2(errFd, STDERR_FILENO);
      dup2(inFd, STDIN_FILENO);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
  }

  ~BridgeProcess() {
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const { return readFile(outFile()); }
  std::string err() const { return readFile(errFile()); }

  // True once the output (or error output) holds `text`; false if the
  // program ended or the patience ran out first.
  bool waitForOut(const std::string& text) { return waitFor([&] { return out().find(text) != std::string::npos; }); }
  bool waitForErr(const std::string& text) { return waitFor([&] { return err().find(text) != std::string::npos; }); }

  // The exit status once the program has ended by itself (128 + the signal
  // when a signal ended it); none if it is still running at the patience.
  std::optional<int> exitStatus() {
    waitFor([] { return false; });
    return status_;
  }

  // Sends `signal` and returns the exit status; none if the program did not
  // end within the patience.
  std::optional<int> stop(int signal) {
    if (!ended()) kill(pid_, signal);
    return exitStatus();
  }

 private:
  template <class Predicate>
  bool waitFor(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      if (done()) return true;
      if (ended() || std::chrono::steady_clock::now() > deadline) return done();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  bool ended() {
    if (status_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  std::filesystem::path outFile() const { return dir_.path() / "out"; }
  std::filesystem::path errFile() const { return dir_.path() / "err"; }

  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace pyx::test
