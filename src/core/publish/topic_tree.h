// The bridge's whole MQTT topic tree in one place: the root of the timing
// topics, the level names under a session, and the fixed control topics.
// Every topic the bridge publishes or subscribes to is built from these;
// dashboards depend on each byte. Constants only; any thread.
#pragma once

#include <string_view>

namespace pyx {

// Timing topics are TIMING_ROOT/SESSION-SLUG/..., as the mapper builds them:
//   /session                  session header        retained, QoS 1
//   /entry/BIB                car entry             retained, QoS 1
//   /classification/BIB       classification row    retained, QoS 1
//   /car/BIB/pass             timing pass           QoS 0
//   /car/BIB/lap              lap completed         retained, QoS 1
//   /flag                     flag                  retained, QoS 1
//   /msg                      race-control message  QoS 1
//   /car/BIB/loop             timing-loop crossing  QoS 0
inline constexpr std::string_view kTimingRoot = "pyx/zelt";

namespace timing_topic {
inline constexpr std::string_view session = "/session";
inline constexpr std::string_view entry = "/entry/";
inline constexpr std::string_view classification = "/classification/";
inline constexpr std::string_view car = "/car/";
inline constexpr std::string_view pass = "/pass";
inline constexpr std::string_view lap = "/lap";
inline constexpr std::string_view loop = "/loop";
inline constexpr std::string_view flag = "/flag";
inline constexpr std::string_view message = "/msg";
}  // namespace timing_topic

// The fixed topics of remote control and reporting.
struct ControlTopics {
  static constexpr std::string_view command = "pyx/ctrl/cmd";  // subscribed with QoS 1
  static constexpr std::string_view status = "pyx/ctrl/status";
  static constexpr std::string_view log = "pyx/ctrl/log";  // reserved: nothing publishes here
  static constexpr std::string_view ack = "pyx/ctrl/ack";
  static constexpr std::string_view device = "pyx/ctrl/device";
  // Retained, QoS 1: "online" once connected; "offline" at a clean stop,
  // and the broker's will, so it says offline too as soon as the broker
  // loses the bridge (a crash, a dead link: within 1.5 keep-alives).
  static constexpr std::string_view presence = "pyx/ctrl/presence";
  static constexpr std::string_view online = "online";
  static constexpr std::string_view offline = "offline";
};

}  // namespace pyx
