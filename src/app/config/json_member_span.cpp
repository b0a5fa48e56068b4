// A scanner over already-validated JSON: it only needs to skip strings and
// balanced values, never to judge them.
#include "app/config/json_member_span.h"

#include <boost/json/parse.hpp>
#include <string>

namespace pyx {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view text, std::size_t at) {
  while (at < text.size() && isSpace(text[at])) ++at;
  return at;
}

// Past the closing quote of the string opening at `at`.
std::optional<std::size_t> skipString(std::string_view text, std::size_t at) {
  // Starts one past the opening quote. A backslash skips the byte after it, so the escaped quote
  // in "a\"b" does not end the string; the scan returns the index just past the final quote.
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string gives nothing, and every caller turns that into nothing as well.
  return std::nullopt;
}

// Past the value starting at `at`.
std::optional<std::size_t> skipValue(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') return skipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // Depth counts the opening bracket itself, so it is 1 after it and reaching 0 marks the
    // matching close. Bracket kinds are not paired, because the text was already validated.
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') {
        const auto after = skipString(text, i);
        if (!after) return std::nullopt;
        // Strings are skipped whole so that a brace inside a string cannot change the depth. The
        // minus one offsets the loop's own increment.
        i = *after - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::nullopt;
  }
  // Numbers, true, false and null end at whitespace, a comma or a closing bracket.
  std::size_t i = at;
  while (i < text.size() && !isSpace(text[i]) && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// The key a string token spells, escapes decoded.
std::optional<std::string> keyOf(std::string_view token) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(token, ec);
  if (ec || !value.is_string()) return std::nullopt;
  return std::string(value.get_string());
}

}  // namespace

std::optional<JsonObjectLayout> jsonObjectLayout(std::string_view text, std::string_view key) {
  JsonObjectLayout layout;
  std::size_t at = skipSpace(text, 0);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  at = skipSpace(text, at + 1);
  while (at < text.size() && text[at] != '}') {
    if (text[at] != '"') return std::nullopt;
    const auto keyEnd = skipString(text, at);
    if (!keyEnd) return std::nullopt;
    const auto name = keyOf(text.substr(at, *keyEnd - at));
    if (!name) return std::nullopt;
    at = skipSpace(text, *keyEnd);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t valueBegin = skipSpace(text, at + 1);
    const auto valueEnd = skipValue(text, valueBegin);
    if (!valueEnd) return std::nullopt;
    if (*name == key) {
      // A repeated key keeps the span of its last occurrence but flags the object, and the writer
      // then re-serialises instead of editing in place.
      if (layout.member) layout.duplicated = true;
      layout.member = JsonMemberSpan{valueBegin, *valueEnd};
    }
    // Any member clears this, which tells an inserting writer to put a comma before its new
    // member.
    layout.empty = false;
    at = skipSpace(text, *valueEnd);
    if (at < text.size() && text[at] == ',') at = skipSpace(text, at + 1);
  }
  // Text that ends before the closing brace is not an object.
  if (at >= text.size()) return std::nullopt;
  layout.closingBrace = at;
  return layout;
}

}  // namespace pyx
