// The stamp log: how a benchmark measures the latency from the simulator to
// a subscriber of the bridge's MQTT topics without touching the data.
//
// For every MQTT message the bridge will publish for an update, the
// simulator writes one line before it hands the update to either feed:
//
//     SEND_US TOPIC_SUFFIX PAYLOAD
//
// SEND_US is the wall-clock time (CLOCK_REALTIME) in microseconds since the
// Unix epoch taken just before the update is handed to both feeds (all
// messages of one update share it); TOPIC_SUFFIX is
// the topic after "ROOT/SESSION_SLUG/" (such as "car/7/pass" or
// "classification/12"); PAYLOAD is the exact JSON payload, which holds no
// line break. The lines come from the bridge's own topic mapper, so they are
// byte for byte what the bridge publishes, whichever feed carried the record.
//
// A benchmark reads a message off MQTT as follows: strip its own
// "ROOT/SESSION_SLUG/" from the topic, join the rest, one blank and the
// payload bytes into a key, and look the key up among the log's lines with
// their first field cut off; latency = receive time - SEND_US. Keys do not
// repeat within one simulated session (every timed record carries its own
// timestamp, and a car's classification row only ever changes); a message
// whose key is missing was not produced by this run.
//
// The log names exactly what the bridge publishes, so that a message in it
// that never arrives is a loss: a classification row whose watched fields
// equal the car's previous row is withheld by the bridge's result throttle,
// and is left out here by the same throttle. The bridge may publish more
// than the log names (its throttle forgets every car when it restarts),
// never less.
//
// Used by the runner on its one thread; not for concurrent use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "core/feed/records.h"
#include "core/publish/result_throttle.h"
#include "core/publish/topic_mapper.h"

namespace pyx::sim {

class StampLog {
 public:
  // Creates or empties the file.
  static std::expected<StampLog, std::string> open(const std::filesystem::path& path);
  ~StampLog();
  StampLog(StampLog&& other) noexcept;
  StampLog& operator=(StampLog&& other) noexcept;
  StampLog(const StampLog&) = delete;
  StampLog& operator=(const StampLog&) = delete;

  // The lines for `records`, stamped `sendMicros`, written and flushed so a
  // reader following the file sees them before the messages can arrive.
  std::expected<void, std::string> write(std::int64_t sendMicros, std::span<const TimingRecord> records);

  // The lines alone, for tests and for anyone who keeps them in memory;
  // `throttle` holds the rows stamped before, as the bridge's does.
  static std::string lines(std::int64_t sendMicros, std::span<const TimingRecord> records,
                           ResultThrottle& throttle);

 private:
  StampLog(std::FILE* file, std::filesystem::path path) : file_(file), path_(std::move(path)) {}

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  ResultThrottle throttle_;
};

}  // namespace pyx::sim
