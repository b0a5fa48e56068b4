// The priority of a log line, carried in the line itself in the journal's
// own form: a line may open with "<N>", N a syslog level. Components mark
// the lines an operator must not miss (failures, outages, feed switches);
// an unmarked line is info. The program's sink reads the mark, filters by
// the operator's log level and hands the priority to the journal or syslog
// (app/log_sink.h); anything else that collects lines may ignore it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pyx {

enum class LogPriority : int { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// The line with its mark: "<4>PYXAPP …".
std::string withPriority(LogPriority priority, std::string_view text);
inline std::string logError(std::string_view text) { return withPriority(LogPriority::error, text); }
inline std::string logWarning(std::string_view text) { return withPriority(LogPriority::warning, text); }
inline std::string logNotice(std::string_view text) { return withPriority(LogPriority::notice, text); }

struct PrioritizedLine {
  LogPriority priority = LogPriority::info;
  std::string_view text;  // without the mark
};

// Splits off the mark; a line without one (or with another number) is info
// and stays whole.
PrioritizedLine splitPriority(std::string_view line);

// The operator's names for the levels, as syslog spells them: "error",
// "warning", "notice", "info", "debug".
std::optional<LogPriority> logPriorityNamed(std::string_view name);
std::string logPriorityNames();

}  // namespace pyx
