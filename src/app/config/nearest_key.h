// The known setting key an unknown one was most likely meant to be, for the
// configuration loader's "did you mean" hint. Pure; any thread.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace pyx {

// The key of `known` closest to `typed` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours, letter case ignored),
// when it is close enough to be a slip rather than another word; ties go to
// the first in order.
std::optional<std::string> nearestKey(std::string_view typed, const std::set<std::string, std::less<>>& known);

}  // namespace pyx
