// Fuzzes the secrets-file reader: an accepted file's entries are valid UTF-8
// and survive a round trip (written back as a property list they read back
// the same, with nothing skipped); a refused file gets a short error text
// that names a line or a reason.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/config/secrets_plist.h"
#include "fuzz_check.h"

namespace {

std::string escaped(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Kept exactly: a raw CR would be read back as LF, a raw tab or LF is
      // fine but escaping them all keeps the rule simple.
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pyx::fuzz::check;
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const auto plist = pyx::parseSecretsPlist(xml);
  if (!plist) {
    const std::string& error = plist.error();
    check(error.starts_with("line ") || error == "top level is not a dict", "an error without a position", error);
    check(pyx::fuzz::isValidUtf8(error), "an error that is not UTF-8", error);
    return 0;
  }
  std::string again = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
  for (const auto& [key, value] : plist->entries) {
    check(pyx::fuzz::isValidUtf8(key) && pyx::fuzz::isValidUtf8(value), "an entry that is not UTF-8", key);
    again += "<key>" + escaped(key) + "</key><string>" + escaped(value) + "</string>\n";
  }
  again += "</dict></plist>\n";
  const auto reread = pyx::parseSecretsPlist(again);
  check(reread.has_value(), "the entries written back do not read", again);
  check(reread->entries == plist->entries, "the entries changed in a round trip", again);
  check(reread->skippedKeys.empty(), "a round trip skipped a key", again);
  return 0;
}
