// The same-origin check of POST /start.
#include "app/status/status_origin.h"

#include <algorithm>

namespace pyx {
namespace {

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

// Host names, IPv4 and bracketed IPv6 literals, and a port: nothing that
// could carry a path, user info or a second authority.
bool isPlainHost(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == ':' || c == '[' || c == ']';
  });
}

}  // namespace

bool isSameOriginRequest(const OriginHeaders& headers) {
  if (headers.secFetchSite && *headers.secFetchSite != "same-origin") return false;
  if (!headers.origin) return true;
  if (!headers.host || !isPlainHost(*headers.host)) return false;
  constexpr std::string_view kScheme = "http://";
  const std::string_view origin = *headers.origin;
  return origin.starts_with(kScheme) && equalsIgnoringCase(origin.substr(kScheme.size()), *headers.host);
}

}  // namespace pyx
