// Remote control: a command's whole way through the bridge, in one place.
// The broker client hands every message on the command topic to the handler
// set here; each becomes a task that parses it (ControlDispatcher), runs the
// matching action below on this start's components or on the application,
// and publishes exactly one acknowledgement through the same broker client.
// The application model attaches it once a start's broker connection is up.
//
// Thread rule: loop thread only. The actions hold the start's components
// and the application weakly where they may outlive them, and do nothing
// once they are gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "app/device/device_reporting.h"
#include "core/bridge/bridge_engine.h"
#include "core/bridge/ftp_polling_source.h"
#include "core/bridge/versioned_feed_transport.h"
#include "core/control/control_dispatcher.h"
#include "core/publish/broker_publishing.h"

namespace pyx {

// What remote control asks of the application beyond one start's parts.
class RemoteControlHost {
 public:
  virtual ~RemoteControlHost() = default;
  // Stores runtime overrides for the next start. Throws with the reason
  // when they cannot be stored: the acknowledgement must not say "ok" for a
  // setting that was lost.
  // Returns what the operator should hear besides (a preferences file that
  // could not be read and was kept aside), or empty.
  virtual std::string storeOverrides(const std::map<std::string, std::string>& changes) = 0;
  // Schedules a stop and a start; returns at once. The start reads the
  // stored settings afresh.
  virtual void restart() = 0;
  // The backup's poll interval for the starts to come (until the program
  // ends), so a restart does not forget what an operator set.
  virtual void keepPollInterval(double seconds) = 0;
  virtual void log(std::string_view line) = 0;
};

// What the commands of one start act on.
struct RemoteControlTargets {
  std::weak_ptr<RemoteControlHost> host;
  std::shared_ptr<BrokerPublishing> publisher;
  std::shared_ptr<FtpPollingSource> backup;
  std::shared_ptr<VersionedFeedTransport> transport;
  std::weak_ptr<BridgeEngine> engine;
  std::shared_ptr<DeviceReporting> device;  // null when the device has none
  std::set<std::string> remoteSettable;     // settings `set_config` may change beyond the built-in ones
};

// The nine actions over `targets`.
ControlActions remoteControlActions(RemoteControlTargets targets);

// Answers every command that arrives on the publisher's command topic, one
// task each, from now on (replacing an earlier start's handler), and
// subscribes to that topic unless the publisher already is. `inFlight`
// counts the commands being handled, so that a stopping start can let their
// acknowledgements out before its connection closes.
void attachRemoteControl(asio::any_io_executor loop, RemoteControlTargets targets, std::shared_ptr<int> inFlight,
                         bool subscribe);

}  // namespace pyx
