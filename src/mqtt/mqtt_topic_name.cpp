// Topic-name checks and log-safe topics.
#include "mqtt/mqtt_topic_name.h"

#include <cstddef>
#include <cstdio>

#include "core/publish/mqtt_message.h"

namespace pyx {

namespace {

// A topic's length travels in a two-byte field, so this is the largest possible.
constexpr std::size_t kMaxTopicBytes = 65535;
// Checked before each code point is appended, so a logged topic can overrun this by one sequence
// before the ellipsis.
constexpr std::size_t kMaxLoggedTopicBytes = 200;

// C0 controls, DEL and the C1 range.
bool isControl(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// U+FDD0..U+FDEF, plus every code point ending in FFFE or FFFF in any plane, e.g. U+1FFFE.
bool isNoncharacter(char32_t cp) { return (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE; }

// Length of the well-formed UTF-8 sequence at `at` and its code point, or a
// length of 0 when the bytes there are not well-formed.
std::pair<std::size_t, char32_t> decodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t cp = 0;
  if (lead < 0x80) return {1, lead};
  // Leads 0xC0 and 0xC1 could only start overlong two-byte forms, so only three- and four-byte
  // lengths need the overlong check below.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return {0, 0};
  }
  // A sequence cut off by the end of the text is malformed.
  if (text.size() - at < length) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (next & 0x3F);
  }
  // E0 80 80 decodes to 0, below 0x800, so it is refused as overlong.
  const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {length, cp};
}

}  // namespace

std::optional<std::string> topicNameProblem(std::string_view topic) {
  if (topic.empty()) return "topic is empty";
  if (topic.size() > kMaxTopicBytes) return "topic is longer than 65535 bytes";
  // Returns the first problem found; wildcards are checked per code point, so a multi-byte
  // sequence never matches them.
  for (std::size_t at = 0; at < topic.size();) {
    const auto [length, cp] = decodeAt(topic, at);
    if (length == 0) return "topic is not valid UTF-8";
    if (cp == U'+' || cp == U'#') return "topic contains a wildcard";
    if (isControl(cp)) return "topic contains a control character";
    if (isNoncharacter(cp)) return "topic contains a noncharacter";
    at += length;
  }
  return std::nullopt;
}

std::string loggableTopic(std::string_view topic) {
  const std::string valid = toValidUtf8(topic);
  std::string out;
  for (std::size_t at = 0; at < valid.size();) {
    if (out.size() >= kMaxLoggedTopicBytes) {
      out += "…";
      break;
    }
    const auto [length, cp] = decodeAt(valid, at);
    if (length == 0) break;  // cannot happen after toValidUtf8
    if (isControl(cp)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, cp < 0x80 ? "\\x%02X" : "\\u%04X", static_cast<unsigned>(cp));
      out += escape;
    } else {
      out.append(valid, at, length);
    }
    at += length;
  }
  return out;
}

}  // namespace pyx
