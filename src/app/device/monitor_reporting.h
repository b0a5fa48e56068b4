// The device monitor as the application model drives it: one monitor per
// start, probing the start's Kafka broker, MQTT broker and feed server, and
// publishing its reports through the start's publisher. Loop thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <functional>
#include <memory>

#include "app/config/bridge_config.h"
#include "app/device/device_reporting.h"
#include "core/publish/broker_publishing.h"
#include "app/device/device_platform.h"
#include "app/log_sink.h"

namespace pyx {

using DeviceReportingFactory =
    std::function<std::shared_ptr<DeviceReporting>(const BridgeConfig&, std::shared_ptr<BrokerPublishing>)>;

// Monitors over `platform`, which all starts share.
DeviceReportingFactory monitorReporting(asio::any_io_executor loop, std::shared_ptr<DevicePlatform> platform,
                                        LogSink log);

}  // namespace pyx
