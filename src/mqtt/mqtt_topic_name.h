// Which topic names the broker client lets through, and how a topic appears
// in a log line. Used by MqttClientPublisher before every publish; pure
// functions, any thread.
//
// Under MQTT 3.1.1 a broker answers a bad topic name by closing the whole
// connection, which would take every other message in flight with it, so a
// bad name is refused here and only that one message is lost.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pyx {

// Why `topic` cannot be published, or nothing when it can. Refused: the
// empty name, names over 65535 bytes, wildcards ("+", "#"), bytes that are
// not well-formed UTF-8 (overlong forms and surrogates included), control
// characters (U+0000-U+001F, U+007F-U+009F) and noncharacters, all of which
// make a broker drop the connection.
std::optional<std::string> topicNameProblem(std::string_view topic);

// `topic` made safe for a one-line log entry: invalid UTF-8 becomes U+FFFD,
// control characters become \xNN or \u00NN escapes, and anything beyond about
// 200 bytes is cut at a character boundary and marked with "…".
std::string loggableTopic(std::string_view topic);

}  // namespace pyx
