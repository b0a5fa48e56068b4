// Log line priorities: the mark, and the level names.
#include "core/base/log_priority.h"

#include <array>
#include <utility>

namespace pyx {
namespace {

// Lookup by name is exact and case-sensitive; the order here is the order logPriorityNames() lists
// the names in.
constexpr std::array<std::pair<std::string_view, LogPriority>, 5> kNames = {{
    {"error", LogPriority::error},
    {"warning", LogPriority::warning},
    {"notice", LogPriority::notice},
    {"info", LogPriority::info},
    {"debug", LogPriority::debug},
}};

}  // namespace

std::string withPriority(LogPriority priority, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 3);
  line += '<';
  // The digit is the enum's value, so warning (4) becomes '4' and the line opens "<4>". This stays
  // one character because every level lies between 3 and 7.
  line += static_cast<char>('0' + static_cast<int>(priority));
  line += '>';
  line += text;
  return line;
}

PrioritizedLine splitPriority(std::string_view line) {
  // Only a single digit from 3 to 7 counts as a mark: "<4>x" gives warning and "x", while "<2>x"
  // or "<12>x" stays info and whole.
  if (line.size() >= 3 && line[0] == '<' && line[2] == '>' && line[1] >= '3' && line[1] <= '7') {
    return {static_cast<LogPriority>(line[1] - '0'), line.substr(3)};
  }
  return {LogPriority::info, line};
}

std::optional<LogPriority> logPriorityNamed(std::string_view name) {
  for (const auto& [known, priority] : kNames) {
    if (name == known) return priority;
  }
  return std::nullopt;
}

std::string logPriorityNames() {
  std::string names;
  for (const auto& [known, priority] : kNames) {
    // Separators go only between names, giving "error, warning, notice, info, debug".
    if (!names.empty()) names += ", ";
    names += known;
  }
  return names;
}

}  // namespace pyx
