// The name a later archive of a feed folder is expected to have, from the
// name of one already there: feed servers number their archives in one
// fixed form (the same text around the number, the number padded to a fixed
// width). The archive folder uses it to look for the next archives by name
// instead of listing the folder. Pure: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pyx {

// `sample` with its version number replaced by `version`, zero-padded to
// the width the number has in `sample`. Nothing when `sample` is not an
// update archive's name or `version` is negative.
std::optional<std::string> archiveNameFor(std::string_view sample, std::int64_t version);

}  // namespace pyx
