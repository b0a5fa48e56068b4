// Where the program's one-line log entries go. Components take a LogSink and
// call it once per event with the whole line, starting with the component
// tag, after the priority mark when it has one (core/base/log_priority.h).
// The default sink writes to standard error and to the system log; it may
// be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/base/log_priority.h"

namespace pyx {

using LogSink = std::function<void(std::string_view line)>;

// Writes each line at or above the log level to standard error and to syslog
// at its priority (ident "pyx-bridge"), or, when standard error is the
// journal's stream (a systemd unit), there alone with its mark, which the
// journal reads as the priority. Control characters are escaped first, so
// that text from outside (a session name set by a remote command, say) can
// never start a forged second line.
LogSink systemLogSink();

// The least priority the default sink still writes; info until set. Any
// thread.
void setLogLevel(LogPriority least);

// The line with every control character written as "\xNN".
std::string escapeLogLine(std::string_view line);

}  // namespace pyx
