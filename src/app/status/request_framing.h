// Whether the status server can tell where a request's body ends. A request
// whose framing two HTTP readers could judge differently (a proxy in front
// and this server) would let one request hide another behind it, so
// anything but a plain Content-Length or a single "chunked" is refused and
// the connection closed. Used by the status server on each request header;
// pure, any thread.
#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace pyx {

// Why the framing of `header` is refused, or nothing when it is plain:
// Transfer-Encoding sent more than once, naming anything but one "chunked"
// (letters in any case), sent with Content-Length, or sent by an HTTP/1.0
// client, which cannot use it.
std::optional<std::string_view> requestFramingProblem(
    const boost::beast::http::request_header<boost::beast::http::fields>& header);

}  // namespace pyx
