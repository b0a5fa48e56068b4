// vsftpd started for tests: configuration, login user, start and stop.
#include "peers/vsftpd_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace pyx::test {
namespace {

namespace fs = std::filesystem;

// The system user vsftpd logs in through PAM (a shell from /etc/shells and
// an existing home), made if missing, its password set once per process.
void ensureFtpUser() {
  // The static flag sets up the user once per process, shared by all VsftpdPeer objects.
  static std::once_flag once;
  std::call_once(once,
                 [] { ensureSystemUser(VsftpdPeer::kUser, VsftpdPeer::kPassword, "--create-home --shell /bin/sh"); });
}

}  // namespace

VsftpdPeer::VsftpdPeer(fs::path root) : VsftpdPeer(std::move(root), Options{}) {}

// The port is fixed here, so setMaxRate() and start() after stop() reuse it.
VsftpdPeer::VsftpdPeer(fs::path root, Options options)
    : root_(std::move(root)), options_(std::move(options)), port_(freeTcpPort()) {
  ensureFtpUser();
  // This empty folder is the one named by secure_chroot_dir in the config.
  fs::create_directories(dir_.path() / "secure");
  // Mode 0755 lets the session, which runs as the FTP user, enter and list the root.
  fs::permissions(root_, fs::perms(0755));
  writeConfig();
  start();
}

// Each call replaces vsftpd.conf in full from options_ and maxRate_, so the next start() sees only
// the current values.
void VsftpdPeer::writeConfig() const {
  std::ofstream config(dir_.path() / "vsftpd.conf");
  // background=NO keeps vsftpd in the foreground, so the PeerProcess pid is the listener. Passive
  // listeners use the same address as the control listener.
  config << "listen=YES\n"
         << "background=NO\n"
         << "listen_address=" << options_.address << "\n"
         << "listen_port=" << port_ << "\n"
         << "pasv_enable=YES\n"
         << "pasv_address=" << options_.address << "\n"
         << "seccomp_sandbox=NO\n"
         << "secure_chroot_dir=" << (dir_.path() / "secure").string() << "\n"
         << "anonymous_enable=NO\n"
         << "local_enable=YES\n"
         << "write_enable=NO\n"
         << "chroot_local_user=YES\n"
         << "allow_writeable_chroot=YES\n"
         << "local_root=" << root_.string() << "\n"
         // Plain writes, so /proc shows how much a session sent.
         << "use_sendfile=NO\n";
  // commands() reads commands.log, which only this branch asks vsftpd to write.
  if (options_.logCommands) {
    config << "xferlog_enable=YES\n"
           << "xferlog_std_format=NO\n"
           << "log_ftp_protocol=YES\n"
           << "vsftpd_log_file=" << (dir_.path() / "commands.log").string() << "\n";
  } else {
    config << "xferlog_enable=NO\n";
  }
  if (options_.passivePorts) {
    config << "pasv_min_port=" << options_.passivePorts->first << "\n"
           << "pasv_max_port=" << options_.passivePorts->second << "\n";
  }
  if (options_.maxPerIp) config << "max_per_ip=" << *options_.maxPerIp << "\n";
  // At construction maxRate_ is empty, so no cap is written until setMaxRate() gives one.
  if (maxRate_) config << "local_max_rate=" << *maxRate_ << "\n";
}

VsftpdPeer::~VsftpdPeer() { stop(); }

void VsftpdPeer::start() {
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/vsftpd", (dir_.path() / "vsftpd.conf").string()}, dir_.path() / "vsftpd.log");
  // The wait uses options_.address because the server listens only there. The error carries the
  // whole appended log.
  if (!waitForPort(options_.address, port_)) throw std::runtime_error("vsftpd did not start: " + log());
}

void VsftpdPeer::stop() { process_.reset(); }

void VsftpdPeer::pause() {
  if (process_) process_->pause();
}

void VsftpdPeer::resume() {
  if (process_) process_->resume();
}

// The server is stopped before the config is rewritten and the server restarted, so the old
// listener has freed the port first. Its open sessions end with it.
void VsftpdPeer::setMaxRate(std::optional<std::size_t> bytesPerSecond) {
  stop();
  maxRate_ = bytesPerSecond;
  writeConfig();
  start();
}

std::string VsftpdPeer::log() const { return readFile(dir_.path() / "vsftpd.log"); }

std::vector<std::string> VsftpdPeer::commands() const {
  // Lines such as: ... FTP command: Client "127.0.0.1", "RETR /changes/x.zip"
  std::vector<std::string> commands;
  std::istringstream lines(readFile(dir_.path() / "commands.log"));
  const std::string marker = "FTP command: Client \"";
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t open = line.find(", \"", at + marker.size());
    if (open == std::string::npos || line.size() < open + 4 || line.back() != '"') continue;
    commands.push_back(line.substr(open + 3, line.size() - open - 4));
  }
  return commands;
}

}  // namespace pyx::test
