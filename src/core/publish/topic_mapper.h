// The topic mapper: turns each timing record into the MQTT messages the bridge
// publishes (topic, JSON payload, retained flag, QoS) under
// root + "/" + session slug. The engine calls it for every record it forwards.
// Thread rule: an immutable value after construction; any number of threads
// may map records with one mapper at the same time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/publish/mqtt_message.h"
#include "core/feed/records.h"

namespace pyx {

class TopicMapper {
 public:
  // root is used verbatim (no trailing slash expected); session is reduced
  // to its slug.
  TopicMapper(std::string root, std::string_view session);

  // The session level of the topics: the text lower-cased (full Unicode
  // rules), each run of characters that are neither letters nor numbers
  // turned into one "-", and "-" removed at both ends. "Race 1 (Main)" gives
  // "race-1-main"; a text of punctuation only gives "".
  static std::string slug(std::string_view text);

  // The most bytes a session's slug may take. An MQTT topic holds at most
  // 65535 bytes and the slug is one level of every timing topic, beside the
  // root, the fixed levels and the feed's car numbers; a session name is a
  // few dozen bytes, so this leaves room for everything else many times over.
  static constexpr std::size_t kMaxSessionLevelBytes = 1024;

  // Why `session` cannot name the topics' session level, or nothing: its
  // slug is longer than kMaxSessionLevelBytes, which would make topics a
  // broker refuses. Shared by the remote commands and the startup settings.
  static std::optional<std::string> sessionProblem(std::string_view session);

  const std::string& root() const { return root_; }
  const std::string& session() const { return session_; }

  // The messages for one record, in publishing order: one per record, except
  // a finish pass with a lap time, which is followed by its "/lap" message.
  std::vector<MqttMessage> messages(const TimingRecord& record) const;

  // The same, appended to out, so a caller can reuse one vector.
  void appendMessages(const TimingRecord& record, std::vector<MqttMessage>& out) const;

  friend bool operator==(const TopicMapper&, const TopicMapper&) = default;

 private:
  std::string root_;
  std::string session_;
  std::string base_;  // root_ + "/" + session_
};

}  // namespace pyx
