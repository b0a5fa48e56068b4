// Command execution and acknowledgements.
#include "core/control/control_dispatcher.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "core/base/json_writer.h"
#include "core/base/error_text.h"
#include "core/base/coroutine_frame_warning.h"

namespace pyx {
namespace {

// Failure acknowledgements carry no id and name the command "invalid", so the ack's cmd field
// reads invalid whatever the document said. They serve parse errors and unknown commands.
CommandAck failure(std::string detail) {
  return CommandAck{std::nullopt, ControlCommand::unknown("invalid"), false, std::move(detail)};
}

// Awaits an action the application may have left unset (then nothing to do).
template <class F, class... Args>
asio::awaitable<void> call(const F& action, Args... args) {
  // An unset action is skipped, and the command is still acknowledged as ok.
  if (action) co_await action(std::move(args)...);
}

// A setting command's note for the operator, as the acknowledgement adds it.
std::string noteSuffix(const std::string& note) { return note.empty() ? note : "; " + note; }

}  // namespace

// Takes the shortest round-trip text from to_chars and inserts ".0" before any exponent when there
// is no point, so the value always reads as a real. For example, 2 gives 2.0, 1e+20 gives 1.0e+20,
// and 0.25 stays 0.25. Infinities and NaN are returned as to_chars wrote them.
std::string shortestDecimal(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, end);
  if (!std::isfinite(value)) return text;
  const auto exponent = text.find('e');
  const auto mantissaEnd = exponent == std::string::npos ? text.size() : exponent;
  if (text.find('.') == std::string::npos) text.insert(mantissaEnd, ".0");
  return text;
}

MqttMessage CommandAck::message() const {
  std::string payload = writeJsonObject([this](JsonObjectWriter& o) {
    o.add("cmd", command.name());
    o.add("detail", detail);
    o.add("id", id);
    o.add("ok", ok);
  });
  // Not retained, unlike the status message, and sent with QoS 1.
  return MqttMessage{std::string(ControlTopics::ack), std::move(payload), false, 1};
}

ControlDispatcher::ControlDispatcher(ControlActions actions, Publish publish)
    : actions_(std::move(actions)), publish_(std::move(publish)) {}

asio::awaitable<void> ControlDispatcher::handle(std::string payload) const {
  const CommandAck ack = co_await execute(std::move(payload));
  const MqttMessage message = ack.message();
  // The acknowledgement is computed even when no publish function is set, and is then dropped.
  if (publish_) co_await publish_(message);
}

asio::awaitable<CommandAck> ControlDispatcher::execute(std::string payload) const {
  auto parsed = parser_.parse(payload);
  // A refused document gives its error description as the detail, such as missingCommand or
  // badArgument("ssid required").
  if (!parsed) co_return failure(parsed.error().description());
  ControlEnvelope envelope = std::move(*parsed);
  const auto& a = actions_;
  const auto& v = envelope.command.value;
  std::string detail;
  try {
    if (const auto* c = std::get_if<ControlCommand::JoinWifi>(&v)) {
      co_await call(a.joinWifi, c->ssid, c->password);
      detail = "joining Wi-Fi '" + c->ssid + "'";
    } else if (const auto* c = std::get_if<ControlCommand::SetPrimary>(&v)) {
      std::string note;
      // The action returns a note. noteSuffix turns an empty note into nothing and any other into
      // "; " followed by the note.
      if (a.setPrimary) note = noteSuffix(co_await a.setPrimary(c->source));
      detail = "primary=" + std::string(rawValue(c->source)) + note;
    } else if (const auto* c = std::get_if<ControlCommand::SetSession>(&v)) {
      std::string note;
      if (a.setSession) note = noteSuffix(co_await a.setSession(c->name));
      detail = "session=" + c->name + note;
    } else if (const auto* c = std::get_if<ControlCommand::SetPollInterval>(&v)) {
      double inForce = c->seconds;
      // The action returns the interval it put in force, and the ack reports that value instead of
      // the request: 2 gives pollInterval=2.0s.
      if (a.setPollInterval) inForce = co_await a.setPollInterval(c->seconds);
      detail = "pollInterval=" + shortestDecimal(inForce) + "s";
    } else if (const auto* c = std::get_if<ControlCommand::SetLogLevel>(&v)) {
      std::string note;
      if (a.setLogLevel) note = noteSuffix(co_await a.setLogLevel(c->level));
      detail = "logLevel=" + c->level + note;
    } else if (const auto* c = std::get_if<ControlCommand::SetConfig>(&v)) {
      std::string note;
      if (a.setConfig) note = noteSuffix(co_await a.setConfig(c->entries));
      detail = "config set: ";
      bool first = true;
      // Names come in the map's sorted order, comma-separated: entries b and a give "config set:
      // a,b".
      for (const auto& [name, value] : c->entries) {
        if (!first) detail += ',';
        detail += name;
        first = false;
      }
      detail += " \u2014 restarting" + note;
    } else if (std::holds_alternative<ControlCommand::Restart>(v)) {
      co_await call(a.restart);
      detail = "restarting";
    } else if (std::holds_alternative<ControlCommand::Reconnect>(v)) {
      co_await call(a.reconnect);
      detail = "reconnecting";
    } else if (std::holds_alternative<ControlCommand::ResendSnapshot>(v)) {
      co_await call(a.resendSnapshot);
      detail = "snapshot requested";
    } else {
      // Only Unknown remains after the cases above, so std::get cannot throw. This ack goes out
      // without the document's id.
      const auto& unknown = std::get<ControlCommand::Unknown>(v);
      co_return failure(ControlError::badArgument("unknown command '" + unknown.name + "'").description());
    }
  } catch (const std::exception& e) {
    // Actions are not meant to fail; should one throw all the same, the
    // operator must not read "ok" for it.
    co_return CommandAck{envelope.id, envelope.command, false, "action failed: " + errorText(e)};
  }
  // Success keeps the document's id so the operator can match the ack to its command.
  co_return CommandAck{envelope.id, envelope.command, true, std::move(detail)};
}

}  // namespace pyx
