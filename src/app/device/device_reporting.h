// The device report loop and the Wi-Fi join, as the application drives
// them: the model starts and stops the loop with each start of the bridge,
// remote control asks for a join. Implemented over the device monitor
// (monitor_reporting); tests fake it. Loop thread only.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace pyx {

namespace asio = boost::asio;

class DeviceReporting {
 public:
  virtual ~DeviceReporting() = default;
  // Starts the report loop: one report at once, then one per period.
  virtual void startReporting(std::chrono::milliseconds period) = 0;
  // Ends the report loop and the network-path watch.
  virtual void stop() = 0;
  // Joins the Wi-Fi network; false when that did not happen.
  virtual asio::awaitable<bool> join(std::string ssid, std::string password) = 0;
};

}  // namespace pyx
