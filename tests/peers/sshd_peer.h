// A real OpenSSH sshd for the SFTP integration tests and benchmarks: runs in
// the foreground on 127.0.0.1 and a free port with its own ed25519 host key,
// serving a folder over SFTP to one system user (made when missing; password
// login). Needs root. Test threads only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "peers/process.h"

namespace pyx::test {

class SshdPeer {
 public:
  static constexpr const char* kUser = "pyxsftp";
  static constexpr const char* kPassword = "pyx-Sftp-test-7";

  struct Options {
    // Serve through OpenSSH's standalone SFTP server, which writes every
    // open and close to requestLog().
    bool logRequests = false;
  };

  // Makes a host key and starts the server; SFTP sessions start in `root`
  // (sshd refuses a chroot below /tmp). Throws when the server does not
  // listen.
  explicit SshdPeer(std::filesystem::path root);
  SshdPeer(std::filesystem::path root, Options options);
  ~SshdPeer();
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The listener's pid; its sessions are its descendants.
  pid_t pid() const { return process_ ? process_->pid() : -1; }

  // Starts again on the same port (and with the current host key) after stop().
  void start();
  // Stops the listener and every session.
  void stop();
  // Freezes the listener and every session (SIGSTOP): connections stay open
  // but nothing answers. resume() thaws them.
  void pause();
  void resume();

  // A new host key, used from the next start().
  void replaceHostKey();
  // The key replaceHostKey() last replaced, again from the next start().
  void restoreHostKey();
  // The host key's "SHA256:..." fingerprint, as ssh-keygen -l prints it.
  std::string fingerprint() const;
  // The host key's base64, as a known_hosts line holds it.
  std::string publicKeyBase64() const;

  // The server's log so far, the request log, and the password logins the
  // log shows.
  std::string log() const;
  std::string requestLog() const;
  int logins() const;

 private:
  std::filesystem::path hostKey() const { return dir_.path() / "host_ed25519"; }
  std::filesystem::path publicKey() const { return dir_.path() / "host_ed25519.pub"; }
  std::filesystem::path previousKey() const { return dir_.path() / "previous_ed25519"; }
  void makeHostKey();

  TempDir dir_;
  std::filesystem::path root_;
  Options options_;
  std::uint16_t port_;
  std::unique_ptr<PeerProcess> process_;
};

}  // namespace pyx::test
