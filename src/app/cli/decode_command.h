// `pyx-bridge decode`: prints the messages the bridge would publish for
// update documents or Kafka envelopes, one console line each, so operators
// can inspect a feed without a broker. Called from main on the main thread.
#pragma once

#include <iosfwd>
#include <span>
#include <string_view>

namespace pyx {

// args are the words after "decode": "xml FILE..." or "kafka FILE", with
// optional "--session NAME" and "--root TOPIC" anywhere; "-" reads `in`.
// Returns the exit status: 0, 1 when an input failed, 2 on a usage error.
int runDecodeCommand(std::span<const std::string_view> args, std::istream& in, std::ostream& out,
                     std::ostream& err);

}  // namespace pyx
