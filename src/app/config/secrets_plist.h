// The secrets file: an XML property list whose top level is a dict of
// strings (credentials and site settings the operator installs beside the
// program). Read once by the configuration loader. Pure functions; any
// thread.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/log_sink.h"
#include "app/config/settings_map.h"

namespace pyx {

struct SecretsPlist {
  SettingsMap entries;
  std::vector<std::string> skippedKeys;  // keys whose value was not a string
};

// The entries of `<plist><dict><key>K</key><string>V</string>...</dict></plist>`.
// A value of any other type (integer, bool, array, nested dict...) skips its
// entry. A document that is not well-formed XML, whose top level is not a
// dict, or whose dict is not a sequence of key/value pairs gives an error
// text (position and reason only, never content).
std::expected<SecretsPlist, std::string> parseSecretsPlist(std::string_view xml);

// A secrets file is a few hundred bytes; anything near this is a wrong file.
inline constexpr std::size_t kMaxSecretsFileBytes = std::size_t{1} << 20;

// The entries of the secrets file at `path`. Never fails: a missing file
// gives an empty map silently; an unreadable, oversized or malformed one
// gives an empty map and a log line. Skipped entries and a file readable by
// group or others are logged too; values never are.
SettingsMap readSecretsFile(const std::filesystem::path& path, const LogSink& log);

}  // namespace pyx
