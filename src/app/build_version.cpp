// The version the build stamps in (PYX_VERSION, from the project's version
// in CMake); only this file is compiled with it, so a new version rebuilds
// nothing else.
#include "app/build_version.h"

#ifndef PYX_VERSION
#error "PYX_VERSION must be defined by the build"
#endif

namespace pyx {

std::string_view buildVersion() { return PYX_VERSION; }

}  // namespace pyx
