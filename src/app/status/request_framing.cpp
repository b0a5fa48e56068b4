// The framing check of status server requests.
#include "app/status/request_framing.h"

#include <algorithm>

namespace pyx {
namespace {

namespace http = boost::beast::http;

// True when the value, with spaces and tabs trimmed at both ends, is "chunked" in any letter case:
// " Chunked " passes, and "gzip, chunked" or an empty value does not. Only the value is lowered,
// because the constant is already lowercase.
bool isChunked(std::string_view value) {
  const auto notSpace = [](char c) { return c != ' ' && c != '\t'; };
  const auto first = std::find_if(value.begin(), value.end(), notSpace);
  const auto last = std::find_if(value.rbegin(), value.rend(), notSpace).base();
  // An all-blank value leaves first at or past last and is refused before it is dereferenced.
  if (first >= last) return false;
  constexpr std::string_view kChunked = "chunked";
  const std::string_view word(&*first, static_cast<std::size_t>(last - first));
  return word.size() == kChunked.size() &&
         std::equal(word.begin(), word.end(), kChunked.begin(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

}  // namespace

// No Transfer-Encoding means a plain Content-Length or no body, which is accepted. The checks then
// run in order, and the first one that fails gives the reason.
std::optional<std::string_view> requestFramingProblem(const http::request_header<http::fields>& header) {
  const auto [first, last] = header.equal_range(http::field::transfer_encoding);
  if (first == last) return std::nullopt;
  if (std::next(first) != last) return "Transfer-Encoding sent more than once";
  if (!isChunked(first->value())) return "unsupported Transfer-Encoding";
  if (header.count(http::field::content_length) != 0) return "Transfer-Encoding with Content-Length";
  // Beast stores the version as major times ten plus minor, so 10 is HTTP/1.0.
  if (header.version() < 11) return "Transfer-Encoding in an HTTP/1.0 request";
  return std::nullopt;
}

}  // namespace pyx
