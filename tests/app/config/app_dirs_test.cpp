// Default configuration and state directories from the environment.
#include "app/config/app_dirs.h"

#include <gtest/gtest.h>

#include <map>

namespace pyx {
namespace {

// Each case answers the lookup callback from its own map only, so the outcome depends on nothing
// but the listed variables. The cases show that an empty or relative XDG variable falls back to
// HOME, and that without an absolute HOME the whole lookup fails, even when XDG_CONFIG_HOME alone
// is usable.
TEST(AppDirs, FollowTheXdgConventions) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // An empty expected configDir marks a case where no directories may be returned, so stateDir
    // is then left empty too.
    std::string configDir;  // empty: an error is expected
    std::string stateDir;
  };
  const std::vector<Case> cases = {
      {"home only", {{"HOME", "/home/op"}}, "/home/op/.config/pyx-bridge", "/home/op/.local/state/pyx-bridge"},
      {"both set", {{"XDG_CONFIG_HOME", "/etc/x"}, {"XDG_STATE_HOME", "/var/lib/x"}}, "/etc/x/pyx-bridge",
       "/var/lib/x/pyx-bridge"},
      {"config set", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}}, "/c/pyx-bridge", "/h/.local/state/pyx-bridge"},
      {"empty and relative ignored", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", "state"}},
       "/h/.config/pyx-bridge", "/h/.local/state/pyx-bridge"},
      {"no home", {{"XDG_CONFIG_HOME", "/c"}}, "", ""},
      {"relative home", {{"HOME", "op"}}, "", ""},
  };
  for (const Case& c : cases) {
    // A missing name gives std::nullopt, not an empty string, so an absent variable and an empty
    // one reach the code differently.
    const auto dirs = defaultAppDirs([&](const char* name) -> std::optional<std::string> {
      const auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // The `continue` skips the field checks, which would otherwise read an absent value.
    if (c.configDir.empty()) {
      EXPECT_FALSE(dirs.has_value()) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, so that `dirs->` is never reached without a value.
    ASSERT_TRUE(dirs.has_value()) << c.name;
    EXPECT_EQ(dirs->configDir, c.configDir) << c.name;
    EXPECT_EQ(dirs->stateDir, c.stateDir) << c.name;
  }
}

}  // namespace
}  // namespace pyx
