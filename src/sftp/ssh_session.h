// One SSH connection with its SFTP channel: the handshake over a TCP
// connection the caller opened, the host-key check, password login, and the
// SFTP requests the feed transport makes (list a folder, read whole files).
// Owned by the SFTP transport through a shared pointer.
//
// Thread rule: libssh sessions are not thread-safe. Construction,
// destruction and interrupt() may happen on any thread; every other member
// runs on a worker thread, one call at a time per session, and blocks until
// the server answers. interrupt() is the one call allowed while another runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sftp/known_hosts.h"
#include "sftp/libssh_handles.h"
#include "sftp/sftp_file_reader.h"
#include "core/base/worker_call.h"

namespace pyx {

// A failure reported by libssh or by the server. sessionLost() tells whether
// the session is still good for further requests: a missing file leaves it
// usable, a dropped connection or a protocol error does not.
class SshError : public std::runtime_error {
 public:
  SshError(const std::string& message, bool sessionLost)
      : std::runtime_error(message), sessionLost_(sessionLost) {}
  bool sessionLost() const { return sessionLost_; }

 private:
  bool sessionLost_;
};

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

class SshSession {
 public:
  // Takes over `socketFd`, a connected TCP socket to login.host:login.port,
  // also when it throws, and closes it with the session. Sets options only;
  // nothing goes over the network.
  SshSession(int socketFd, const SshLogin& login);
  // Frees libssh's objects. A session that was not close()d is interrupted
  // first, so freeing never waits on the network.
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  // "host:port", for messages.
  const std::string& server() const { return server_; }

  // Any thread, at any time: shuts the socket down, so that a call blocked
  // on the server fails at once and every later call fails too.
  void interrupt() noexcept;

  // Key exchange, host-key check, password login, SFTP channel. Throws
  // HostKeyError or SshError.
  void open(const SshLogin& login, JobProgress& progress);

  // Calls `visit` with the bare name of every entry of the folder `path`, in
  // the order the server lists them. Exceptions from `visit` end the listing
  // and propagate. Throws SshError.
  void listDirectory(const std::string& path, JobProgress& progress,
                     const std::function<void(std::string_view name)>& visit);

  // Reads the files whole, their chunks in flight together over the one
  // channel. One entry per path, in the order the files finished; see
  // readWholeFiles. Throws SshError only when the session itself is lost.
  std::vector<FileRead> readFiles(const std::vector<std::string>& paths, std::size_t maxFileBytes,
                                  JobProgress& progress);

  // Closes the SFTP channel, then the session, politely. Errors are ignored.
  void close() noexcept;

 private:
  bool lost() const;
  std::string lastError() const;
  // Throws SshError("<doing>: <libssh's error>").
  [[noreturn]] void fail(const std::string& doing) const;

  std::string server_;
  SshSessionHandle ssh_;
  SftpSessionHandle sftp_;
  SftpReadState readState_;
  int socketFd_;
  int watchFd_ = -1;  // a second descriptor of the socket, for interrupt()
  std::atomic<bool> interrupted_{false};
  bool connectStarted_ = false;  // from then on libssh owns socketFd_
  bool closed_ = false;
};

}  // namespace pyx
