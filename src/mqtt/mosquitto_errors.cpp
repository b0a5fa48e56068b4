// Texts for libmosquitto's outcomes.
#include "mqtt/mosquitto_errors.h"

#include <mosquitto.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pyx {

namespace {

// The library's sentences ("The connection was lost.") read as the tail of
// a log line: no capital, no full stop. A leading acronym (TLS) stays.
std::string asClause(std::string text) {
  while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
  const std::size_t wordEnd = std::min(text.find(' '), text.size());
  bool acronym = wordEnd > 1;
  for (std::size_t i = 0; i < wordEnd && acronym; ++i) acronym = std::isupper(static_cast<unsigned char>(text[i])) != 0;
  if (!text.empty() && !acronym) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

std::string reasonText(int reasonCode) {
  // The library names reasons in title case ("Bad User Name or Password").
  std::string text = mosquitto_reason_string(reasonCode);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string connackRefusal(int reasonCode) { return "connection refused: " + reasonText(reasonCode); }

std::string libraryError(int rc, int systemError) {
  if (rc == MOSQ_ERR_ERRNO) return asClause(std::strerror(systemError));
  if (rc == MOSQ_ERR_EAI) return "host name lookup failed";
  return asClause(mosquitto_strerror(rc));
}

std::optional<std::string> loggedReason(std::string_view logLine) {
  if (logLine.starts_with("OpenSSL Error")) {
    // error:CODE:LIBRARY:FUNCTION:REASON; the function is empty in OpenSSL 3.
    const std::size_t at = logLine.rfind(':');
    if (at == std::string_view::npos || at + 1 >= logLine.size()) return std::nullopt;
    return std::string(logLine.substr(at + 1));
  }
  constexpr std::string_view kError = "Error: ";
  if (!logLine.starts_with(kError) || logLine.size() == kError.size()) return std::nullopt;
  return asClause(std::string(logLine.substr(kError.size())));
}

}  // namespace pyx
