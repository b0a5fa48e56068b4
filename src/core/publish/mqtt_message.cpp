// Lossy UTF-8 decoding for printing payloads.
#include "core/publish/mqtt_message.h"

#include <string_view>

#include "core/base/utf8.h"

namespace pyx {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string toValidUtf8(std::string_view bytes) {
  std::string out;
  // Reserving the input size covers valid input exactly; replacements can need more, since each
  // writes three bytes.
  out.reserve(bytes.size());
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // A positive n is the length of a valid sequence to copy as is; otherwise -n bytes are skipped
    // and one U+FFFD stands for them.
    const int n = utf8Sequence(at + i, at + bytes.size());
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string MqttMessage::json() const { return toValidUtf8(payload); }

}  // namespace pyx
