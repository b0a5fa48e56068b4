// The default log sink: standard error plus syslog.
#include "app/log_sink.h"

#include <syslog.h>

#include <mutex>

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

LogSink systemLogSink() {
  static std::once_flag opened;
  std::call_once(opened, [] { ::openlog("pyx-bridge", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
  return [](std::string_view line) {
    std::string text = escapeLogLine(line);
    ::syslog(LOG_INFO, "%s", text.c_str());
    writeStderrLine(std::move(text));
  };
}

}  // namespace pyx
