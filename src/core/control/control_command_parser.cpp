// Control document reading over Boost.JSON: one strict parse into a tree,
// then the command table below picks the arguments each command reads.
#include "core/control/control_command_parser.h"

#include <boost/json/parser.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/publish/topic_mapper.h"

namespace pyx {
namespace {

namespace json = boost::json;

std::string_view view(const json::string& text) { return {text.data(), text.size()}; }

// The reader turns a number beyond the range of a double into an infinity;
// such a document holds no real number we could act on, so it counts as
// unreadable. Recursion is bounded by the parser's depth limit.
bool allNumbersFinite(const json::value& value) {
  switch (value.kind()) {
    case json::kind::double_:
      return std::isfinite(value.get_double());
    case json::kind::array:
      for (const json::value& element : value.get_array()) {
        if (!allNumbersFinite(element)) return false;
      }
      return true;
    case json::kind::object:
      for (const auto& member : value.get_object()) {
        if (!allNumbersFinite(member.value())) return false;
      }
      return true;
    default:
      return true;
  }
}

std::optional<json::value> readDocument(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  // Default options: strict JSON and a nesting limit of 32, which refuses
  // deep documents with an error instead of exhausting the stack.
  json::parser parser;
  boost::system::error_code error;
  parser.write(bytes.data(), bytes.size(), error);
  if (error) return std::nullopt;
  json::value root = parser.release();
  if (!allNumbersFinite(root)) return std::nullopt;
  return root;
}

// A non-empty string member, else nothing.
std::optional<std::string> nonEmptyString(const json::object& args, std::string_view key) {
  const json::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_string() || value->get_string().empty()) return std::nullopt;
  return std::string(view(value->get_string()));
}

// A JSON number as a real; true and false count as 1 and 0.
std::optional<double> realValue(const json::value& value) {
  switch (value.kind()) {
    case json::kind::int64:
      return static_cast<double>(value.get_int64());
    case json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case json::kind::double_:
      return value.get_double();
    case json::kind::bool_:
      return value.get_bool() ? 1.0 : 0.0;
    default:
      return std::nullopt;
  }
}

template <typename Number>
std::string numberText(Number number) {
  // Large enough for any int64, uint64 or double in the forms used below.
  std::array<char, 64> buffer{};
  const auto written = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
  return std::string(buffer.data(), written.ptr);
}

// A finite double as decimal text: whole numbers that a double holds exactly
// as plain digits (2.0 -> "2", so numeric settings read back as integers),
// anything else as the shortest text that reads back as the same double.
std::string realText(double value) {
  constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
  if (value == 0) return "0";                            // also for -0
  if (std::trunc(value) == value && std::fabs(value) <= kExactIntegers) {
    return numberText(static_cast<std::int64_t>(value));
  }
  return numberText(value);
}

// A set_config value as the text it is stored as. Arrays and objects keep
// their compact JSON text, so nothing the operator sent is lost.
std::string configText(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return std::string(view(value.get_string()));
    case json::kind::bool_:
      return value.get_bool() ? "1" : "0";
    case json::kind::int64:
      return numberText(value.get_int64());
    case json::kind::uint64:
      return numberText(value.get_uint64());
    case json::kind::double_:
      return realText(value.get_double());
    default:
      return json::serialize(value);
  }
}

using CommandOrError = std::expected<ControlCommand, ControlError>;

CommandOrError bad(std::string message) {
  return std::unexpected(ControlError::badArgument(std::move(message)));
}

CommandOrError buildCommand(std::string_view name, const json::object& args) {
  if (name == "restart") return ControlCommand::restart();
  if (name == "reconnect") return ControlCommand::reconnect();
  if (name == "resend_snapshot") return ControlCommand::resendSnapshot();

  if (name == "join_wifi") {
    auto ssid = nonEmptyString(args, "ssid");
    if (!ssid) return bad("ssid required");
    const json::value* password = args.if_contains("password");
    return ControlCommand::joinWifi(std::move(*ssid), password != nullptr && password->is_string()
                                                          ? std::string(view(password->get_string()))
                                                          : "");
  }
  if (name == "set_primary") {
    const json::value* source = args.if_contains("source");
    const auto kind =
        source != nullptr && source->is_string() ? feedKindFromRaw(view(source->get_string())) : std::nullopt;
    if (!kind) return bad("source must be 'kafka' or 'ftp'");
    return ControlCommand::setPrimary(*kind);
  }
  if (name == "set_session") {
    auto session = nonEmptyString(args, "name");
    if (!session) return bad("name required");
    if (auto problem = TopicMapper::sessionProblem(*session)) return bad(std::move(*problem));
    return ControlCommand::setSession(std::move(*session));
  }
  if (name == "set_poll_interval") {
    const json::value* seconds = args.if_contains("seconds");
    const auto real = seconds != nullptr ? realValue(*seconds) : std::nullopt;
    if (!real || !(*real > 0)) return bad("seconds must be > 0");
    return ControlCommand::setPollInterval(*real);
  }
  if (name == "set_log_level") {
    auto level = nonEmptyString(args, "level");
    if (!level) return bad("level required");
    return ControlCommand::setLogLevel(std::move(*level));
  }
  if (name == "set_config") {
    std::map<std::string, std::string> entries;
    for (const auto& member : args) {
      if (member.value().is_null()) continue;
      entries.insert_or_assign(std::string(member.key()), configText(member.value()));
    }
    if (entries.empty()) return bad("set_config needs at least one key");
    // Checked as the startup settings check it, so a stored session cannot
    // break every topic at the next launch.
    if (const auto session = entries.find("session"); session != entries.end()) {
      if (auto problem = TopicMapper::sessionProblem(session->second)) return bad(std::move(*problem));
    }
    return ControlCommand::setConfig(std::move(entries));
  }
  return ControlCommand::unknown(std::string(name));
}

}  // namespace

std::expected<ControlEnvelope, ControlError> ControlCommandParser::parse(std::string_view bytes) const {
  if (bytes.size() > kMaxDocumentBytes)
    return std::unexpected(ControlError::documentTooLarge(kMaxDocumentBytes));

  const std::optional<json::value> root = readDocument(bytes);
  if (!root || !root->is_object()) return std::unexpected(ControlError::malformedJSON());
  const json::object& document = root->get_object();

  const json::value* cmd = document.if_contains("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected(ControlError::missingCommand());

  std::optional<std::string> id;
  if (const json::value* value = document.if_contains("id"); value != nullptr && value->is_string()) {
    id = std::string(view(value->get_string()));
  }

  const json::object noArguments;
  const json::value* args = document.if_contains("args");
  const json::object& arguments = args != nullptr && args->is_object() ? args->get_object() : noArguments;

  CommandOrError command = buildCommand(view(cmd->get_string()), arguments);
  if (!command) return std::unexpected(std::move(command.error()));
  return ControlEnvelope{.id = std::move(id), .command = std::move(*command)};
}

}  // namespace pyx
