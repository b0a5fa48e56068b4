// Real peers for integration tests: start a server process on loopback, wait
// until it listens, and stop it (and every process it forked, those in
// sessions of their own included) by pid. Also a temporary folder and a free
// loopback port. Test threads only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pyx::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freeTcpPort();

// True once host:port accepts a TCP connection, false after the timeout.
bool waitForPort(const std::string& host, std::uint16_t port,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Every process below `root`, found through /proc's parent links. Servers
// such as vsftpd and sshd run each connection in a session of its own
// (setsid), out of reach of a signal to the listener's process group.
std::vector<pid_t> descendantsOf(pid_t root);

// A child process in its own process group, its output appended to logFile.
// The destructor stops it: the group and every descendant get SIGTERM, then
// SIGKILL after a grace.
class PeerProcess {
 public:
  PeerProcess(std::vector<std::string> argv, const std::filesystem::path& logFile,
              std::vector<std::string> extraEnv = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // Pauses or resumes the group and every descendant (SIGSTOP / SIGCONT):
  // the server keeps its connections open but answers nothing.
  void pause();
  void resume();

 private:
  pid_t pid_ = -1;
};

// The text of a file, for showing a peer's log when a test fails.
std::string readFile(const std::filesystem::path& path);

// What was appended to a growing file since `offset`, which moves past it:
// for following a log or an output file without reading it all again.
std::string readAppended(const std::filesystem::path& path, std::uintmax_t& offset);

// Makes the system user `user` with `useradd USERADD_OPTIONS user` when it
// is missing and sets its password. Test processes run side by side and the
// account tools refuse to work while another holds the account files, so the
// setup is serialised with a lock file and retried. Throws when it fails.
void ensureSystemUser(const std::string& user, const std::string& password, const std::string& useraddOptions);

}  // namespace pyx::test
