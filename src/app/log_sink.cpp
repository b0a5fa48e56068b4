// The default log sink: standard error plus syslog.
#include "app/log_sink.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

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

constexpr std::string_view kLogLevels[] = {"debug", "info", "notice", "warning", "error"};

}  // namespace

bool isLogLevel(std::string_view level) {
  for (const std::string_view known : kLogLevels) {
    if (level == known) return true;
  }
  return false;
}

std::string logLevelNames() {
  std::string names;
  for (const std::string_view known : kLogLevels) {
    if (!names.empty()) names += ", ";
    names += known;
  }
  return names;
}

namespace {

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
    std::string text = escapeLogLine(line);
    if (toSyslog) ::syslog(LOG_INFO, "%s", text.c_str());
    writeStderrLine(std::move(text));
  };
}

}  // namespace pyx
