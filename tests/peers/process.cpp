// Peer process control for integration tests.
#include "peers/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pyx::test {
namespace {

// A /proc file of a process that may end while it is read: libstdc++'s
// streams throw on the read error that follows, so plain read() it is.
std::string readProcFile(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// The fields of /proc/PID/stat after the command name, which may hold
// blanks: [0] is the state, [1] the parent, [19] the start time.
std::vector<std::string> statFields(const std::filesystem::path& procDir) {
  const std::string stat = readProcFile(procDir / "stat");
  const std::size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 1));
  for (std::string word; words >> word;) fields.push_back(word);
  return fields;
}

// A process as it was when found: its start time tells it apart from a
// later process that reuses the pid.
struct FoundProcess {
  pid_t pid = 0;
  std::string started;
};

std::string startTimeOf(pid_t pid) {
  const std::vector<std::string> fields = statFields("/proc/" + std::to_string(pid));
  return fields.size() > 19 ? fields[19] : std::string();
}

std::vector<FoundProcess> found(const std::vector<pid_t>& pids) {
  std::vector<FoundProcess> processes;
  for (const pid_t pid : pids) processes.push_back(FoundProcess{pid, startTimeOf(pid)});
  return processes;
}

// Signals only those still the process that was found.
void signalFound(const std::vector<FoundProcess>& processes, int signal) {
  for (const FoundProcess& p : processes) {
    if (!p.started.empty() && startTimeOf(p.pid) == p.started) kill(p.pid, signal);
  }
}

}  // namespace

std::uint16_t freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool waitForPort(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<pid_t> descendantsOf(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::vector<std::string> fields = statFields(entry.path());
    if (fields.size() < 2) continue;
    children.emplace(static_cast<pid_t>(std::stol(fields[1])), static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> descendants;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    const pid_t parent = pending.back();
    pending.pop_back();
    const auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      descendants.push_back(it->second);
      pending.push_back(it->second);
    }
  }
  return descendants;
}

PeerProcess::PeerProcess(std::vector<std::string> argv, const std::filesystem::path& logFile,
                         std::vector<std::string> extraEnv) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    // A test that crashes never runs its destructors: the server goes with it
    // instead of outliving it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int log = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
      close(log);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    for (auto& e : extraEnv) putenv(e.data());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "exec %s failed: %s\n", args[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(pid_, pid_);  // also from the parent, so the group exists before any signal
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return waitpid(pid_, &status, WNOHANG) == 0;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  // Found while the leader lives: once it is gone, its orphans belong to
  // init and no longer show as its descendants.
  const std::vector<FoundProcess> descendants = found(descendantsOf(pid_));
  signalFound(descendants, SIGCONT);
  kill(-pid_, SIGCONT);
  signalFound(descendants, SIGTERM);
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (i == 99) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  // Children that outlive the leader (server sessions) go with it.
  kill(-pid_, SIGKILL);
  signalFound(descendants, SIGKILL);
  pid_ = -1;
}

void PeerProcess::pause() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGSTOP);
  signalFound(found(descendantsOf(pid_)), SIGSTOP);
}

void PeerProcess::resume() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGCONT);
  signalFound(found(descendantsOf(pid_)), SIGCONT);
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string readAppended(const std::filesystem::path& path, std::uintmax_t& offset) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset += fresh.size();
  return fresh;
}

void ensureSystemUser(const std::string& user, const std::string& password, const std::string& useraddOptions) {
  const int lock = open("/tmp/pyx-test-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock the user setup");
  bool ok = false;
  for (int attempt = 0; attempt < 10 && !ok; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (getpwnam(user.c_str()) == nullptr) {
      const std::string add = "useradd " + useraddOptions + " " + user;
      if (std::system(add.c_str()) != 0) continue;
    }
    FILE* chpasswd = popen("chpasswd", "w");
    if (chpasswd == nullptr) continue;
    std::fprintf(chpasswd, "%s:%s\n", user.c_str(), password.c_str());
    ok = pclose(chpasswd) == 0;
  }
  close(lock);
  if (!ok) throw std::runtime_error("cannot set up the system user " + user);
}

}  // namespace pyx::test
