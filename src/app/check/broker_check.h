// The pre-race check of the MQTT broker: a TCP connection and a TLS
// handshake made as the bridge makes them (to tell which certificate went
// wrong), then a login with the bridge's own client, closed at once. Used by
// `pyx-bridge check`. Coroutine on the loop thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/check/check_run.h"
#include "app/config/bridge_config.h"

namespace pyx {

asio::awaitable<CheckResult> checkBroker(BridgeConfig config);

}  // namespace pyx
