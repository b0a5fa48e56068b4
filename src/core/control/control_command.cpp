// Command names, factories and error descriptions of remote control.
#include "core/control/control_command.h"

#include <array>
#include <utility>

namespace pyx {
namespace {

// Merges the lambdas passed to it into one callable, and std::visit resolves its overload set per
// alternative. A variant case without a matching lambda makes name() fail to compile.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17).
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// `text` quoted, with the escapes that keep the quoted form unambiguous.
std::string quoted(std::string_view text) {
  // Lower-case hex digits, indexed by a nibble's value.
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  // Room for the text and its two quotes; each escape grows the string past this.
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

// Each factory wraps one case in the variant by brace initialisation, moving its strings in.
ControlCommand ControlCommand::joinWifi(std::string ssid, std::string password) {
  return {JoinWifi{std::move(ssid), std::move(password)}};
}
ControlCommand ControlCommand::setPrimary(FeedKind source) { return {SetPrimary{source}}; }
ControlCommand ControlCommand::setSession(std::string name) { return {SetSession{std::move(name)}}; }
ControlCommand ControlCommand::setPollInterval(double seconds) { return {SetPollInterval{seconds}}; }
ControlCommand ControlCommand::setLogLevel(std::string level) { return {SetLogLevel{std::move(level)}}; }
ControlCommand ControlCommand::setConfig(std::map<std::string, std::string> entries) {
  return {SetConfig{std::move(entries)}};
}
ControlCommand ControlCommand::unknown(std::string name) { return {Unknown{std::move(name)}}; }
ControlCommand ControlCommand::restart() { return {Restart{}}; }
ControlCommand ControlCommand::reconnect() { return {Reconnect{}}; }
ControlCommand ControlCommand::resendSnapshot() { return {ResendSnapshot{}}; }

// Every alternative has its own lambda returning a fixed name, except Unknown, which returns
// whatever name the document carried. The result is therefore not limited to the listed names.
std::string ControlCommand::name() const {
  return std::visit(Overloaded{
                        [](const JoinWifi&) { return std::string("join_wifi"); },
                        [](const SetPrimary&) { return std::string("set_primary"); },
                        [](const SetSession&) { return std::string("set_session"); },
                        [](const SetPollInterval&) { return std::string("set_poll_interval"); },
                        [](const SetLogLevel&) { return std::string("set_log_level"); },
                        [](const SetConfig&) { return std::string("set_config"); },
                        [](const Unknown& command) { return command.name; },
                        [](const Restart&) { return std::string("restart"); },
                        [](const Reconnect&) { return std::string("reconnect"); },
                        [](const ResendSnapshot&) { return std::string("resend_snapshot"); },
                    },
                    value);
}

ControlError ControlError::badArgument(std::string message) {
  // Designated initialisers leave limit at 0, since it applies only to documentTooLarge.
  return ControlError{.kind = Kind::badArgument, .message = std::move(message)};
}

ControlError ControlError::documentTooLarge(std::size_t limit) {
  return ControlError{.kind = Kind::documentTooLarge, .limit = limit};
}

std::string ControlError::description() const {
  switch (kind) {
    case Kind::badArgument:
      // The message is quoted so text supplied by an operator stays inside the parentheses: a
      // message say "hi" gives badArgument("say \"hi\"").
      return "badArgument(" + quoted(message) + ")";
    case Kind::malformedJSON:
      return "malformedJSON";
    case Kind::missingCommand:
      return "missingCommand";
    case Kind::documentTooLarge:
      // With the parser's limit of 64 << 10 this reads documentTooLarge(65536).
      return "documentTooLarge(" + std::to_string(limit) + ")";
  }
  return "malformedJSON";  // not reached: every kind is handled above
}

}  // namespace pyx
