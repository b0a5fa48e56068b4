// Property checks shared by the fuzz targets: a failed property prints what
// broke and aborts, so libFuzzer keeps the input as a crash. Also the checks
// every record decoder's output must pass through the real topic mapper.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/publish/mqtt_message.h"
#include "core/feed/records.h"
#include "core/publish/topic_mapper.h"

namespace pyx::fuzz {

[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "PROPERTY FAILED: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

inline bool isValidUtf8(std::string_view text) { return toValidUtf8(text) == text; }

// Every message the bridge would publish for `records`: a topic under the
// mapper's base, QoS 0 or 1, and a payload that is a JSON object Boost.JSON
// reads back (which also means valid UTF-8).
inline void checkPublishable(const TopicMapper& mapper, const std::vector<TimingRecord>& records) {
  const std::string base = mapper.root() + "/" + mapper.session() + "/";
  std::vector<MqttMessage> messages;
  for (const TimingRecord& record : records) {
    messages.clear();
    mapper.appendMessages(record, messages);
    check(!messages.empty(), "a record maps to no message");
    for (const MqttMessage& message : messages) {
      check(message.topic.starts_with(base), "topic outside the session", message.topic);
      check(message.qos == 0 || message.qos == 1, "QoS out of range", message.topic);
      boost::system::error_code ec;
      const boost::json::value value = boost::json::parse(message.payload, ec);
      check(!ec, "payload is not JSON", message.payload);
      check(value.is_object(), "payload is not a JSON object", message.payload);
    }
  }
}

}  // namespace pyx::fuzz
