// The operator's "kafka_options" text and the secret-key rule for logging.
#include "kafka/kafka_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pyx {
namespace {

// Each case gives a text and the pairs parseKafkaOptions must return for it, in written order.
// Blank pieces between semicolons yield nothing, and spaces around a key or value are trimmed
// while inner ones stay, so " fetch.wait.max.ms = 50 " becomes the pair ("fetch.wait.max.ms",
// "50") and "pit wall" keeps its space.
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
      {"sasl.password=a=b==", {{"sasl.password", "a=b=="}}},
      {"debug=", {{"debug", ""}}},
      // A repeated key stays repeated: the last one applied wins.
      {"debug=a;debug=b", {{"debug", "a"}, {"debug", "b"}}},
      {"sasl.mechanisms=SCRAM-SHA-512", {{"sasl.mechanisms", "SCRAM-SHA-512"}}},
  };
  for (const Case& c : cases) {
    const auto parsed = parseKafkaOptions(c.text);
    // ASSERT rather than EXPECT, because the dereference on the next line needs a parsed value.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Pieces are numbered from 1, blank ones included: in "client.id=a;;  = 2" the empty piece is
// number 2, so the keyless one is 3. The first refused piece is the one reported, so
// "sasl.kerberos.principal=a;id" names piece 1 even though "id" is not key=value. Messages quote
// the key but never the value.
TEST(KafkaOptions, RefusesMalformedPiecesAndPropertiesThatLoadRunOrRedirectWithoutShowingValues) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"client.id=pit;sasl.password hunter2", "kafka option 2 is not key=value"},
      {"=x", "kafka option 1 has no key"},
      {"client.id=a;;  = 2", "kafka option 3 has no key"},
      // What loads a library, runs a program or redirects the client.
      {"plugin.library.paths=/tmp/x.so", R"(kafka option 1 ("plugin.library.paths") is not a property the bridge allows)"},
      {"client.id=a; sasl.kerberos.kinit.cmd=id > /tmp/f",
       R"(kafka option 2 ("sasl.kerberos.kinit.cmd") is not a property the bridge allows)"},
      {"sasl.kerberos.principal=a;id", R"(kafka option 1 ("sasl.kerberos.principal") is not a property the bridge allows)"},
      {"ssl.engine.location=/tmp/e.so", R"(kafka option 1 ("ssl.engine.location") is not a property the bridge allows)"},
      {"bootstrap.servers=evil:9092", R"(kafka option 1 ("bootstrap.servers") is not a property the bridge allows)"},
      {"enable.auto.commit=false", R"(kafka option 1 ("enable.auto.commit") is not a property the bridge allows)"},
      {"sasl.mechanisms=GSSAPI", "kafka option 1 names a SASL mechanism other than PLAIN or SCRAM"},
      {"sasl.mechanism=OAUTHBEARER", "kafka option 1 names a SASL mechanism other than PLAIN or SCRAM"},
  };
  for (const Case& c : cases) {
    const auto parsed = parseKafkaOptions(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    // The whole description must match, so any stray value text in it fails the case.
    EXPECT_EQ(parsed.error().description(), c.message);
  }
}

// The match ignores case ("SASL.PASSWORD", "my.Secret") and covers a "key" inside a word, as in
// "ssl.keystore.location". Plain names such as "sasl.username" and the empty key are not secret.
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
