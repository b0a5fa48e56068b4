// The text people see for a caught failure: the exception's own what(), or
// "unknown error" for anything else (or nothing), without the bracketed
// error code and source location that Boost appends to its system errors
// ("Connection refused [system:111 at /usr/include/boost/...]"): the log
// and the status say what went wrong, not where in a library header. Used
// wherever failures cross from a component into a log line, a status field
// or an acknowledgement. Any thread.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace pyx {

std::string errorText(const std::exception_ptr& error);
std::string errorText(const std::exception& error);

// `text` without a trailing " [category:code]" or " [category:code at
// location]"; any other text as it is.
std::string withoutErrorLocation(std::string_view text);

}  // namespace pyx
