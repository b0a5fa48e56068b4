// Whether a request to the status server's POST /start comes from the status
// page itself. Browsers send Origin (and Sec-Fetch-Site) with every POST, so
// a page on another site that tries to start the bridge is recognised and
// refused; a request with neither header (curl on the device) is not from a
// browser and is allowed. Used by the status server; pure, any thread.
#pragma once

#include <optional>
#include <string_view>

namespace pyx {

// The headers of one request, each absent when not sent. A header sent more
// than once is for the caller to refuse before asking.
struct OriginHeaders {
  std::optional<std::string_view> origin;
  std::optional<std::string_view> secFetchSite;
  std::optional<std::string_view> host;
};

// True when the request may start the bridge: Sec-Fetch-Site, when sent, is
// "same-origin", and Origin, when sent, is exactly "http://" + Host (host
// letters in any case), Host being a plain host[:port] as the browser was
// pointed at. A lookalike such as "http://127.0.0.1:8080.evil.example" for
// Host "127.0.0.1:8080", another port, https and "null" are refused.
bool isSameOriginRequest(const OriginHeaders& headers);

}  // namespace pyx
