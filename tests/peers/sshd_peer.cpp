// sshd started for tests: host key, configuration, login user, start and stop.
#include "peers/sshd_peer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace pyx::test {
namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell and collects everything it writes to stdout until fread returns
// 0. It throws if popen fails or the command exits non-zero, with the collected output in the
// message. Callers add 2>&1 when they want stderr in that message too.
std::string commandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed: " + output);
  return output;
}

// The login sshd checks: a system user with a password and a shell (the
// request-logging server runs its SFTP server through it), made once when
// missing, its password set once per process.
void ensureSftpUser() {
  // The flag is static, so the user and /run/sshd are set up once per test process, however many
  // SshdPeer objects are built.
  static std::once_flag once;
  std::call_once(once, [] {
    ensureSystemUser(SshdPeer::kUser, SshdPeer::kPassword, "-M -d /nonexistent -s /bin/sh");
    // The permissions are set whether or not the folder already existed, so it ends up 0755 either
    // way.
    fs::create_directories("/run/sshd");
    fs::permissions("/run/sshd", fs::perms(0755));
  });
}

}  // namespace

SshdPeer::SshdPeer(fs::path root) : SshdPeer(std::move(root), Options{}) {}

// The port is taken once, here, so start() after stop() listens on the same port. The user and
// host key must exist before start(), because the config test and the server both read them.
SshdPeer::SshdPeer(fs::path root, Options options)
    : root_(std::move(root)), options_(options), port_(freeTcpPort()) {
  ensureSftpUser();
  makeHostKey();
  start();
}

// Resetting process_ runs the PeerProcess destructor, which signals the listener's group and every
// session.
SshdPeer::~SshdPeer() { stop(); }

void SshdPeer::start() {
  const fs::path config = dir_.path() / "sshd_config";
  std::string forced = "internal-sftp -d " + root_.string();
  if (options_.logRequests) {
    const fs::path requests = dir_.path() / "requests.log";
    // An empty request log is made and opened to everyone, because the sftp-server runs as kUser
    // and appends to it through the 2>> redirection.
    std::ofstream{requests};
    fs::permissions(requests, fs::perms(0666));
    forced = "/usr/lib/openssh/sftp-server -d " + root_.string() + " -e -l INFO 2>>" + requests.string();
  }
  // The config is rewritten on every start(), so a restart after replaceHostKey() serves the new
  // key.
  std::ofstream(config) << "ListenAddress 127.0.0.1\n"
                        << "Port " << port_ << "\n"
                        << "HostKey " << hostKey().string() << "\n"
                        << "PidFile none\n"
                        << "UsePAM no\n"
                        << "PasswordAuthentication yes\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "PubkeyAuthentication no\n"
                        << "AllowUsers " << kUser << "\n"
                        << "Subsystem sftp internal-sftp\n"
                        << "ForceCommand " << forced << "\n"
                        << "LogLevel VERBOSE\n";
  // The config is checked with sshd -t first, so a bad config throws with sshd's own complaint
  // instead of timing out in waitForPort.
  commandOutput("/usr/sbin/sshd -t -f " + config.string() + " 2>&1");
  // With -D the spawned pid stays the listener, and with -e sshd's messages go to stderr, which
  // lands in sshd.log.
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", config.string()}, dir_.path() / "sshd.log");
  if (!waitForPort("127.0.0.1", port_)) throw std::runtime_error("sshd did not listen:\n" + log());
}

void SshdPeer::stop() { process_.reset(); }

void SshdPeer::pause() {
  if (process_) process_->pause();
}

void SshdPeer::resume() {
  if (process_) process_->resume();
}

// The key has an empty passphrase (-N ''), and -q keeps ssh-keygen quiet.
void SshdPeer::makeHostKey() { commandOutput("ssh-keygen -q -t ed25519 -N '' -f " + hostKey().string()); }

// Any key saved by an earlier replace is overwritten, so only the latest previous key can be
// restored. The running server keeps its old key until restarted.
void SshdPeer::replaceHostKey() {
  fs::rename(hostKey(), previousKey());
  fs::rename(publicKey(), previousKey().string() + ".pub");
  makeHostKey();
}

// Moving the saved pair back leaves nothing saved, so a second restore in a row throws.
void SshdPeer::restoreHostKey() {
  if (!fs::exists(previousKey())) throw std::runtime_error("no host key was replaced");
  fs::rename(previousKey(), hostKey());
  fs::rename(previousKey().string() + ".pub", publicKey());
}

std::string SshdPeer::fingerprint() const {
  // ssh-keygen -l prints "bits fingerprint comment (type)"; the second word is the fingerprint.
  std::istringstream words(commandOutput("ssh-keygen -lf " + publicKey().string()));
  std::string bits;
  std::string fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

std::string SshdPeer::publicKeyBase64() const {
  // A .pub line reads "type base64 comment"; the second word is the key.
  std::istringstream words(readFile(publicKey()));
  std::string type;
  std::string base64;
  words >> type >> base64;
  return base64;
}

std::string SshdPeer::log() const { return readFile(dir_.path() / "sshd.log"); }

std::string SshdPeer::requestLog() const { return readFile(dir_.path() / "requests.log"); }

// Every "Accepted password" in the whole log is counted, including those from runs before a
// restart, since the log is appended to. Searching again from at + 1 finds each occurrence once.
int SshdPeer::logins() const {
  const std::string text = log();
  int count = 0;
  for (auto at = text.find("Accepted password"); at != std::string::npos; at = text.find("Accepted password", at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace pyx::test
