// Feed URL parsing.
#include "app/cli/feed_url.h"

#include <charconv>

namespace pyx {
namespace {

// Value of one hex digit in either case, or -1 when c is not one.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`. An escape needs two characters after the '%', so a trailing "%4" is
// refused. The lo digit is read only when hi is valid, which keeps the read inside the text.
std::expected<std::string, std::string> decode(std::string_view text, std::string_view what) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? hexValue(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected("bad percent escape in the " + std::string(what));
      // "%41" becomes 'A'. The control check that follows runs on the decoded byte, so "%0A" is
      // refused like a raw line break.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A decoded line break or NUL would end the command it is sent in.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::unexpected("control character in the " + std::string(what));
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Only a case-sensitive prefix test; parseFeedUrl does the real checking.
bool looksLikeFeedUrl(std::string_view text) { return text.starts_with("ftp://") || text.starts_with("sftp://"); }

// Each scheme's default port (21 or 22) is set first and replaced only by an explicit port.
std::expected<FeedUrl, std::string> parseFeedUrl(std::string_view text) {
  FeedUrl url;
  if (text.starts_with("ftp://")) {
    url.scheme = FeedUrl::Scheme::ftp;
    url.port = 21;
    text.remove_prefix(6);
  } else if (text.starts_with("sftp://")) {
    url.scheme = FeedUrl::Scheme::sftp;
    url.port = 22;
    text.remove_prefix(7);
  } else {
    return std::unexpected(std::string("not an ftp:// or sftp:// address"));
  }
  const auto slash = text.find('/');
  const std::string_view authority = text.substr(0, slash);
  const std::string_view rawPath = slash == std::string_view::npos ? std::string_view{} : text.substr(slash + 1);

  // The last '@' separates user from host, so a raw '@' in the user stays part of it; at == 0
  // means an empty user.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos || at == 0) return std::unexpected(std::string("the address needs USER@HOST"));
  const std::string_view userInfo = authority.substr(0, at);
  // Any ':' in the user part is refused rather than split off as a password.
  if (userInfo.find(':') != std::string_view::npos) {
    return std::unexpected(std::string("no password in the address: set PYX_FEED_PASSWORD instead"));
  }
  auto user = decode(userInfo, "user");
  if (!user) return std::unexpected(user.error());
  url.user = std::move(*user);

  std::string_view hostPort = authority.substr(at + 1);
  std::string_view portText;
  // Bracketed IPv6 literal: the host is what lies between the brackets, and after ']' only nothing
  // or ":PORT" is allowed.
  if (hostPort.starts_with('[')) {
    const auto close = hostPort.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("unclosed [ in the host"));
    url.host = std::string(hostPort.substr(1, close - 1));
    const auto rest = hostPort.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::unexpected(std::string("unexpected text after the host"));
      portText = rest.substr(1);
    }
  } else {
    // Without brackets the last colon starts the port, e.g. "h:2121" gives host "h" and port 2121.
    // With no colon, substr(0, npos) keeps the whole text as host.
    const auto colon = hostPort.rfind(':');
    url.host = std::string(hostPort.substr(0, colon));
    if (colon != std::string_view::npos) portText = hostPort.substr(colon + 1);
  }
  // The host is not percent-decoded; spaces and control characters in it are refused as written.
  if (url.host.empty()) return std::unexpected(std::string("the address has no host"));
  for (const char c : url.host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::unexpected(std::string("bad host"));
  }
  // A trailing ':' with nothing after it is still parsed, so it fails as bad port ''.
  if (!portText.empty() || hostPort.ends_with(':')) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars refuses signs and empty text. The end test refuses trailing junk such as "21x".
    // Zero and values above 65535 are out of range.
    if (ec != std::errc{} || end != portText.data() + portText.size() || port == 0 || port > 65535) {
      return std::unexpected("bad port '" + std::string(portText) + "'");
    }
    url.port = static_cast<std::uint16_t>(port);
  }

  auto path = decode(rawPath, "path");
  if (!path) return std::unexpected(path.error());
  // No path means the login folder ("."). Trailing slashes are dropped but a lone "/" is kept,
  // e.g. "feed//" becomes "feed".
  url.path = path->empty() ? "." : std::move(*path);
  while (url.path.size() > 1 && url.path.back() == '/') url.path.pop_back();
  return url;
}

}  // namespace pyx
