// The default log sink: standard error plus syslog, or the journal alone.
#include "app/log_sink.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/base/stderr_line.h"

namespace pyx {

std::string escapeLogLine(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out;
}

namespace {

std::atomic<int> leastPriority{static_cast<int>(LogPriority::info)};

// True when standard error is the journal's own stream: systemd names it in
// $JOURNAL_STREAM as "DEVICE:INODE". Under a unit both copies of a line
// would land in the journal.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  struct stat info {};
  if (stream == nullptr || ::fstat(STDERR_FILENO, &info) != 0) return false;
  return stream == std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

}  // namespace

LogSink systemLogSink() {
  static std::once_flag opened;
  static bool toSyslog = true;
  std::call_once(opened, [] {
    toSyslog = !stderrIsJournal();
    if (toSyslog) ::openlog("pyx-bridge", LOG_PID | LOG_NDELAY, LOG_DAEMON);
  });
  return [](std::string_view line) {
    const PrioritizedLine entry = splitPriority(line);
    const int priority = static_cast<int>(entry.priority);
    if (priority > leastPriority.load(std::memory_order_relaxed)) return;
    std::string text = escapeLogLine(entry.text);
    if (toSyslog) {
      ::syslog(priority, "%s", text.c_str());
      writeStderrLine(std::move(text));
    } else {
      writeStderrLine(withPriority(entry.priority, text));
    }
  };
}

void setLogLevel(LogPriority least) { leastPriority.store(static_cast<int>(least), std::memory_order_relaxed); }

}  // namespace pyx
