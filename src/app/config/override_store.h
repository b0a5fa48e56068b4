// The runtime overrides: settings that remote commands store for the next
// launch, kept as the entry "pyx.runtimeOverrides" (an object of strings) of
// a JSON preferences file in the state directory. Read by the configuration
// loader, merged by the control actions. One store per file in the process;
// its operations are serialised by an internal mutex, so any thread may call
// them.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_sink.h"
#include "app/config/settings_map.h"

namespace pyx {

class OverrideStore {
 public:
  static constexpr std::string_view kEntryKey = "pyx.runtimeOverrides";
  static constexpr std::string_view kFileName = "preferences.json";
  // Far above any real set of overrides; a bigger file is refused when read
  // and a merge that would produce one is refused.
  static constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

  OverrideStore(std::filesystem::path file, LogSink log);

  // The store in `stateDir` under the usual file name.
  static OverrideStore inStateDir(const std::filesystem::path& stateDir, LogSink log);

  const std::filesystem::path& file() const { return file_; }

  // Every stored override whose value is a string; other values are skipped
  // with a log line. A missing file gives an empty map; an unreadable or
  // malformed file gives an empty map and a log line.
  SettingsMap all() const;

  // What a start reads: the overrides all() gives, and the keys whose value
  // is not a string, which the configuration loader refuses rather than
  // skips. Logs only an unreadable or malformed file.
  struct Stored {
    SettingsMap overrides;
    std::vector<std::string> notStrings;
  };
  Stored stored() const;

  // The stored value of `key` when present and not empty.
  std::optional<std::string> value(std::string_view key) const;

  struct MergeResult {
    // Where a preferences file that could not be read as a whole (not JSON,
    // bytes after the object, not an object, over the size limit) was moved
    // before the changes went into a fresh file; none when it was read.
    std::optional<std::filesystem::path> keptAside;

    // For the operator's acknowledgement: empty, or where the old file went.
    std::string note() const;
  };

  // Applies `changes` to the stored overrides: an empty value removes its
  // key, any other value sets it; keys are not checked against the settings.
  // The other entries of the preferences file are kept. The file is replaced
  // atomically (mode 0600), so a crash or power cut leaves the old or the
  // new file, never a mix. A file whose content cannot be read is never
  // overwritten: it is renamed to "NAME.unreadable-<UTC time>" (logged, and
  // named in the result) and a fresh file takes the changes. Returns an
  // error text when nothing was written, also when the file exists but
  // reading it failed.
  std::expected<MergeResult, std::string> merge(const SettingsMap& changes);

 private:
  SettingsMap readLocked() const;

  std::filesystem::path file_;
  LogSink log_;
  mutable std::mutex mutex_;
};

}  // namespace pyx
