// Builds the real components of one start of the bridge from the
// configuration: the broker publisher (or the console stand-in), the backup
// feed's transport for the feed mode, the Kafka consumer when that feed is
// used, and the device monitor. The program hands it to the application
// model; tests give the model fakes instead. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/app_model.h"
#include "app/log_sink.h"
#include "core/publish/console_publisher.h"

namespace pyx {

struct BridgeFactorySettings {
  // Where the SFTP transport keeps the host keys it has seen.
  std::filesystem::path stateDir;
  // Set for `--console`: messages become lines here instead of going to
  // the broker.
  ConsolePublisher::Sink console;
  // Makes the device monitor for a start; null for none.
  std::function<std::shared_ptr<DeviceReporting>(const BridgeConfig&, std::shared_ptr<BrokerPublishing>)> device;
};

BridgeFactory realBridgeFactory(asio::any_io_executor loop, BridgeFactorySettings settings, LogSink log);

}  // namespace pyx
