// XDG default directories.
#include "app/config/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace pyx {
namespace {

constexpr const char* kAppName = "pyx-bridge";

// Only a non-empty absolute path counts, so a relative XDG value is ignored and its default is
// used.
std::optional<std::filesystem::path> absoluteVar(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::string> homeFromPasswd() {
  // sysconf may give -1 or 0 when it has no hint, so 16384 bytes is used instead.
  const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A failed lookup, a missing entry or a null home field all give no home.
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    // An empty variable counts as unset; only HOME falls back to the passwd entry.
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return std::string(value);
    if (std::string_view(name) == "HOME") return homeFromPasswd();
    return std::nullopt;
  };
}

std::expected<AppDirs, std::string> defaultAppDirs(const EnvLookup& env) {
  // Each XDG variable is used on its own, and HOME is read only for what is missing:
  // XDG_CONFIG_HOME=/cfg with HOME=/home/u gives /cfg/pyx-bridge and
  // /home/u/.local/state/pyx-bridge.
  std::optional<std::filesystem::path> config = absoluteVar(env, "XDG_CONFIG_HOME");
  std::optional<std::filesystem::path> state = absoluteVar(env, "XDG_STATE_HOME");
  if (!config || !state) {
    const std::optional<std::filesystem::path> home = absoluteVar(env, "HOME");
    // A home taken from the passwd entry must be absolute too.
    if (!home) return std::unexpected(std::string("cannot find the home directory: HOME is not set to an absolute path"));
    if (!config) config = *home / ".config";
    if (!state) state = *home / ".local" / "state";
  }
  return AppDirs{.configDir = *config / kAppName, .stateDir = *state / kAppName};
}

}  // namespace pyx
