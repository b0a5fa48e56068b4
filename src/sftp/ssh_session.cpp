// SSH session setup, login and the SFTP channel's bytes over libssh.
#include "sftp/ssh_session.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace pyx {
namespace {

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

SshSession::SshSession(int socketFd, const SshLogin& login)
    : server_(login.host + ":" + std::to_string(login.port)), socketFd_(socketFd) {
  ssh_.reset(ssh_new());
  if (!ssh_) {
    closeQuietly(socketFd);
    throw SshError("cannot create an SSH session for " + server_, true);
  }
  // The destructor does not run for a constructor that throws.
  const auto abandon = [&](const std::string& message) {
    closeQuietly(socketFd);
    closeQuietly(watchFd_);
    throw SshError(message, true);
  };
  watchFd_ = ::fcntl(socketFd, F_DUPFD_CLOEXEC, 0);
  // libssh drives its sockets without blocking and polls on its own.
  const int flags = ::fcntl(socketFd, F_GETFL);
  if (watchFd_ < 0 || flags < 0 || ::fcntl(socketFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    abandon("cannot prepare the socket to " + server_);
  }

  unsigned int port = login.port;
  long timeout = login.connectTimeoutSeconds;
  // The user's and the system's OpenSSH client files must not redirect an
  // unattended bridge to other hosts, ports or keys.
  bool processConfig = false;
  const std::string knownHosts = login.hostKeys.knownHostsFile.string();
  socket_t fd = socketFd;
  // Requests go out as soon as they are written: a batch of them is one
  // write, and waiting to fill a segment would add a delay to every step.
  int noDelay = 1;
  const bool ok = ssh_options_set(ssh_.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig) == SSH_OK &&
                  ssh_options_set(ssh_.get(), SSH_OPTIONS_HOST, login.host.c_str()) == SSH_OK &&
                  ssh_options_set(ssh_.get(), SSH_OPTIONS_PORT, &port) == SSH_OK &&
                  // After the host: a "user@" in the host text must not pick the user.
                  ssh_options_set(ssh_.get(), SSH_OPTIONS_USER, login.username.c_str()) == SSH_OK &&
                  (knownHosts.empty() ||
                   ssh_options_set(ssh_.get(), SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) == SSH_OK) &&
                  ssh_options_set(ssh_.get(), SSH_OPTIONS_TIMEOUT, &timeout) == SSH_OK &&
                  ssh_options_set(ssh_.get(), SSH_OPTIONS_NODELAY, &noDelay) == SSH_OK;
  if (!ok || ssh_options_set(ssh_.get(), SSH_OPTIONS_FD, &fd) != SSH_OK) {
    abandon("cannot set up the SSH session for " + server_ + ": " + lastError());
  }
}

SshSession::~SshSession() {
  if (!closed_) interrupt();
  channel_.reset();
  ssh_.reset();
  // libssh closes the socket it was given only once ssh_connect() has
  // attached it to the session.
  if (!connectStarted_) closeQuietly(socketFd_);
  closeQuietly(watchFd_);
}

void SshSession::interrupt() noexcept {
  interrupted_.store(true, std::memory_order_relaxed);
  if (watchFd_ >= 0) ::shutdown(watchFd_, SHUT_RDWR);
}

void SshSession::open(const SshLogin& login, JobProgress& progress) {
  connectStarted_ = true;
  if (ssh_connect(ssh_.get()) != SSH_OK) fail("cannot start SSH with " + server_);
  progress.answered();

  // Before the password goes anywhere.
  verifyServerHostKey(ssh_.get(), login.hostKeys, server_);

  const int auth = ssh_userauth_password(ssh_.get(), nullptr, login.password.c_str());
  progress.answered();
  if (auth == SSH_AUTH_DENIED || auth == SSH_AUTH_PARTIAL) {
    throw SshError(server_ + " refused the login of user " + login.username + ": " + lastError(), true);
  }
  if (auth != SSH_AUTH_SUCCESS) fail("cannot log in to " + server_);

  channel_.reset(ssh_channel_new(ssh_.get()));
  if (!channel_) fail("cannot open a channel on " + server_);
  if (ssh_channel_open_session(channel_.get()) != SSH_OK) fail("cannot open a channel on " + server_);
  progress.answered();
  if (ssh_channel_request_subsystem(channel_.get(), "sftp") != SSH_OK) fail("cannot start SFTP on " + server_);
  progress.answered();

  // From here on libssh's own limit only backs up the caller's idle limit.
  long timeout = login.requestTimeoutSeconds;
  ssh_options_set(ssh_.get(), SSH_OPTIONS_TIMEOUT, &timeout);
}

void SshSession::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), std::numeric_limits<std::uint32_t>::max()));
    const int written = ssh_channel_write(channel_.get(), bytes.data(), chunk);
    if (written <= 0) throw SshError("cannot send to " + server_ + ": " + lastError(), true);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t SshSession::readSome(char* buffer, std::size_t size) {
  const auto count =
      static_cast<std::uint32_t>(std::min<std::size_t>(size, std::numeric_limits<std::uint32_t>::max()));
  for (;;) {
    const int n = ssh_channel_read(channel_.get(), buffer, count, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0 && channel_ && ssh_channel_is_eof(channel_.get()) != 0) {
      throw SshError(server_ + " closed the SFTP channel", true);
    }
    if (n < 0 || lost()) throw SshError("cannot receive from " + server_ + ": " + lastError(), true);
    // libssh's own time limit ran out; the caller's idle limit decides
    // whether to go on waiting.
  }
}

std::size_t SshSession::available() {
  const int n = ssh_channel_poll(channel_.get(), 0);
  if (n == SSH_ERROR) throw SshError("cannot receive from " + server_ + ": " + lastError(), true);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void SshSession::close() noexcept {
  // Closing the channel tells the server the SFTP session is over; freeing
  // the session then closes the connection. Not ssh_disconnect(): for a
  // socket handed in by the caller it neither delivers its message nor
  // closes the socket.
  if (channel_ && !lost()) ssh_channel_close(channel_.get());
  channel_.reset();
  ssh_.reset();
  closed_ = true;
}

bool SshSession::lost() const {
  if (interrupted_.load(std::memory_order_relaxed) || !ssh_) return true;
  if (ssh_is_connected(ssh_.get()) == 0 || ssh_get_error_code(ssh_.get()) == SSH_FATAL) return true;
  if (channel_) return ssh_channel_is_closed(channel_.get()) != 0 || ssh_channel_is_eof(channel_.get()) != 0;
  return false;
}

std::string SshSession::lastError() const {
  if (!ssh_) return "no session";
  const char* text = ssh_get_error(ssh_.get());
  return text != nullptr && *text != '\0' ? text : "unknown error";
}

void SshSession::fail(const std::string& doing) const { throw SshError(doing + ": " + lastError(), lost()); }

}  // namespace pyx
