// Feed server addresses given on the command line for replays:
// ftp://USER@HOST[:PORT]/PATH and sftp://USER@HOST[:PORT]/PATH. Used by the
// replay command; pure functions, any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pyx {

struct FeedUrl {
  enum class Scheme { ftp, sftp };
  Scheme scheme = Scheme::ftp;
  std::string user;
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  // As curl reads it: relative to the login folder ("feed" for .../feed), or
  // absolute when written with a second slash ("/srv/feed" for ...//srv/feed).
  // "." when the URL names no path.
  std::string path;

  friend bool operator==(const FeedUrl&, const FeedUrl&) = default;
};

// True when text looks like a URL of one of the two schemes, so the caller
// treats it as a server rather than a folder.
bool looksLikeFeedUrl(std::string_view text);

// The parts of the URL, percent-decoded. The user is required (the password
// never travels in the URL). Refuses control characters after decoding, a
// password in the URL, and a port outside 1..65535.
std::expected<FeedUrl, std::string> parseFeedUrl(std::string_view text);

}  // namespace pyx
