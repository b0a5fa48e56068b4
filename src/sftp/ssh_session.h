// One SSH connection with its SFTP channel: the handshake over a TCP
// connection the caller opened, the host-key check, password login, and the
// channel's byte stream, which the SFTP request layer speaks over (the
// SFTP link). Owned by the SFTP transport through a shared pointer.
//
// Thread rule: libssh sessions are not thread-safe. Construction,
// destruction and interrupt() may happen on any thread; every other member
// runs on a worker thread, one call at a time per session, and blocks until
// the server answers. interrupt() is the one call allowed while another runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sftp/known_hosts.h"
#include "sftp/libssh_handles.h"
#include "sftp/sftp_link.h"
#include "sftp/ssh_error.h"
#include "core/base/worker_call.h"

namespace pyx {

// Who to log in as and how to judge the server. The password is only ever
// handed to libssh; no message carries it.
struct SshLogin {
  std::string host;  // as configured; names the server in known_hosts
  std::uint16_t port = 22;
  std::string username;
  std::string password;
  HostKeyPolicy hostKeys;
  long connectTimeoutSeconds = 0;  // libssh's own limit on the handshake (0: its default)
  long requestTimeoutSeconds = 0;  // libssh's own limit on each wait afterwards
};

class SshSession final : public SftpLink {
 public:
  // Takes over `socketFd`, a connected TCP socket to login.host:login.port,
  // also when it throws, and closes it with the session. Sets options only;
  // nothing goes over the network.
  SshSession(int socketFd, const SshLogin& login);
  // Frees libssh's objects. A session that was not close()d is interrupted
  // first, so freeing never waits on the network.
  ~SshSession() override;
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  const std::string& server() const override { return server_; }

  // Key exchange, host-key check, password login, and a channel running
  // the server's SFTP subsystem. Throws HostKeyError or SshError.
  void open(const SshLogin& login, JobProgress& progress);

  // The SFTP channel's bytes (see SftpLink).
  void write(std::string_view bytes) override;
  std::size_t readSome(char* buffer, std::size_t size) override;
  std::size_t available() override;

  // Shuts the socket down, so that a call blocked on the server fails at
  // once and every later call fails too.
  void interrupt() noexcept override;

  // Closes the SFTP channel, then the session, politely. Errors are ignored.
  void close() noexcept override;

 private:
  bool lost() const;
  std::string lastError() const;
  // Throws SshError("<doing>: <libssh's error>").
  [[noreturn]] void fail(const std::string& doing) const;

  std::string server_;
  SshSessionHandle ssh_;
  SshChannelHandle channel_;
  int socketFd_;
  int watchFd_ = -1;  // a second descriptor of the socket, for interrupt()
  std::atomic<bool> interrupted_{false};
  bool connectStarted_ = false;  // from then on libssh owns socketFd_
  bool closed_ = false;
};

}  // namespace pyx
