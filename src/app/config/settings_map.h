// A map of setting names to texts: what the secrets file and the runtime
// overrides hold. Plain value; any thread.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace pyx {

using SettingsMap = std::map<std::string, std::string, std::less<>>;

}  // namespace pyx
