// Reads a decimal integer that must be the whole text: the configuration's
// numeric settings and the numbers in FTP replies both do. Pure function,
// any thread.
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace pyx {

// Decimal digits after an optional "+", or "-" when `allowMinus`; none on
// anything else, on overflow of T, and for a negative unsigned T.
template <class T>
std::optional<T> parseInteger(std::string_view text, bool allowMinus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (allowMinus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a leading minus itself; the sign was handled above.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if constexpr (std::is_signed_v<T>) {
      if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1) return std::nullopt;
      return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
    } else {
      return std::nullopt;
    }
  }
  if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(magnitude);
}

}  // namespace pyx
