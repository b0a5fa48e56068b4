// The program's version, as --version prints it and /metrics reports it in
// pyx_build_info. Any thread.
#pragma once

#include <string_view>

namespace pyx {

// The project version the program was built as, e.g. "1.4.0".
std::string_view buildVersion();

}  // namespace pyx
