// Extra librdkafka properties for the Kafka consumer, as operators write them
// in the configuration ("kafka_options"): key=value pairs separated by ";".
// The configuration parses the text; the consumer applies the pairs and logs
// them. Plain values and functions; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace pyx {

struct KafkaOption {
  std::string key;
  std::string value;

  friend bool operator==(const KafkaOption&, const KafkaOption&) = default;
};

// Why an options text was refused. Its message names the piece by position,
// never by content: a mistyped piece may well hold a password.
struct KafkaOptionsError {
  std::string message;

  const std::string& description() const { return message; }
  friend bool operator==(const KafkaOptionsError&, const KafkaOptionsError&) = default;
};

// The pairs of `text` in order, e.g. "fetch.wait.max.ms=50; client.id=pit".
// Blanks around keys and values are trimmed and empty pieces are skipped,
// so "" gives no pairs. A value may hold "=" (the key ends at the first one).
// A piece without "=" or with an empty key refuses the whole text: half an
// operator's settings applied would be harder to notice than none. So does
// a property outside kafkaOptionAllowed(), or a SASL mechanism other than
// PLAIN and SCRAM.
std::expected<std::vector<KafkaOption>, KafkaOptionsError> parseKafkaOptions(std::string_view text);

// Whether the bridge lets an operator set this client property: security,
// credentials, TLS files, time-outs and fetch sizes. Properties that load a
// library or run a program (plugins, TLS engines, the Kerberos command, into
// which the principal and keytab are pasted) are never allowed, nor the ones
// the consumer sets itself (brokers, group, offset handling), which would
// send credentials elsewhere or lose its delivery guarantee.
bool kafkaOptionAllowed(std::string_view key);

// True when the property's value must stay out of logs: its key contains
// "password", "secret" or "key", in any letter case.
bool isSecretKafkaOption(std::string_view key);

}  // namespace pyx
