// Feed URLs for replays.
#include "app/cli/feed_url.h"

#include <gtest/gtest.h>

namespace pyx {
namespace {

// Checks that parseFeedUrl turns accepted addresses into scheme, user, host, port and path. A
// missing port becomes 21 for ftp and 22 for sftp, and a missing path becomes ".". A doubled
// leading slash keeps an absolute path, and a trailing slash is dropped. Percent escapes are
// decoded in user and path, and IPv6 brackets are stripped from the host.
TEST(FeedUrl, Parses) {
  using S = FeedUrl::Scheme;
  const std::vector<std::pair<std::string, FeedUrl>> good = {
      {"ftp://timing@127.0.0.1/feed/changes", {S::ftp, "timing", "127.0.0.1", 21, "feed/changes"}},
      {"ftp://timing@127.0.0.1:2121//srv/feed/", {S::ftp, "timing", "127.0.0.1", 2121, "/srv/feed"}},
      {"sftp://t%40x@[::1]:2222/changes", {S::sftp, "t@x", "::1", 2222, "changes"}},
      {"sftp://t@localhost", {S::sftp, "t", "localhost", 22, "."}},
      {"ftp://u@h/a%20b", {S::ftp, "u", "h", 21, "a b"}},
  };
  for (const auto& [text, url] : good) {
    const auto got = parseFeedUrl(text);
    // Stops this address's checks before *got would be read from an error result.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error();
    EXPECT_EQ(*got, url) << text;
  }
}

// Each rejected address must give exactly this message, including escapes that decode to control
// characters and ports 0, 70000 and empty.
TEST(FeedUrl, Refuses) {
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"http://u@h/x", "not an ftp:// or sftp:// address"},
      {"ftp://h/x", "the address needs USER@HOST"},
      {"ftp://u:pw@h/x", "no password in the address: set PYX_FEED_PASSWORD instead"},
      {"ftp://u@h/x%0D%0ADELE y", "control character in the path"},
      {"ftp://u@h:0/x", "bad port '0'"},
      {"ftp://u@h:70000/x", "bad port '70000'"},
      {"ftp://u@h:/x", "bad port ''"},
      {"ftp://u@/x", "the address has no host"},
      {"ftp://u@h/x%2", "bad percent escape in the path"},
  };
  for (const auto& [text, error] : bad) {
    const auto got = parseFeedUrl(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error(), error) << text;
  }
  EXPECT_TRUE(looksLikeFeedUrl("sftp://x"));
  EXPECT_FALSE(looksLikeFeedUrl("./ftp://x"));
}

}  // namespace
}  // namespace pyx
