// The text people see for a caught failure: the exception's own what(), or
// "unknown error" for anything else (or nothing). Used where failures cross
// from a component into a log line or a status field. Any thread.
#pragma once

#include <exception>
#include <string>

namespace pyx {

std::string errorText(const std::exception_ptr& error);

}  // namespace pyx
