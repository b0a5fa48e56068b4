// Number readers shared by both feed decoders. Both feeds write numbers as
// text with the same rules, so the XML parser and the Kafka decoder convert
// them here. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pyx {

// The whole text as a signed 64-bit integer: an optional single "+" or "-",
// then one or more ASCII digits, nothing else. Absent on any other character
// or on overflow.
std::optional<std::int64_t> parseFeedInteger(std::string_view text);

// The whole text as a double by strtod's rules in the C locale, whatever the
// process locale is (decimal point ".", exponents, inf/nan and hex forms).
// Absent when strtod does not consume every byte; leading white space is
// refused too, because strtod would silently skip it.
std::optional<double> parseFeedReal(std::string_view text);

// The text with white space and line breaks removed at both ends: Unicode
// space separators, TAB, LF, VT, FF, CR, NEL, LINE and PARAGRAPH SEPARATOR.
// The result views into the input.
std::string_view trimFeedText(std::string_view text);

}  // namespace pyx
