// Fuzzes the control command parser and the acknowledgement built from its
// answer: every document gives a command or a typed error (never an
// exception), the command's values are in range, and the acknowledgement the
// dispatcher publishes is a JSON object that tells the truth about "ok" and
// carries the correlation id of an accepted command.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "fuzz_check.h"
#include "core/control/control_command_parser.h"
#include "core/control/control_dispatcher.h"

namespace {

using pyx::ControlCommand;
using pyx::ControlError;
using pyx::fuzz::check;

// Range-checks the values of the two commands that carry one. Every alternative except Unknown
// must also report a non-empty name.
void checkCommand(const ControlCommand& command) {
  if (const auto* c = std::get_if<ControlCommand::SetPollInterval>(&command.value)) {
    check(std::isfinite(c->seconds) && c->seconds > 0, "poll interval out of range");
  }
  if (const auto* c = std::get_if<ControlCommand::SetPrimary>(&command.value)) {
    check(c->source == pyx::FeedKind::kafka || c->source == pyx::FeedKind::ftp, "primary source out of range");
  }
  check(!command.name().empty() || std::holds_alternative<ControlCommand::Unknown>(command.value),
        "a known command without a name");
}

// Each error kind has its own rule, and the default case catches any value outside the known
// kinds. Together with the check below, documentTooLarge must appear exactly when size exceeds
// kMaxDocumentBytes.
void checkError(const ControlError& error, std::size_t size) {
  switch (error.kind) {
    case ControlError::Kind::badArgument:
      check(!error.message.empty(), "badArgument without a message");
      break;
    case ControlError::Kind::documentTooLarge:
      check(size > pyx::ControlCommandParser::kMaxDocumentBytes, "a small document refused as too large");
      break;
    case ControlError::Kind::malformedJSON:
    case ControlError::Kind::missingCommand:
      break;
    default:
      pyx::fuzz::fail("error kind out of range");
  }
  check(size <= pyx::ControlCommandParser::kMaxDocumentBytes || error.kind == ControlError::Kind::documentTooLarge,
        "a large document read");
  check(!error.description().empty(), "an error without a description");
}

// Runs execute() to completion on a private io_context. The completion handler records any
// exception, and io.run() returns once the coroutine is done.
pyx::CommandAck acknowledgement(const pyx::ControlDispatcher& dispatcher, std::string payload) {
  boost::asio::io_context io;
  pyx::CommandAck ack;
  std::exception_ptr thrown;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { ack = co_await dispatcher.execute(std::move(payload)); },
      [&](std::exception_ptr e) { thrown = e; });
  io.run();
  check(!thrown, "the dispatcher threw");
  return ack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both are built once and reused for every input.
  static const pyx::ControlCommandParser parser;
  static const pyx::ControlDispatcher dispatcher(pyx::ControlActions{}, nullptr);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The default value is never read: the parse assigns it, or fail() aborts.
  std::expected<pyx::ControlEnvelope, ControlError> parsed;
  try {
    parsed = parser.parse(bytes);
  } catch (const std::exception& e) {
    pyx::fuzz::fail("the parser threw", e.what());
  }
  if (parsed) {
    checkCommand(parsed->command);
  } else {
    checkError(parsed.error(), size);
  }

  // The dispatcher reads the same bytes itself, so its answer can be held against the parser's.
  const pyx::CommandAck ack = acknowledgement(dispatcher, std::string(bytes));
  // A document that parses into an Unknown command is refused, so ok must be false for it.
  const bool accepted = parsed && !std::holds_alternative<ControlCommand::Unknown>(parsed->command.value);
  check(ack.ok == accepted, "the acknowledgement's ok differs from the parser's answer");
  const pyx::MqttMessage message = ack.message();
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(message.payload, ec);
  check(!ec && value.is_object(), "acknowledgement is not a JSON object", message.payload);
  const boost::json::object& object = value.as_object();
  const auto* ok = object.if_contains("ok");
  check(ok != nullptr && ok->is_bool() && ok->as_bool() == accepted, "acknowledgement's ok member", message.payload);
  const auto* id = object.if_contains("id");
  // An accepted command without an id imposes no rule on the "id" member. A refusal must carry
  // none.
  if (accepted && parsed->id) {
    check(id != nullptr && id->is_string() && id->as_string() == *parsed->id, "acknowledgement lost the id",
          message.payload);
  } else if (!accepted) {
    check(id == nullptr, "a refusal carries an id", message.payload);
  }
  return 0;
}
