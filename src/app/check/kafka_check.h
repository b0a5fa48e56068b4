// The pre-race check of the Kafka primary feed: one metadata request with
// the bridge's own address, topic and security options (is a broker there,
// does it have the topic). Used by `pyx-bridge check` when the feed mode
// uses Kafka. Coroutine on the loop thread; the blocking request runs on a
// thread of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/check/check_run.h"
#include "app/config/bridge_config.h"

namespace pyx {

asio::awaitable<CheckResult> checkKafka(BridgeConfig config);

}  // namespace pyx
