// CPU time and peak memory of running processes, read from /proc: utime +
// stime of /proc/PID/stat and VmHWM of /proc/PID/status. Used by the
// end-to-end benchmarks to set the bridge process against a pipeline of
// stock tools (the processes under a shell, added up). Any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pyx::bench {

struct Usage {
  double cpuSeconds = 0;  // user + system
  double peakMiB = 0;     // VmHWM: the most resident memory the process ever had

  Usage& operator+=(const Usage& other) {
    cpuSeconds += other.cpuSeconds;
    peakMiB += other.peakMiB;
    return *this;
  }
};

// Zero for a process that is gone.
inline Usage usageOf(pid_t pid) {
  Usage usage;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream statFile(dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold spaces: fields are counted after its ')'.
  if (const std::size_t close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    usage.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) usage.peakMiB = std::stod(line.substr(6)) / 1024;  // kB
  }
  return usage;
}

inline Usage usageOf(const std::vector<pid_t>& pids) {
  Usage total;
  for (const pid_t pid : pids) total += usageOf(pid);
  return total;
}

}  // namespace pyx::bench
