// Helpers for the configuration tests: a temporary folder removed at the
// end of the test, whole-file writes and a log sink that keeps its lines.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_sink.h"
#include "support/temp_dir.h"
#include "core/base/log_priority.h"

namespace pyx::test {

inline void writeFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The lines a component logged, without their priority marks, which are
// kept apart.
struct LogLines {
  std::vector<std::string> lines;
  std::vector<LogPriority> priorities;
  LogSink sink() {
    return [this](std::string_view line) {
      const PrioritizedLine entry = splitPriority(line);
      lines.emplace_back(entry.text);
      priorities.push_back(entry.priority);
    };
  }
  // The priority of the first line holding `text`; none if no line does.
  std::optional<LogPriority> priorityOf(std::string_view text) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return priorities[i];
    }
    return std::nullopt;
  }
  std::string joined() const {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
};

}  // namespace pyx::test
