// Where the program's one-line log entries go. Components take a LogSink and
// call it once per event with the whole line, starting with the component
// tag. The default sink writes to standard error and to the system log; it
// may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pyx {

using LogSink = std::function<void(std::string_view line)>;

// Writes each line to standard error and to syslog (ident "pyx-bridge"), or
// to standard error alone when that is the journal's stream (a systemd
// unit), after escaping control characters so that text from outside (a session
// name set by a remote command, say) can never start a forged second line.
LogSink systemLogSink();

// The line with every control character written as "\xNN".
std::string escapeLogLine(std::string_view line);

// The log levels an operator may store (set_log_level): "debug", "info",
// "notice", "warning", "error", the syslog names.
bool isLogLevel(std::string_view level);
// Those names, comma-separated, for a refusal.
std::string logLevelNames();

}  // namespace pyx
