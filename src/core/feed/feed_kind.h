// The two feeds and the two roles they play. `kafka` is always the primary
// and `ftp` (plain FTP or SFTP) always the backup; the engine tags every
// record with the feed it came from before the failover decider sees it.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/feed/records.h"

namespace pyx {

enum class FeedKind { kafka, ftp };

enum class ActiveSource { primary, backup };

// The raw texts "kafka"/"ftp" and "primary"/"backup", as operators write
// them in commands and as the status message shows them.
std::string_view rawValue(FeedKind kind);
std::string_view rawValue(ActiveSource source);

// The value whose raw text is exactly `raw` (case-sensitive), else nothing.
std::optional<FeedKind> feedKindFromRaw(std::string_view raw);
std::optional<ActiveSource> activeSourceFromRaw(std::string_view raw);

// A record together with the feed that delivered it.
struct SourcedRecord {
  FeedKind kind;
  TimingRecord record;
};

}  // namespace pyx
