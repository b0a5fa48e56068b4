// Number readers and trimming for feed texts.
#include "core/feed/feed_values.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>
#include <string>

namespace pyx {
namespace {

locale_t cLocale() {
  // Created once and never freed: it lives as long as the process.
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Length of the white-space code point at the start of s, or 0.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (s.size() >= 2 && b0 == 0xC2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
  }
  if (s.size() >= 3) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // OGHAM SPACE MARK
    if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;  // EN QUAD..HAIR SPACE, LINE/PARAGRAPH SEPARATOR, NARROW NBSP
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // MEDIUM MATHEMATICAL SPACE
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // IDEOGRAPHIC SPACE
  }
  return 0;
}

// Length of the white-space code point at the end of s, or 0.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    const auto tail = s.substr(s.size() - n);
    // Only a lead byte can start a code point: skip continuation bytes.
    if ((static_cast<unsigned char>(tail[0]) & 0xC0) == 0x80) continue;
    return leadingSpace(tail) == n ? n : 0;
  }
  return 0;
}

}  // namespace

std::optional<std::int64_t> parseFeedInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseFeedReal(std::string_view text) {
  if (text.empty() || leadingSpace(text) != 0) return std::nullopt;
  // strtod needs a terminated string; feed numbers are short, so this stays
  // in the small-string buffer.
  const std::string copy(text);
  if (copy.size() != std::char_traits<char>::length(copy.c_str())) return std::nullopt;  // inner NUL
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(copy.c_str(), &end, cLocale());
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::string_view trimFeedText(std::string_view text) {
  while (const auto n = leadingSpace(text)) text.remove_prefix(n);
  while (const auto n = trailingSpace(text)) text.remove_suffix(n);
  return text;
}

}  // namespace pyx
