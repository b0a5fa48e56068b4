// Control command parser: documents in, envelopes or exact errors out; names
// and error descriptions as acknowledgements carry them.
#include "core/control/control_command_parser.h"

#include <gtest/gtest.h>

#include <charconv>
#include <expected>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/publish/topic_mapper.h"

namespace pyx {
namespace {

using Outcome = std::expected<ControlEnvelope, ControlError>;
using Config = std::map<std::string, std::string>;

// Builds the expected success; the id defaults to absent, which differs from an empty-string id.
Outcome ok(ControlCommand command, std::optional<std::string> id = std::nullopt) {
  return ControlEnvelope{.id = std::move(id), .command = std::move(command)};
}
// Failures are compared as std::unexpected values, so the error kind and any payload must both
// match.
Outcome fails(ControlError error) { return std::unexpected(std::move(error)); }
Outcome badArgument(std::string message) { return fails(ControlError::badArgument(std::move(message))); }

// Readable form of an outcome for failure messages; the test compares the
// values themselves.
std::string show(const Outcome& outcome) {
  // A failed outcome shows only its error description.
  if (!outcome) return "error " + outcome.error().description();
  std::ostringstream out;
  out << "id=" << outcome->id.value_or("<none>") << " " << outcome->command.name();
  const auto& value = outcome->command.value;
  if (const auto* c = std::get_if<ControlCommand::JoinWifi>(&value)) {
    out << " ssid=" << c->ssid << " password=" << c->password;
  } else if (const auto* c = std::get_if<ControlCommand::SetPrimary>(&value)) {
    // The primary source prints through rawValue, the same text form that set_primary accepts.
    out << " " << rawValue(c->source);
  } else if (const auto* c = std::get_if<ControlCommand::SetSession>(&value)) {
    out << " " << c->name;
  } else if (const auto* c = std::get_if<ControlCommand::SetPollInterval>(&value)) {
    char buffer[32];
    // to_chars with no format gives the shortest text that reads back as the same double; the view
    // runs from the buffer start to the end pointer it returns, so no terminator is needed.
    out << " " << std::string_view(buffer, std::to_chars(buffer, buffer + sizeof buffer, c->seconds).ptr);
  } else if (const auto* c = std::get_if<ControlCommand::SetLogLevel>(&value)) {
    out << " " << c->level;
  } else if (const auto* c = std::get_if<ControlCommand::SetConfig>(&value)) {
    // Config entries print bracketed so that empty names or values stay visible.
    for (const auto& [name, text] : c->entries) out << " [" << name << "]=[" << text << "]";
  }
  return out.str();
}

struct Case {
  std::string document;
  Outcome expected;
};

void expectParses(const std::vector<Case>& cases) {
  const ControlCommandParser parser;
  for (const Case& c : cases) {
    const Outcome actual = parser.parse(c.document);
    // Compares with == and prints both sides through show, so a mismatch reports the parsed
    // command and its arguments in readable form.
    EXPECT_TRUE(actual == c.expected) << "document: " << c.document << "\n  got:      " << show(actual)
                                      << "\n  expected: " << show(c.expected);
  }
}

// Malformed means the text is not one well-formed JSON object: empty input, scalars, arrays,
// truncation, trailing data, trailing commas, comments, invalid UTF-8 or out-of-range numbers. A
// readable object with no string cmd at the top level gives missingCommand instead.
TEST(ControlCommandParser, UnreadableDocuments) {
  const Outcome malformed = fails(ControlError::malformedJSON());
  const Outcome missing = fails(ControlError::missingCommand());
  expectParses({
      {"", malformed},
      {"restart", malformed},
      {"42", malformed},
      {R"("restart")", malformed},
      {"null", malformed},
      {R"([{"cmd":"restart"}])", malformed},
      {R"({"cmd":"rest)", malformed},
      {R"({"cmd":"restart"} x)", malformed},
      {R"({"cmd":"restart",})", malformed},
      {R"({"cmd":"restart"} // trailing comment)", malformed},
      {"{\"cmd\":\"restart\",\"note\":\"\xff\"}", malformed},  // not UTF-8
      // A number beyond the range of a double, wherever it sits.
      {R"({"cmd":"set_poll_interval","args":{"seconds":1e400}})", malformed},
      {R"({"cmd":"restart","args":{"x":[-1e999]}})", malformed},
      {R"({}))", malformed},
      {"{}", missing},
      {R"({"cmd":5})", missing},
      {R"({"cmd":null})", missing},
      {R"({"cmd":["restart"]})", missing},
      {R"({"id":"a1"})", missing},
      {R"({"CMD":"restart"})", missing},
      {R"({"args":{"cmd":"restart"}})", missing},
  });
}

TEST(ControlCommandParser, DeepNestingIsRefusedNotFollowed) {
  const std::string deep =
      R"({"cmd":"restart","args":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  EXPECT_EQ(ControlCommandParser().parse(deep), fails(ControlError::malformedJSON()));
}

TEST(ControlCommandParser, DocumentSizeLimit) {
  const std::string command = R"({"cmd":"restart"})";
  const std::size_t limit = ControlCommandParser::kMaxDocumentBytes;
  EXPECT_EQ(limit, 65536u);
  // The 17-byte command padded with 65519 spaces is exactly 65536 bytes; trailing whitespace is
  // allowed, so it still parses as restart.
  std::string atLimit = command + std::string(limit - command.size(), ' ');
  EXPECT_EQ(ControlCommandParser().parse(atLimit), ok(ControlCommand::restart()));
  // One more byte makes 65537, one past the limit, and the error carries the limit itself, not the
  // document's size.
  atLimit += ' ';
  EXPECT_EQ(ControlCommandParser().parse(atLimit), fails(ControlError::documentTooLarge(limit)));
}

TEST(ControlCommandParser, EnvelopeAndCommandsWithoutArguments) {
  expectParses({
      {R"({"cmd":"restart"})", ok(ControlCommand::restart())},
      {R"( {"cmd":"reconnect","id":"a/b"} )", ok(ControlCommand::reconnect(), "a/b")},
      {R"({"id":"","cmd":"resend_snapshot"})", ok(ControlCommand::resendSnapshot(), "")},
      // Non-string ids count as absent, non-object args as empty.
      {R"({"cmd":"restart","id":42})", ok(ControlCommand::restart())},
      {R"({"cmd":"restart","id":null,"args":[1,2]})", ok(ControlCommand::restart())},
      {R"({"cmd":"restart","args":"x","extra":{"y":1}})", ok(ControlCommand::restart())},
      // A repeated member counts by its last occurrence.
      {R"({"cmd":"restart","cmd":"reconnect","id":"1","id":"2"})", ok(ControlCommand::reconnect(), "2")},
      // Names match exactly; anything else is an unknown command, as received.
      {R"({"cmd":"Restart"})", ok(ControlCommand::unknown("Restart"))},
      {R"({"cmd":"","id":"7"})", ok(ControlCommand::unknown(""), "7")},
      {R"({"cmd":"reboot","args":{"now":true}})", ok(ControlCommand::unknown("reboot"))},
      {R"({"cmd":"restart "})", ok(ControlCommand::unknown("restart "))},
  });
}

TEST(ControlCommandParser, ArgumentsOfEachCommand) {
  // Built from the same limit the parser uses, so this expected text follows any change to
  // kMaxSessionLevelBytes.
  const std::string tooLongSession = "session name too long: its topic level would exceed " +
                                     std::to_string(TopicMapper::kMaxSessionLevelBytes) + " bytes";
  expectParses({
      {R"({"cmd":"join_wifi","args":{"ssid":"Paddock","password":"s3cret"}})",
       ok(ControlCommand::joinWifi("Paddock", "s3cret"))},
      {R"({"cmd":"join_wifi","args":{"ssid":"Paddock"}})", ok(ControlCommand::joinWifi("Paddock", ""))},
      {R"({"cmd":"join_wifi","args":{"ssid":"Paddock","password":1234}})",
       ok(ControlCommand::joinWifi("Paddock", ""))},
      {R"({"cmd":"join_wifi","args":{"ssid":"","password":"x"}})", badArgument("ssid required")},
      {R"({"cmd":"join_wifi","args":{"ssid":7}})", badArgument("ssid required")},
      {R"({"cmd":"join_wifi","id":"1"})", badArgument("ssid required")},

      {R"({"cmd":"set_primary","args":{"source":"kafka"}})", ok(ControlCommand::setPrimary(FeedKind::kafka))},
      {R"({"cmd":"set_primary","args":{"source":"ftp"}})", ok(ControlCommand::setPrimary(FeedKind::ftp))},
      {R"({"cmd":"set_primary","args":{"source":"FTP"}})", badArgument("source must be 'kafka' or 'ftp'")},
      {R"({"cmd":"set_primary","args":{"source":"sftp"}})", badArgument("source must be 'kafka' or 'ftp'")},
      {R"({"cmd":"set_primary","args":{"source":1}})", badArgument("source must be 'kafka' or 'ftp'")},
      {R"({"cmd":"set_primary"})", badArgument("source must be 'kafka' or 'ftp'")},

      {R"({"cmd":"set_session","args":{"name":"Qualifying 2"}})",
       ok(ControlCommand::setSession("Qualifying 2"))},
      {R"({"cmd":"set_session","args":{"name":""}})", badArgument("name required")},
      {R"({"cmd":"set_session","args":{"session":"Race"}})", badArgument("name required")},
      // The name is a level of every timing topic: one that would push them
      // past what a broker takes is refused now, not at the next launch.
      {R"({"cmd":"set_session","args":{"name":")" + std::string(TopicMapper::kMaxSessionLevelBytes, 'a') + "\"}}",
       ok(ControlCommand::setSession(std::string(TopicMapper::kMaxSessionLevelBytes, 'a')))},
      {R"({"cmd":"set_session","args":{"name":")" + std::string(TopicMapper::kMaxSessionLevelBytes + 1, 'a') +
           "\"}}",
       badArgument(tooLongSession)},
      {R"({"cmd":"set_session","args":{"name":")" + std::string(60000, 'a') + "\"}}", badArgument(tooLongSession)},
      {R"({"cmd":"set_config","args":{"session":")" + std::string(60000, 'a') + "\"}}", badArgument(tooLongSession)},

      {R"({"cmd":"set_log_level","args":{"level":"debug"}})", ok(ControlCommand::setLogLevel("debug"))},
      {R"({"cmd":"set_log_level","args":{"level":""}})", badArgument("level required")},
      {R"({"cmd":"set_log_level","args":{"level":3}})", badArgument("level required")},
  });
}

TEST(ControlCommandParser, PollIntervalSeconds) {
  const auto seconds = [](const std::string& value) {
    // Every document here carries id 42, so success also checks that the id survives next to the
    // seconds argument.
    return R"({"cmd":"set_poll_interval","id":"42","args":{"seconds":)" + value + "}}";
  };
  const auto interval = [](double value) { return ok(ControlCommand::setPollInterval(value), "42"); };
  // Every refusal here gives the same message, whether the value is zero, negative, underflowing,
  // the wrong type or missing.
  const Outcome refused = badArgument("seconds must be > 0");
  expectParses({
      {seconds("2"), interval(2)},
      {seconds("0.25"), interval(0.25)},
      {seconds("2.5e-1"), interval(0.25)},
      {seconds("true"), interval(1)},
      {seconds("18446744073709551615"), interval(18446744073709551615.0)},
      {seconds("5e-324"), interval(5e-324)},
      {seconds(R"("2")"), refused},
      {seconds("0"), refused},
      {seconds("-0.0"), refused},
      {seconds("-1"), refused},
      {seconds("-9223372036854775808"), refused},
      {seconds("1e-400"), refused},  // reads as 0
      {seconds("false"), refused},
      {seconds("null"), refused},
      {seconds("[2]"), refused},
      {R"({"cmd":"set_poll_interval","args":{"secs":2}})", refused},
  });
}

TEST(ControlCommandParser, ConfigEntries) {
  // Null values are dropped before counting, so an object of only nulls, like a missing, empty or
  // non-object args, has no keys.
  const Outcome empty = badArgument("set_config needs at least one key");
  expectParses({
      {R"({"cmd":"set_config"})", empty},
      {R"({"cmd":"set_config","args":{}})", empty},
      {R"({"cmd":"set_config","args":{"a":null,"b":null}})", empty},
      {R"({"cmd":"set_config","args":["session","x"]})", empty},
      {R"({"cmd":"set_config","args":{"ftp_eth_only":true,"session":"Race 1","kafka_topic":null}})",
       ok(ControlCommand::setConfig(Config{{"ftp_eth_only", "1"}, {"session", "Race 1"}}))},
      {R"({"cmd":"set_config","args":{"off":false,"port":1883,"neg":-2,"big":18446744073709551615,)"
       R"("whole":2.0,"minusZero":-0.0,"frac":0.25,"tiny":1e-7,"huge":1e21,"same":"a","same":"b"}})",
       ok(ControlCommand::setConfig(Config{{"off", "0"},
                                           {"port", "1883"},
                                           {"neg", "-2"},
                                           {"big", "18446744073709551615"},
                                           {"whole", "2"},
                                           {"minusZero", "0"},
                                           {"frac", "0.25"},
                                           {"tiny", "1e-07"},
                                           {"huge", "1e+21"},
                                           {"same", "b"}}))},
      // Names are taken as they come; structured values keep their JSON text.
      {R"({"cmd":"set_config","args":{"":"x","list":[1,"a/b"],"map":{"k":null}}})",
       ok(ControlCommand::setConfig(Config{{"", "x"}, {"list", R"([1,"a/b"])"}, {"map", R"({"k":null})"}}))},
  });
}

TEST(ControlCommand, Names) {
  // Each command reports its wire name; an unknown command reports the name it was parsed with.
  const std::vector<std::pair<ControlCommand, std::string>> names = {
      {ControlCommand::joinWifi("a", "b"), "join_wifi"},
      {ControlCommand::setPrimary(FeedKind::ftp), "set_primary"},
      {ControlCommand::setSession("s"), "set_session"},
      {ControlCommand::setPollInterval(1), "set_poll_interval"},
      {ControlCommand::setLogLevel("info"), "set_log_level"},
      {ControlCommand::setConfig({{"a", "b"}}), "set_config"},
      {ControlCommand::unknown("Reboot now"), "Reboot now"},
      {ControlCommand::restart(), "restart"},
      {ControlCommand::reconnect(), "reconnect"},
      {ControlCommand::resendSnapshot(), "resend_snapshot"},
  };
  for (const auto& [command, name] : names) EXPECT_EQ(command.name(), name);

  // Equality compares the payload, not just the kind: 2 and 2.5 seconds differ.
  EXPECT_NE(ControlCommand::setPollInterval(2), ControlCommand::setPollInterval(2.5));
  EXPECT_NE(ControlCommand::restart(), ControlCommand::reconnect());
  // An unknown command named restart is not the restart command, even though both report the same
  // name.
  EXPECT_NE(ControlCommand::unknown("restart"), ControlCommand::restart());
}

TEST(ControlError, Descriptions) {
  // Plain errors print their kind; a badArgument prints its message quoted, with any double quotes
  // inside escaped.
  const std::vector<std::pair<ControlError, std::string>> descriptions = {
      {ControlError::malformedJSON(), "malformedJSON"},
      {ControlError::missingCommand(), "missingCommand"},
      {ControlError::documentTooLarge(65536), "documentTooLarge(65536)"},
      {ControlError::badArgument("seconds must be > 0"), R"(badArgument("seconds must be > 0"))"},
      {ControlError::badArgument("source must be 'kafka' or 'ftp'"),
       R"(badArgument("source must be 'kafka' or 'ftp'"))"},
      {ControlError::badArgument(""), R"(badArgument(""))"},
      // An unknown command's name comes from outside: quotes, backslashes and
      // control characters must not break the quoted form.
      {ControlError::badArgument("unknown command 'a\"b\\c\n\t\r\x01\x1f\x7f'"),
       R"(badArgument("unknown command 'a\"b\\c\n\t\r\u{1}\u{1f}\u{7f}'"))"},
      {ControlError::badArgument("unknown command 'Zürich—1'"),
       R"(badArgument("unknown command 'Zürich—1'"))"},
  };
  for (const auto& [error, text] : descriptions) EXPECT_EQ(error.description(), text);

  // Errors of the same kind compare by message, and errors of different kinds never compare equal.
  EXPECT_NE(ControlError::badArgument("a"), ControlError::badArgument("b"));
  EXPECT_NE(ControlError::malformedJSON(), ControlError::missingCommand());
}

}  // namespace
}  // namespace pyx
