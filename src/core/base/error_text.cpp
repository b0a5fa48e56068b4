// The text of a caught failure.
#include "core/base/error_text.h"

#include <cctype>

namespace pyx {
namespace {

// "category:code", the start of what Boost writes between the brackets:
// a lower-case name (letters, digits, '_', '.', '-') and a signed number.
bool isErrorCode(std::string_view text) {
  const std::size_t colon = text.find(':');
  // An empty category (colon first) or no colon at all is not a code.
  if (colon == 0 || colon == std::string_view::npos) return false;
  for (const char c : text.substr(0, colon)) {
    const auto u = static_cast<unsigned char>(c);
    if (!std::islower(u) && !std::isdigit(u) && c != '_' && c != '.' && c != '-') return false;
  }
  std::string_view number = text.substr(colon + 1);
  // One leading minus is allowed; a lone "-" leaves nothing and is rejected below.
  if (!number.empty() && number.front() == '-') number.remove_prefix(1);
  if (number.empty()) return false;
  for (const char c : number) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string withoutErrorLocation(std::string_view text) {
  if (!text.ends_with(']')) return std::string(text);
  // The last " [" is taken, so earlier brackets in the message itself do not matter.
  const std::size_t open = text.rfind(" [");
  if (open == std::string_view::npos) return std::string(text);
  // The text between " [" and the final "]"; for "Connection refused [system:111 at /x]", open is
  // 18 and inside is "system:111 at /x".
  std::string_view inside = text.substr(open + 2, text.size() - open - 3);
  if (const std::size_t at = inside.find(" at "); at != std::string_view::npos) inside = inside.substr(0, at);
  // Brackets holding anything else, such as "[note]", are part of the message and stay.
  if (!isErrorCode(inside)) return std::string(text);
  return std::string(text.substr(0, open));
}

std::string errorText(const std::exception& error) { return withoutErrorLocation(error.what()); }

std::string errorText(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    // Rethrowing is the only way to learn whether the pointer holds a std::exception.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorText(e);
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace pyx
