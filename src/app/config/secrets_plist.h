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

// The secrets file as the configuration loader reads it: its entries, and
// every reason the bridge must not start on it.
struct SecretsFile {
  SettingsMap entries;
  // Each a whole sentence naming the file (and the key where there is one):
  // a file that is missing, unreadable, oversized or malformed, and each
  // entry whose value is not a <string>. Values never appear.
  std::vector<std::string> problems;
};

// Reads the secrets file at `path`. A file readable by group or others is
// only a warning, logged.
SecretsFile readSecretsFile(const std::filesystem::path& path, const LogSink& log);

}  // namespace pyx
