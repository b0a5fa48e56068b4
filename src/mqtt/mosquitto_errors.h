// What libmosquitto's outcomes mean in words, for the connection state and
// the log: a broker's refusal by its reason code, the library's own return
// codes, and the reason inside an OpenSSL error line it logged. Used by
// MosquittoLink. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pyx {

// A CONNACK, PUBACK or SUBACK reason code of 128 or more (MQTT 5), as
// "connection refused: not authorized" for a CONNACK and as the bare reason
// ("not authorized") otherwise.
std::string connackRefusal(int reasonCode);
std::string reasonText(int reasonCode);

// A libmosquitto return code as text; MOSQ_ERR_ERRNO is told by
// `systemError`, the errno the call left.
std::string libraryError(int rc, int systemError);

// The reason in one of the library's error log lines: "host name
// verification failed" from "Error: host name verification failed.",
// "certificate verify failed" from "OpenSSL Error[0]: error:0A000086:SSL
// routines::certificate verify failed"; nothing for any other line.
std::optional<std::string> loggedReason(std::string_view logLine);

}  // namespace pyx
