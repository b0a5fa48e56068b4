// The operator's "kafka_options" text and the secret-key rule for logging.
#include "kafka/kafka_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pyx {
namespace {

TEST(KafkaOptions, ParsesPairsInOrder) {
  struct Case {
    std::string text;
    std::vector<KafkaOption> expected;
  };
  const Case cases[] = {
      {"", {}},
      {" ; ;;", {}},
      {"client.id=pit", {{"client.id", "pit"}}},
      {" fetch.wait.max.ms = 50 ;client.id=pit wall;",
       {{"fetch.wait.max.ms", "50"}, {"client.id", "pit wall"}}},
      // The key ends at the first "=": values may hold more.
      {"sasl.jaas=a=b==", {{"sasl.jaas", "a=b=="}}},
      {"debug=", {{"debug", ""}}},
      // A repeated key stays repeated: the last one applied wins.
      {"a=1;a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseKafkaOptions(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(KafkaOptions, RefusesAPieceThatIsNotAPairWithoutShowingIt) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"client.id=pit;sasl.password hunter2", "kafka option 2 is not key=value"},
      {"=x", "kafka option 1 has no key"},
      {"a=1;;  = 2", "kafka option 3 has no key"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseKafkaOptions(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().description(), c.message);
  }
}

TEST(KafkaOptions, SecretKeysAreTheOnesNamingAPasswordASecretOrAKey) {
  for (const char* key : {"sasl.password", "ssl.key.password", "sasl.oauthbearer.client.secret",
                          "ssl.keystore.location", "SASL.PASSWORD", "my.Secret"}) {
    EXPECT_TRUE(isSecretKafkaOption(key)) << key;
  }
  for (const char* key : {"client.id", "fetch.wait.max.ms", "sasl.username", "security.protocol", ""}) {
    EXPECT_FALSE(isSecretKafkaOption(key)) << key;
  }
}

}  // namespace
}  // namespace pyx
