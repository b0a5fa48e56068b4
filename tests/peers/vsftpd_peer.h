// A real vsftpd for the FTP integration tests and benchmarks: runs in the
// foreground on a loopback address and a free port, serving a folder the
// caller fills as "/" to one system user (made when missing). Needs root.
// Test threads only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/process.h"

namespace pyx::test {

class VsftpdPeer {
 public:
  static constexpr const char* kUser = "pyxftp";
  static constexpr const char* kPassword = "pyx-ftp-secret";

  struct Options {
    // The loopback address of the control listener and of the passive data
    // listeners (vsftpd binds those to the control connection's address).
    std::string address = "127.0.0.1";
    // Passive data ports, first and last; none lets the system choose.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> passivePorts;
    // Sessions one address may hold at once (vsftpd's max_per_ip); the next
    // is greeted with 421 and closed. None: no limit.
    std::optional<int> maxPerIp;
    // Log every command the sessions receive (commands()).
    bool logCommands = false;
  };

  // Starts the server over `root`, which must exist. Folders and files in it
  // must be readable by others: the session runs as the FTP user. Throws when
  // the server does not listen.
  explicit VsftpdPeer(std::filesystem::path root);
  VsftpdPeer(std::filesystem::path root, Options options);
  ~VsftpdPeer();
  VsftpdPeer(const VsftpdPeer&) = delete;
  VsftpdPeer& operator=(const VsftpdPeer&) = delete;

  const std::string& address() const { return options_.address; }
  std::uint16_t port() const { return port_; }
  // The listener's pid; its sessions are its descendants (descendantsOf).
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Starts again on the same port after stop().
  void start();
  // Stops the listener and every session.
  void stop();
  // Freezes the listener and every session (SIGSTOP), and thaws them. A
  // session frozen mid-transfer is dead for further commands once thawed.
  void pause();
  void resume();
  // Restarts on the same port with each session's downloads capped at
  // `bytesPerSecond`, or uncapped with none: slows a large download enough
  // to catch it half-way. Open sessions end.
  void setMaxRate(std::optional<std::size_t> bytesPerSecond);

  // What the server wrote to its log so far.
  std::string log() const;
  // The commands the sessions received so far, in order ("RETR /a.zip"),
  // when started with logCommands.
  std::vector<std::string> commands() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  Options options_;
  std::uint16_t port_;
  std::optional<std::size_t> maxRate_;
  std::unique_ptr<PeerProcess> process_;

  void writeConfig() const;
};

}  // namespace pyx::test
