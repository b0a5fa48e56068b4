// Remote control vocabulary: the typed commands operators
// send, the envelope that carries a command with its correlation id, and the
// errors reading a command document can give. Produced by
// ControlCommandParser, executed and acknowledged by the control dispatcher.
// Immutable values; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/feed/feed_kind.h"
#include "core/publish/topic_tree.h"

namespace pyx {

// One command. `value` holds exactly one of the case types below; build
// commands with the lower-case factories (ControlCommand::restart(), ...).
struct ControlCommand {
  struct JoinWifi {
    std::string ssid;
    std::string password;
    friend bool operator==(const JoinWifi&, const JoinWifi&) = default;
  };
  struct SetPrimary {
    FeedKind source;
    friend bool operator==(const SetPrimary&, const SetPrimary&) = default;
  };
  struct SetSession {
    std::string name;
    friend bool operator==(const SetSession&, const SetSession&) = default;
  };
  struct SetPollInterval {
    double seconds;  // finite and greater than 0
    friend bool operator==(const SetPollInterval&, const SetPollInterval&) = default;
  };
  struct SetLogLevel {
    std::string level;
    friend bool operator==(const SetLogLevel&, const SetLogLevel&) = default;
  };
  struct SetConfig {
    // Ordered by name in code-point order (std::string compares bytes as
    // unsigned, which is code-point order for UTF-8).
    std::map<std::string, std::string> entries;
    friend bool operator==(const SetConfig&, const SetConfig&) = default;
  };
  struct Unknown {
    std::string name;  // as received
    friend bool operator==(const Unknown&, const Unknown&) = default;
  };
  struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
  };
  struct Reconnect {
    friend bool operator==(const Reconnect&, const Reconnect&) = default;
  };
  struct ResendSnapshot {
    friend bool operator==(const ResendSnapshot&, const ResendSnapshot&) = default;
  };

  using Value = std::variant<JoinWifi, SetPrimary, SetSession, SetPollInterval, SetLogLevel, SetConfig,
                             Unknown, Restart, Reconnect, ResendSnapshot>;

  Value value;

  static ControlCommand joinWifi(std::string ssid, std::string password);
  static ControlCommand setPrimary(FeedKind source);
  static ControlCommand setSession(std::string name);
  static ControlCommand setPollInterval(double seconds);
  static ControlCommand setLogLevel(std::string level);
  static ControlCommand setConfig(std::map<std::string, std::string> entries);
  static ControlCommand unknown(std::string name);
  static ControlCommand restart();
  static ControlCommand reconnect();
  static ControlCommand resendSnapshot();

  // The command's name as acknowledgements carry it: "join_wifi",
  // "set_primary", ..., "resend_snapshot"; for an unknown command the name
  // it arrived with.
  std::string name() const;

  friend bool operator==(const ControlCommand&, const ControlCommand&) = default;
};

// A command with the correlation id its document carried, if any.
struct ControlEnvelope {
  std::optional<std::string> id;
  ControlCommand command;

  friend bool operator==(const ControlEnvelope&, const ControlEnvelope&) = default;
};

// Why a command document was refused (or, for an unknown command, why the
// dispatcher refuses it). Acknowledgements carry description() as their
// detail text.
struct ControlError {
  enum class Kind {
    badArgument,       // a command lacks a valid argument; `message` says which
    malformedJSON,     // not strict JSON with an object at the top
    missingCommand,    // no string "cmd" member
    documentTooLarge,  // more than `limit` bytes; refused unread
  };

  Kind kind = Kind::malformedJSON;
  std::string message;    // badArgument only
  std::size_t limit = 0;  // documentTooLarge only

  static ControlError badArgument(std::string message);
  static ControlError malformedJSON() { return ControlError{Kind::malformedJSON}; }
  static ControlError missingCommand() { return ControlError{Kind::missingCommand}; }
  static ControlError documentTooLarge(std::size_t limit);

  // The case name, followed for payload cases by the payload in
  // parentheses: malformedJSON, missingCommand, documentTooLarge(65536),
  // badArgument("seconds must be > 0"). The message is quoted with '"' and
  // '\' escaped by a backslash and control characters written as \n, \r,
  // \t or \u{XX}, so a command name from outside cannot break the form.
  std::string description() const;

  friend bool operator==(const ControlError&, const ControlError&) = default;
};

}  // namespace pyx
