// Parsing the "kafka_options" text and telling secret properties apart.
#include "kafka/kafka_options.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace pyx {
namespace {

// The four characters treated as blanks by trim(); other whitespace, such as a vertical tab, stays
// part of a key or value.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Sorted, for the binary search.
constexpr std::array<std::string_view, 53> kAllowed = {
    "api.version.request",
    "api.version.request.timeout.ms",
    "auto.commit.interval.ms",
    "broker.address.family",
    "broker.version.fallback",
    "check.crcs",
    "client.id",
    "client.rack",
    "debug",
    "enable.ssl.certificate.verification",
    "fetch.error.backoff.ms",
    "fetch.max.bytes",
    "fetch.message.max.bytes",
    "fetch.min.bytes",
    "fetch.wait.max.ms",
    "group.instance.id",
    "heartbeat.interval.ms",
    "isolation.level",
    "log.connection.close",
    "max.partition.fetch.bytes",
    "max.poll.interval.ms",
    "message.max.bytes",
    "metadata.max.age.ms",
    "partition.assignment.strategy",
    "queued.max.messages.kbytes",
    "queued.min.messages",
    "receive.message.max.bytes",
    "reconnect.backoff.max.ms",
    "reconnect.backoff.ms",
    "retry.backoff.ms",
    "sasl.mechanism",
    "sasl.mechanisms",
    "sasl.password",
    "sasl.username",
    "security.protocol",
    "session.timeout.ms",
    "socket.connection.setup.timeout.ms",
    "socket.keepalive.enable",
    "socket.nagle.disable",
    "socket.receive.buffer.bytes",
    "socket.send.buffer.bytes",
    "socket.timeout.ms",
    "ssl.ca.location",
    "ssl.certificate.location",
    "ssl.cipher.suites",
    "ssl.crl.location",
    "ssl.curves.list",
    "ssl.endpoint.identification.algorithm",
    "ssl.key.location",
    "ssl.key.password",
    "ssl.keystore.location",
    "ssl.keystore.password",
    "topic.metadata.refresh.interval.ms",
};
// binary_search in kafkaOptionAllowed() is only correct on a sorted array, so adding a name out of
// order stops the build instead of silently making it unfindable.
static_assert(std::is_sorted(kAllowed.begin(), kAllowed.end()));

// GSSAPI runs the Kerberos command and OAUTHBEARER may fetch tokens from a
// web address: only the mechanisms that send a name and a password remain.
bool mechanismAllowed(std::string_view value) {
  // Exact, case-sensitive comparison: "plain" or "SCRAM-SHA-1" are refused.
  constexpr std::array<std::string_view, 3> kMechanisms = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};
  return std::find(kMechanisms.begin(), kMechanisms.end(), value) != kMechanisms.end();
}

}  // namespace

bool kafkaOptionAllowed(std::string_view key) {
  // Exact, case-sensitive match against kAllowed, so "Client.Id" or a key with inner blanks is
  // refused.
  return std::binary_search(kAllowed.begin(), kAllowed.end(), key);
}

std::expected<std::vector<KafkaOption>, KafkaOptionsError> parseKafkaOptions(std::string_view text) {
  std::vector<KafkaOption> options;
  // Counts every piece from 1, empty ones included, so in "a=1;;b" the piece without "=" is
  // reported as option 3.
  std::size_t position = 0;
  while (!text.empty()) {
    // With no ';' left, find() gives npos and the piece runs to the end of the text.
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view piece = trim(text.substr(0, end));
    // The clamp keeps end + 1 from passing the end when the last piece has no ';'. A trailing ';'
    // leaves the text empty and ends the loop, so it adds no empty piece to the count.
    text.remove_prefix(std::min(end + 1, text.size()));
    ++position;
    if (piece.empty()) continue;

    // Only the first '=' splits, so "sasl.password=a=b" keeps "a=b" as the value.
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      return std::unexpected(
          KafkaOptionsError{"kafka option " + std::to_string(position) + " is not key=value"});
    }
    const std::string_view key = trim(piece.substr(0, equals));
    if (key.empty()) {
      return std::unexpected(KafkaOptionsError{"kafka option " + std::to_string(position) + " has no key"});
    }
    // The value may be empty ("client.id=" passes); only the key has to be non-empty.
    const std::string_view value = trim(piece.substr(equals + 1));
    // The key is a property name, never a secret: naming it helps the
    // operator find the piece.
    if (!kafkaOptionAllowed(key)) {
      return std::unexpected(KafkaOptionsError{"kafka option " + std::to_string(position) + " (\"" +
                                               std::string(key) + "\") is not a property the bridge allows"});
    }
    // The prefix test covers both "sasl.mechanism" and "sasl.mechanisms", so neither spelling can
    // bring in another mechanism.
    if (key.starts_with("sasl.mechanism") && !mechanismAllowed(value)) {
      return std::unexpected(KafkaOptionsError{"kafka option " + std::to_string(position) +
                                               " names a SASL mechanism other than PLAIN or SCRAM"});
    }
    options.push_back({std::string(key), std::string(value)});
  }
  return options;
}

bool isSecretKafkaOption(std::string_view key) {
  // Lower-cases a copy, passing each char as unsigned char because std::tolower is undefined for
  // negative values. "SASL.Password" thus matches "password".
  std::string lower(key);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 3> kMarks = {"password", "secret", "key"};
  // A plain substring test: "ssl.key.location" and "ssl.keystore.location" contain "key" and count
  // as secret, as do "sasl.password" and "ssl.key.password".
  return std::ranges::any_of(kMarks,
                             [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

}  // namespace pyx
